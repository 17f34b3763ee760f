// Feeds the head reader arbitrary bytes, whole and in pieces, and checks that both ways agree on
// the outcome and on every text of the parsed request, and that those texts lie inside the head.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/head.h"

namespace {

// The string views in request point into a buffer local to parseInPieces, so two outcomes are
// compared by texts and scalar members.
struct Outcome {
    server::HeadResult result;
    size_t headLength = 0;
    server::Request request;
    std::string texts;  ///< method, target, path, query, host and fields, copied out of the buffer
};

// An empty view passes whatever its pointer, since a default-constructed view has a null one.
bool inside(std::string_view v, const std::vector<char>& buf, size_t len) {
    return v.empty() || (v.data() >= buf.data() && v.data() + v.size() <= buf.data() + len);
}

// The length prefix makes text boundaries count: ab then c gives 2:ab1:c, while a then bc gives
// 1:a2:bc.
void keep(std::string& out, std::string_view v, const std::vector<char>& buf, size_t len) {
    if (!inside(v, buf, len)) abort();
    out += std::to_string(v.size());
    out += ':';
    out += v;
}

// Each round appends a piece and hands the parser the whole buffer from its first byte, not just
// the new part. The reserve keeps buf.data() the same across rounds, as no insert outgrows it.
Outcome parseInPieces(const uint8_t* data, size_t size, size_t piece) {
    server::HeadParser p;
    p.reset();
    std::vector<char> buf;
    buf.reserve(size);
    Outcome o{server::HeadResult::Partial, 0, {}, {}};
    size_t off = 0;
    while (off < size) {
        size_t n = size - off < piece ? size - off : piece;
        buf.insert(buf.end(), data + off, data + off + n);
        off += n;
        o.result = p.parse(buf.data(), buf.size(), false);
        if (o.result != server::HeadResult::Partial) break;
    }
    // The flag is true only once every byte is in. Empty input skips the loop and gets its only
    // parse call here.
    if (o.result == server::HeadResult::Partial) o.result = p.parse(buf.data(), buf.size(), true);
    if (o.result == server::HeadResult::Complete) {
        o.headLength = p.headLength();
        if (o.headLength > buf.size()) abort();
        p.request(buf.data(), o.request);
        const server::Request& r = o.request;
        for (std::string_view v : {r.method, r.target, r.path, r.rawQuery, r.host})
            keep(o.texts, v, buf, o.headLength);
        for (uint32_t i = 0; i < r.fieldCount; ++i) {
            keep(o.texts, r.fields[i].name, buf, o.headLength);
            keep(o.texts, r.fields[i].value, buf, o.headLength);
        }
        o.request.fields = nullptr;  // points into the parser, which ends here
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Pieces run from 1 to 17 bytes: a first byte of 20 gives 1 + 3 = 4. The whole run passes
    // size, more than the size - 1 bytes left, so one round takes them all.
    size_t piece = 1 + data[0] % 17;
    Outcome whole = parseInPieces(data + 1, size - 1, size);
    Outcome split = parseInPieces(data + 1, size - 1, piece);
    if (whole.result != split.result) abort();
    // Request and texts are filled only for a complete head.
    if (whole.result == server::HeadResult::Complete) {
        if (whole.headLength != split.headLength) abort();
        if (whole.request.contentLength != split.request.contentLength) abort();
        if (whole.request.framing != split.request.framing) abort();
        if (whole.request.intent != split.request.intent) abort();
        if (whole.request.fieldCount != split.request.fieldCount) abort();
        if (whole.request.expectation != split.request.expectation) abort();
        if (whole.request.major != split.request.major || whole.request.minor != split.request.minor) abort();
        if (whole.texts != split.texts) abort();
    }
    return 0;
}
