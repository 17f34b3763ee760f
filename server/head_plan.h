#pragma once
// The response head as a plan: one pure function decides the status line, the fields and the
// framing, and records in the plan whether the connection closes after the reply, which one other
// pure function (decideClosing) answers; one writer serialises the plan. The response writer reads
// the unread request body first, where the close decision leaves it due, and hands the outcome in;
// the server's own early replies share the status line writer. Once the reply is out, a third pure
// function decides the connection's fate from the plan and the facts of how the reply went; the
// connection runs the body reads that fate asks for and asks again. Everything here is pure and
// thread-safe, except writeHead, which writes to the connection's buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/body.h"
#include "server/head.h"
#include "server/io.h"

namespace server {

/// The handler header: a few fields with canonical names. Names and values are views that must
/// stay valid until the response is finished.
class Header {
  public:
    /// The most fields the header holds.
    static constexpr int kMax = 8;
    /// Replaces every value of `name` with `value`. A new name past kMax fields is the caller's
    /// fault: an assertion in debug builds; in release the header stays as it was and this
    /// returns false.
    bool set(std::string_view name, std::string_view value);
    void del(std::string_view name);
    /// The first value of `name`, or the empty text.
    std::string_view get(std::string_view name) const;
    bool has(std::string_view name) const;
    void clear() { n_ = 0; }

    struct Entry {
        std::string_view name, value;
    };
    const Entry* begin() const { return e_.data(); }
    const Entry* end() const { return e_.data() + n_; }

