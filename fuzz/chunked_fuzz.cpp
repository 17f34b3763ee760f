// Feeds the chunked body decoder arbitrary bytes, whole and in pieces, with a data limit, and
// checks that every split consumes the same bytes and yields the same data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/chunked.h"

namespace {

struct Outcome {
    server::ChunkedDecoder::Status status = server::ChunkedDecoder::Status::NeedMore;
    size_t consumed = 0, data = 0;
};

Outcome decode(const uint8_t* in, size_t size, size_t piece, size_t limit) {
    server::ChunkedDecoder d;
    Outcome o;
    size_t avail = 0;  // bytes handed to the decoder so far
    do {
        avail = avail + piece < size ? avail + piece : size;
        size_t consumed = 0, data = 0;
        o.status = d.feed(reinterpret_cast<const char*>(in) + o.consumed, avail - o.consumed, limit - o.data,
                          consumed, data);
        if (consumed > avail - o.consumed || data > consumed) abort();
        o.consumed += consumed;
        o.data += data;
    } while (o.status == server::ChunkedDecoder::Status::NeedMore && o.data < limit && avail < size);
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    size_t piece = 1 + data[0] % 13;
    size_t limit = 1 + data[1] * 37;
    Outcome whole = decode(data + 2, size - 2, size, limit);
    Outcome split = decode(data + 2, size - 2, piece, limit);
    if (whole.status != split.status || whole.data != split.data) abort();
    if (whole.status != server::ChunkedDecoder::Status::NeedMore && whole.consumed != split.consumed) abort();
    // A body only ends on CR LF after CR LF: the last chunk's line or the last trailer line,
    // then the empty line.
    if (whole.status == server::ChunkedDecoder::Status::Done &&
        (whole.consumed < 5 || std::memcmp(data + 2 + whole.consumed - 4, "\r\n\r\n", 4) != 0))
        abort();
    return 0;
}
