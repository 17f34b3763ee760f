#pragma once
// The request body as the connection and the response writer read it: nothing, a declared
// length, or chunked coding. Bodies are only ever discarded here; state() is what the
// connection's fate after the reply (server/head_plan.h) is told of the body. One per connection,
// reset for each request; not thread-safe.

#include <cstdint>

#include "server/chunked.h"
#include "server/head.h"
#include "server/io.h"

namespace server {

/// What reading the unread body before the reply's head gave.
enum class Drained : uint8_t {
    Whole,     ///< nothing was left unread, or the rest was read to its end
    TooLarge,  ///< more than the drain limit is left: the request is too large
    Failed,    ///< the reading failed, or the body was given up before its end
};

/// How far the body has been read, as the connection's fate after the reply sees it.
enum class BodyState : uint8_t {
    Unfinished,  ///< neither read to its end nor closed: more of it may be on the way
    ReadToEnd,   ///< read to its end, or none was declared
    Closed,      ///< closed without giving up: drained to its end, or a read had failed
    GivenUp,     ///< closed before its end: too long to drain
};

class RequestBody {
  public:
    enum class Read : uint8_t { Eof, Limit, Error, AfterClose };

    /// Most bytes that closing (and the drain before the head) reads before giving up.
    static constexpr uint64_t kDrainLimit = uint64_t{256} * 1024;

    /// Starts the body of `r`, whose bytes follow at rb.start. `rb` and `t` must outlive the body.
    void reset(const Request& r, ReadBuffer& rb, Transport& t);

    /// Reads and discards at most `limit` data bytes; `got` counts them. Eof: the body ended
    /// (with `got` < `limit`); Limit: `limit` bytes were read.
    Read discard(uint64_t limit, uint64_t& got);

    /// Closes the body: drains what is left up to the drain limit, or gives up early (a longer
    /// declared rest, or the full limit read). Returns false when draining failed.
    bool close();

    /// Reads and discards the rest of the body before the reply's head, at most the drain limit
    /// and one byte. A body that expects a 100-continue answer is read only once that was sent.
    Drained drainBeforeReply();

    bool sawEof() const { return sawEof_; }
    BodyState state() const {
        if (earlyClose_) return BodyState::GivenUp;
        if (closed_) return BodyState::Closed;
        return sawEof_ ? BodyState::ReadToEnd : BodyState::Unfinished;
    }
    /// Declared bytes not yet read; -1 for chunked coding.
    int64_t unreadDeclared() const { return kind_ == Kind::Chunked ? -1 : static_cast<int64_t>(remaining_); }

    // The 100-continue answer: owed when the request expects it and has a body; sent before the
    // first read by a handler, unless the response has started.
    bool expectContinue = false;
    bool canWriteContinue = false;
    bool wroteContinue = false;

  private:
    enum class Kind : uint8_t { None, Length, Chunked };
    Kind kind_ = Kind::None;
    bool sawEof_ = false, closed_ = false, earlyClose_ = false, failed_ = false;
    uint64_t remaining_ = 0;
    size_t base_ = 0;
    ChunkedDecoder chunked_;
    ReadBuffer* rb_ = nullptr;
    Transport* t_ = nullptr;
};

}  // namespace server
