#pragma once
// The chunked body decoder: a resumable machine that consumes chunked transfer coding as it
// arrives and reports how many of the consumed bytes were body data. Its whole state is this
// small value, so it can be fed any split of the input. Not thread-safe.

#include <cstddef>
#include <cstdint>

namespace server {

class ChunkedDecoder {
  public:
    enum class Status : uint8_t { NeedMore, Done, Error };

    /// Consumes bytes of [p, p+len), stopping once `maxData` data bytes have been consumed (the
    /// caller's reading limit) or the body ends. Sets `consumed` and `data` (data bytes among
    /// the consumed ones). Done: the body ended, trailer included; Error: the coding is broken.
    Status feed(const char* p, size_t len, size_t maxData, size_t& consumed, size_t& data);

    bool done() const { return state_ == State::Done; }

  private:
    enum class State : uint8_t {
        Size,
        SizeTrail,
        Ext,
        Data,
        DataCr,
        DataLf,
        TrailerStart,
        Trailer,
        Done,
        Error
    };
    State state_ = State::Size;
    uint8_t digits_ = 0;
    uint16_t lineLen_ = 0;     ///< bytes of the current size line
    uint16_t trailerLen_ = 0;  ///< bytes of the trailer so far
    uint32_t last4_ = 0;       ///< the trailer's last four bytes
    bool inName_ = true, sawColon_ = false, lastWasCr_ = false;
    uint64_t size_ = 0;
};

}  // namespace server
