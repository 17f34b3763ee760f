#pragma once
// The response writer: the per-request object through which a handler's status, header fields
// and body reach the peer. Body bytes collect in a 2,048-byte buffer; the head is composed once,
// when bytes first pass on from it or when the response is finished (the unread request body is
// read, then the head is planned and written: server/head_plan.h), and everything goes to the
// connection's write buffer. Once the response is finished, plan(), written() and tooLargeMark()
// are the response's part of the facts the connection's fate is decided on. One per connection,
// reset for each request; not thread-safe.

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "server/body.h"
#include "server/head.h"
#include "server/head_plan.h"
#include "server/io.h"

namespace server {

class Response {
  public:
    static constexpr size_t kBodyBuffer = 2048;
    /// The first body bytes content sniffing looks at.
    static constexpr size_t kSniffLength = 512;

    /// Starts the response to `req`. All three must outlive the response.
    void reset(const Request& req, WriteBuffer& out, RequestBody& body);

    /// The handler header; changes after the status is written have no effect on the head.
    Header& header() { return header_; }
    /// Sets the status (once; later calls are ignored).
    void writeHeader(int code);
    /// Writes body bytes: true when all were accepted. Once a write has failed every later
    /// write fails.
    bool write(std::string_view bytes) {
        // The common case, once the first write has settled the status and framing: the bytes
        // fit the body buffer and are only copied.
        if (bodyN_ > kBodyBuffer) __builtin_unreachable();
        if (plainCopy_ && bytes.size() <= kBodyBuffer - bodyN_) {
            // An empty view may have no data pointer at all: copy nothing then.
            if (!bytes.empty()) std::memcpy(body_buf_ + bodyN_, bytes.data(), bytes.size());
            commitBody(bytes.size());
            return true;
        }
        return writeSlow(bytes);
    }

    /// Announces that the next writes, up to endWrite(), are the pieces of one write of exactly
    /// `total` bytes, so that the body is buffered and framed as if that one write had been made
    /// (in chunked mode the part of it that passes on whole is one chunk), while no copy of it
    /// is held: a part that passes on goes straight to the connection as its pieces come. The
    /// head, when these bytes are the first to pass on, is composed once the first 512 of them
    /// (or all, if fewer) are at hand. False when the write is refused or has failed (as write()
    /// would be for those bytes); the announced write is then over and endWrite() is not due.
    /// Until endWrite(), the only calls are write() with the pieces; bodyRoom() lends nothing.
    bool beginWrite(size_t total);
    /// Ends the announced write: false, and every later write fails and the connection closes
    /// after a cut-off reply, when its pieces fell short of the announced total (or a piece went
    /// past it) or a write failed.
    bool endWrite();

    /// The rest of the body buffer, while a write would only be copied into it (see write()), for
    /// a caller to copy body bytes into directly; empty otherwise. Such bytes count as written
    /// once commitBody() is told of them, which must come before any other call of the response.
    std::span<char> bodyRoom() {
        if (!plainCopy_) return {};
        return {body_buf_ + bodyN_, kBodyBuffer - bodyN_};
    }
    /// Takes in `n` bytes copied to the start of the room bodyRoom() gave (write() copies there
    /// too).
    void commitBody(size_t n) {
        bodyN_ += n;
        written_ += static_cast<int64_t>(n);
    }

    /// Lets other work run during a long response: false (and every later write fails) once
    /// the peer reset the connection or a write has failed. The first checkpoint after the
    /// peer ended its sending side sends what the response holds (the head too, if it is not
    /// out yet: the body then has no announced length), so that a peer that is gone answers
    /// with a reset, which a later checkpoint sees, while one that only half-closed reads on.
    bool checkpoint() {
        if (failed_) return false;
        if (!out_->yield()) {
            fail();
            return false;
        }
        // Inside an announced write nothing may pass on out of turn.
        if (probed_ || stage_ != Stage::None || !out_->peerEnded()) return true;
        return probePeer();
    }

    /// Sends the body written so far to the peer at once (the head first, if still due), for a
    /// response that goes on after a pause, such as a stream of events. False once a write has
    /// failed.
    bool flush();
    /// Waits `ms` milliseconds while the thread's other connections run.
    void sleepMs(int ms) { out_->sleepMs(ms); }