  private:
    std::array<Entry, kMax> e_{};
    int n_ = 0;
};

/// The reason text of a status code, or the empty text for a code without one.
std::string_view statusText(int code);

/// Whether a reply with status `code` may carry a body (not 1xx, 204 or 304).
constexpr bool bodyAllowedForStatus(int code) {
    if (code >= 100 && code <= 199) return false;
    return code != 204 && code != 304;
}

/// Room for any status line statusLine() writes.
inline constexpr size_t kStatusLineMax = 64;

/// Writes "HTTP/1.1 " (or "HTTP/1.0 " when not `http11`), the code, a space and its reason text
/// (a code without one: "%03d status code %d"), then CR LF, into `out` (room for
/// kStatusLineMax bytes); returns the length.
size_t statusLine(bool http11, int code, char* out);

/// Room for any early reply formatEarlyReply() writes.
inline constexpr size_t kEarlyReplyMax = 512;

/// An early reply, written straight to the socket before the connection closes: "HTTP/1.1 ", the
/// code and its reason text, ": " and `detail` when there is one, the fields Content-Type (plain
/// text) and Connection: close, the empty line, then `text`, or when that is empty the status
/// line's text again. REQUIRES: `detail` and `text` of at most 100 bytes each.
std::string_view formatEarlyReply(int code, std::string_view detail, std::string_view text,
                                  char (&out)[kEarlyReplyMax]);

/// Everything the head depends on, as it stands when the head is composed.
struct HeadInputs {
    // The request.
    bool http11 = true;  ///< version 1.1 or above
    bool isHead = false;
    bool declaresBody = false;
    ConnectionIntent intent = ConnectionIntent::Keep;
    // The handler.
    int status = 200;
    const Header* header = nullptr;
    int64_t headerLength = -1;  ///< the handler header's valid Content-Length, or -1
    bool closeMarked = false;   ///< the handler marked the request too large before the head
    bool handlerDone = false;   ///< the handler has returned: `passing` is the whole body
    std::string_view passing;   ///< the body bytes passing on with the head
    // The request body.
    bool awaitingContinue = false;     ///< a 100-continue answer is owed and the body is unread
    Drained drained = Drained::Whole;  ///< what reading the unread body gave, when drainDue()
};

/// Whether the connection closes after the reply.
enum class Closing : uint8_t {
    No,
    Close,          ///< flush and close
    CloseWithWait,  ///< flush, shut down the sending side, wait before closing (kLingerMs)
};

/// Why the connection closes after the reply: the reasons in the order decideClosing() weighs
/// them, the first that holds deciding. Those up to ContinueOwed are known before the unread
/// request body is read; the rest are weighed after it.
enum class CloseReason : uint8_t {
    None,               ///< nothing closes it: the connection is kept
    MarkedTooLarge,     ///< the handler marked the request too large before the head (its wait
                        ///< comes from the mark, which decideFate reads, as a mark may follow the head)
    OldVersion,         ///< a request below HTTP/1.1 that is not kept alive
    RequestAsked,       ///< the request asked for the close, or its framing was ambiguous
    HandlerAsked,       ///< the handler's own Connection value is "close"
    ContinueOwed,       ///< a 100-continue answer is owed and the body is unread
    BodyTooLarge,       ///< more of the unread body than the drain limit: closes with the wait
    BodyFailed,         ///< reading the unread body failed
    BodyEndsByClosing,  ///< the reply's body has neither a length nor the chunked coding
};
inline constexpr int kCloseReasonCount = 9;

/// Whether `reason` is known before the unread request body is read.
constexpr bool weighedBeforeTheBody(CloseReason reason) {
    return reason != CloseReason::None && reason < CloseReason::BodyTooLarge;
}

/// The answer to whether the connection closes after the reply: the first reason that holds,
/// and what it means for the connection.
struct CloseDecision {
    CloseReason reason = CloseReason::None;
    Closing closing = Closing::No;
};

/// Handler header fields that the head leaves out.
enum SkippedField : uint8_t {
    kSkipContentLength = 1,
    kSkipTransferEncoding = 2,
    kSkipConnection = 4,
    kSkipContentType = 8,
};

/// The decided head, and what it means for the body and the connection.
struct HeadPlan {
    int status = 200;
    bool http11 = true;
    uint8_t skipped = 0;             ///< SkippedField bits
    bool addDate = false;            ///< the handler header has no Date
    bool addLength = false;          ///< a Content-Length field of `contentLength` is added
    std::string_view addType;        ///< an added Content-Type value, or empty
    std::string_view addConnection;  ///< an added Connection value, or empty
    bool chunked = false;            ///< the body goes out in chunked coding (the field is added)
    int64_t contentLength = -1;      ///< the body length that bounds the writes, or -1 (unknown)
    Closing closing = Closing::No;   ///< decideClosing()'s answer for the same inputs
};

/// Whether the connection closes after the reply that `in` describes, why, and whether with the
/// wait. Pure: the same inputs give the same answer. Reads `in.drained` only when the request
/// declared a body and no reason known before the body holds.
CloseDecision decideClosing(const HeadInputs& in);

/// Whether the unread request body must be read (up to the drain limit) before the head: the
/// request declared a body and no close reason known before the body holds (decideClosing).
bool drainDue(const HeadInputs& in);

/// The head for `in`. Pure: the same inputs give the same plan.
HeadPlan planHead(const HeadInputs& in);

/// Writes the head of `plan` to `out`: the status line, the handler's fields sorted by name
/// (those the plan skips left out), then Date (`date`), Content-Length, Content-Type, Connection
/// and Transfer-Encoding as the plan adds them, then the empty line. False when a write failed.
bool writeHead(const HeadPlan& plan, const Header& header, std::string_view date, WriteBuffer& out);

/// When the handler marked the request as too large (Response::requestTooLarge).
enum class TooLargeMark : uint8_t {
    None,
    BeforeHead,  ///< the plan saw the mark as `closeMarked`
    AfterHead,   ///< too late for the plan: the connection closes all the same
};

/// The facts of how the reply went, gathered by the connection once the handler is done, and
/// again after each read of the body that the connection's fate asks for.
struct AfterReply {
    bool handlerFailed = false;  ///< the handler failed midway: the reply is cut off
    bool isHead = false;         ///< a HEAD request: body bytes were counted, not sent
    int64_t written = 0;         ///< body bytes the handler wrote, those over the planned length included
    bool writeFailed = false;    ///< a write to the connection failed
    TooLargeMark marked = TooLargeMark::None;
    BodyState body = BodyState::ReadToEnd;
};

/// What becomes of the connection after a reply.
enum class Fate : uint8_t {
    Keep,             ///< the next request may follow on the connection
    DrainFirst,       ///< the connection may be kept, but the request body is unfinished: close the
                      ///< body (read and drop it up to the drain limit), then decide again
    Close,            ///< flush and close
    CloseAfterDrain,  ///< flush, shut down the sending side, read and drop the rest of the body
                      ///< for a bounded time, then decide again (CloseWithWait then only waits)
    CloseWithWait,    ///< flush, shut down the sending side, wait before closing (kLingerMs)
};

/// The connection's fate after the reply `plan` describes went as `after` says. Pure: the same
/// inputs give the same fate. A failed handler closes the connection at once. The plan's closing,
/// a planned length not met or a failed write close it; the plan's close with the wait, a
/// request the handler marked too large, or a body given up before its end, close it with the
/// wait; a body that may still be on the way is read first, both when the connection is kept and
/// when it closes.
Fate decideFate(const HeadPlan& plan, const AfterReply& after);

}  // namespace server
