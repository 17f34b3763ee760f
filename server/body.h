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

    /// Starts the body of `r`, whose bytes follow at rb.start(). `rb` and `t` must outlive the
    /// body. A 100-continue answer is owed when `r` expects one, is HTTP/1.1 or later and
    /// declares a body.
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
    int64_t unreadDeclared() const {
        return framing_ == Framing::Chunked ? -1 : static_cast<int64_t>(remaining_);
    }

    // The 100-continue answer: owed from reset() on, sent before the first read by a handler,
    // forfeited once the response's body has started without it.
    /// Whether the request asked for the answer (whatever became of it).
    bool expectsContinue() const { return continue_ != Continue::None; }
    /// Whether the answer is still to be sent.
    bool owesContinue() const { return continue_ == Continue::Owed; }
    /// The answer is on its way. REQUIRES: owesContinue().
    void markContinueSent() { continue_ = Continue::Sent; }
    /// The response has started: an answer still owed is never sent.
    void forfeitContinue() {
        if (continue_ == Continue::Owed) continue_ = Continue::Forfeited;
    }

  private:
    enum class Continue : uint8_t { None, Owed, Sent, Forfeited };
    Framing framing_ = Framing::None;
    Continue continue_ = Continue::None;
    bool sawEof_ = false, closed_ = false, earlyClose_ = false, failed_ = false;
    uint64_t remaining_ = 0;
    size_t base_ = 0;
    ChunkedDecoder chunked_;
    ReadBuffer* rb_ = nullptr;
    Transport* t_ = nullptr;
};

}  // namespace server