    /// How the handler's task waits for work on another thread without holding up the
    /// connection's thread (Transport::sharesThread); none where the task has a thread of its own.
    std::optional<RemoteWake> remoteWake() { return out_->remoteWake(); }

    /// Reads and discards up to `limit` bytes of the request body for the handler, answering a
    /// pending 100-continue first.
    RequestBody::Read readBody(uint64_t limit, uint64_t& got);
    /// Marks the request as too large: Connection "close" (if the status is not yet written)
    /// and the close with the wait after the reply, unless the plan keeps the connection (an
    /// HTTP/1.0 keep-alive reply with the handler's length and keep-alive).
    void requestTooLarge();

    /// Finishes the response after the handler has returned: status 200 if none was set, the
    /// buffered body, the head if still due, the last chunk, and the write buffer flushed.
    void finish();

    /// The head as planned; the default plan until the head is composed.
    const HeadPlan& plan() const { return plan_; }
    /// Body bytes the handler wrote, those the planned length refused included.
    int64_t written() const { return written_; }
    /// Whether, and when, the handler marked the request as too large.
    TooLargeMark tooLargeMark() const { return marked_; }

  private:
    /// Where a write (announced, or one that takes the slow way) stands, for the `pending_`
    /// bytes of it still to come.
    enum class Stage : uint8_t {
        None,    ///< no write under way
        Buffer,  ///< the buffering rule applies to the rest: copied, topping up, or passing whole
        Gather,  ///< the rest passes on whole, but the head is due first: its first bytes collect
                 ///< in the (otherwise empty) body buffer until content sniffing has enough
        Pass,    ///< the rest passes on whole, announced already (chunk size line written)
    };

    bool writeSlow(std::string_view p);
    /// The checks a write of `n` bytes passes before any of it is buffered; false when nothing
    /// more is to be done, `ok` then being the write's result.
    bool admit(size_t n, bool& ok);
    /// Takes in the next piece of the write under way (Stage is not None).
    bool writeStaged(std::string_view p);
    /// Starts passing on the rest of the write, `pending_` bytes, as one piece; the head is
    /// written already.
    bool startPass();
    /// Sends bytes of the piece passing on whole (dropped for HEAD); ends its chunk after its last.
    bool sendPassing(std::string_view p);
    /// The pieces of an announced write did not add up to it: the framing on the wire is broken,
    /// so the reply is cut off and the connection closes.
    void breakWrite();
    bool bodyCopyAllowed() const { return bodyAllowedForStatus(status_) && contentLength_ == -1 && !failed_; }
    /// Settles the status before the first body bytes: no 100-continue after them.
    void startBody() {
        body_->forfeitContinue();
        if (!wroteStatus_) writeHeader(200);
    }
    bool probePeer() {
        probed_ = true;
        return flush();
    }
    void fail() {
        failed_ = true;
        plainCopy_ = false;
    }
    bool passOn(std::string_view p);
    void composeHead(std::string_view p);

    const Request* req_ = nullptr;
    WriteBuffer* out_ = nullptr;
    RequestBody* body_ = nullptr;
    Header header_;
    int status_ = 0;
    bool wroteStatus_ = false;
    bool headWritten_ = false;
    bool handlerDone_ = false;
    bool failed_ = false;
    bool probed_ = false;  ///< a checkpoint has sent what was held after the peer's end of stream
    bool broken_ = false;  ///< an announced write fell short of its total (breakWrite)
    Stage stage_ = Stage::None;
    size_t pending_ = 0;    ///< bytes of the write under way still to come
    size_t gathering_ = 0;  ///< in Stage::Gather: the size of the piece that will pass on whole
    TooLargeMark marked_ = TooLargeMark::None;
    /// A write may be copied into the body buffer without further checks: the status allows a
    /// body, no length limits it, no write has failed and no 100-continue is owed.
    bool plainCopy_ = false;
    /// The handler header's valid length until the head is composed, then the plan's.
    int64_t contentLength_ = -1;
    int64_t written_ = 0;
    HeadPlan plan_;
    size_t bodyN_ = 0;
    char body_buf_[kBodyBuffer];
};

}  // namespace server
