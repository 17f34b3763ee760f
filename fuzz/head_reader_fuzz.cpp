// Feeds the head reader arbitrary bytes, whole and in pieces, and checks that both ways agree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server/head.h"

namespace {

struct Outcome {
    server::HeadResult result;
    size_t headLength = 0;
    server::Request request;
};

Outcome parseInPieces(const uint8_t* data, size_t size, size_t piece) {
    server::HeadParser p;
    p.reset();
    std::vector<char> buf;
    buf.reserve(size);
    Outcome o{server::HeadResult::Partial, 0, {}};
    size_t off = 0;
    while (off < size) {
        size_t n = size - off < piece ? size - off : piece;
        buf.insert(buf.end(), data + off, data + off + n);
        off += n;
        o.result = p.parse(buf.data(), buf.size(), false);
        if (o.result != server::HeadResult::Partial) break;
    }
    if (o.result == server::HeadResult::Partial) o.result = p.parse(buf.data(), buf.size(), true);
    if (o.result == server::HeadResult::Complete) {
        o.headLength = p.headLength();
        if (o.headLength > buf.size()) abort();
        p.request(buf.data(), o.request);
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 17;
    Outcome whole = parseInPieces(data + 1, size - 1, size);
    Outcome split = parseInPieces(data + 1, size - 1, piece);
    if (whole.result != split.result) abort();
    if (whole.result == server::HeadResult::Complete) {
        if (whole.headLength != split.headLength) abort();
        if (whole.request.contentLength != split.request.contentLength) abort();
        if (whole.request.chunked != split.request.chunked) abort();
        if (whole.request.closeRequested != split.request.closeRequested) abort();
        if (whole.request.fieldCount != split.request.fieldCount) abort();
    }
    return 0;
}
