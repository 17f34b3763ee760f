#include "server/head_plan.h"

#include <cassert>
#include <charconv>
#include <cstring>
#include <iterator>
#include <utility>

#include "server/bytes.h"
#include "server/sniff.h"

namespace server {

// The views returned point at string literals, so they never expire. The empty result for an
// unlisted code is what makes statusLine() fall back to its numeric form.
std::string_view statusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
    }
    return {};
}

bool Header::set(std::string_view name, std::string_view value) {
    del(name);
    assert(n_ < kMax && "more fields than the header holds");
    if (n_ == kMax) return false;
    e_[n_++] = Entry{name, value};
    return true;
}

// Compacts in place: w never runs ahead of i, so no entry is overwritten before it has been looked
// at, and the remaining fields keep their order.
void Header::del(std::string_view name) {
    int w = 0;
    for (int i = 0; i < n_; ++i)
        if (e_[i].name != name) e_[w++] = e_[i];
    n_ = w;
}

// Names are compared byte for byte, case included. An absent field and one with an empty value
// both give the empty text; has() tells them apart.
std::string_view Header::get(std::string_view name) const {
    for (int i = 0; i < n_; ++i)
        if (e_[i].name == name) return e_[i].value;
    return {};
}

bool Header::has(std::string_view name) const {
    for (int i = 0; i < n_; ++i)
        if (e_[i].name == name) return true;
    return false;
}

// Nothing here checks the room in `out`; kStatusLineMax covers it. The longest reason texts have
// 31 characters, giving 9 + 3 + 1 + 31 + 2 = 46 bytes, and a code without a reason needs at most 9
// + 11 + 13 + 11 + 2 = 46, even for the most negative int.
size_t statusLine(bool http11, int code, char* out) {
    size_t n = 0;
    auto put = [&](std::string_view s) {
        std::memcpy(out + n, s.data(), s.size());
        n += s.size();
    };
    put(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view reason = statusText(code);
    char num[16];
    auto nr = std::to_chars(num, num + sizeof num, code);
    std::string_view digits(num, static_cast<size_t>(nr.ptr - num));
    if (!reason.empty()) {
        put(digits);
        put(" ");
        put(reason);
    } else {
        // Only the first copy of the number is padded to three digits: code 42 gives "042 status
        // code 42".
        for (size_t i = digits.size(); i < 3; ++i) put("0");
        put(digits);
        put(" status code ");
        put(digits);
    }
    put("\r\n");
    return n;
}

// With `detail` and `text` within their 100 bytes, the longest reply stays well below
// kEarlyReplyMax; the copies below are not bounded in any other way. For code 400 with both empty,
// the body is "400 Bad Request".
std::string_view formatEarlyReply(int code, std::string_view detail, std::string_view text,
                                  char (&out)[kEarlyReplyMax]) {
    // Starts with the CR LF that ends the status line, because that line is taken without its own
    // so that `detail` can still be appended to it.
    static constexpr std::string_view kTwoFields =
        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    constexpr size_t kVersion = 9;  // "HTTP/1.1 "
    char line[kStatusLineMax];
    std::string_view status(line, statusLine(true, code, line) - 2);  // without its CR LF
    size_t n = 0;
    auto put = [&](std::string_view s) {
        std::memcpy(out + n, s.data(), s.size());
        n += s.size();
    };
    put(status);
    if (!detail.empty()) {
        put(": ");
        put(detail);
    }
    // A view into `out` itself, so it must be taken before more is appended and n moves on.
    // Copying it later is sound with memcpy, since the destination starts after the end of this
    // range.
    std::string_view again(out + kVersion, n - kVersion);  // the status text, detail included
    put(kTwoFields);
    put(text.empty() ? again : text);
    return {out, n};
}

namespace {

// How the reply's body is delimited for the peer.
enum class Delimit : uint8_t {
    Known,      // no body, or one whose length is in the head
    Chunked,    // the chunked coding, added by the server
    ByClosing,  // neither: the body ends when the connection closes
};

// The body's framing as the handler header and a finished handler leave it.
struct BodyFraming {
    int64_t length = -1;         // the length that bounds the writes, or -1
    bool addLength = false;      // the length is the finished handler's body: a field is added
    bool lengthLeftOut = false;  // the handler's length beside a transfer coding other than identity
    Delimit delimit = Delimit::Known;
};

BodyFraming frameBody(const HeadInputs& in, std::string_view te) {
    const Header& h = *in.header;
    const bool bodyAllowed = bodyAllowedForStatus(in.status);
    BodyFraming f;
    f.length = in.headerLength;
    if (in.handlerDone && te.empty() && bodyAllowed && !h.has("Content-Length") &&
        (!in.isHead || !in.passing.empty())) {
        f.length = static_cast<int64_t>(in.passing.size());
        f.addLength = true;
    }
    // A handler length beside a transfer coding other than identity is left out of the head (the
    // announced length still bounds the handler's writes).
    f.lengthLeftOut = f.length != -1 && !te.empty() && te != "identity";
    const bool lengthInHead = f.length != -1 && !f.lengthLeftOut;
    if (in.isHead || !bodyAllowed || lengthInHead)
        f.delimit = Delimit::Known;
    else if (in.http11 && te != "identity")
        f.delimit = Delimit::Chunked;
    else
        f.delimit = Delimit::ByClosing;
    return f;
}

// An HTTP/1.0 keep-alive request whose reply the peer can tell the end of stays open.
bool keptAlive10(const HeadInputs& in, const BodyFraming& body) {
    return in.intent == ConnectionIntent::KeepAlive10 &&
           (in.isHead || body.length != -1 || !bodyAllowedForStatus(in.status));
}

constexpr Closing kClosingOf[] = {
    Closing::No,             // None
    Closing::Close,          // MarkedTooLarge (the wait follows from the mark: decideFate)
    Closing::Close,          // OldVersion
    Closing::Close,          // RequestAsked
    Closing::Close,          // HandlerAsked
    Closing::Close,          // ContinueOwed
    Closing::CloseWithWait,  // BodyTooLarge
    Closing::Close,          // BodyFailed
    Closing::Close,          // BodyEndsByClosing
};
static_assert(std::size(kClosingOf) == kCloseReasonCount);
static_assert(static_cast<int>(CloseReason::BodyEndsByClosing) + 1 == kCloseReasonCount);

constexpr CloseDecision because(CloseReason reason) {
    return {reason, kClosingOf[static_cast<int>(reason)]};
}

// Every reason the connection closes after the reply, in order; the first that holds decides.
CloseDecision closingFor(const HeadInputs& in, const BodyFraming& body) {
    const Header& h = *in.header;
    // Whether the handler keeps an HTTP/1.0 connection, or closes any, is read from its Connection
    // value as a whole, by exact match: only the handler's own plain "keep-alive" or "close"
    // decides the connection's fate.
    const std::string_view handlerConnection = h.get("Connection");
    // The handler marked the request too large before the head; an HTTP/1.0 keep-alive reply with
    // the handler's own length and "keep-alive" stays open all the same.
    if (in.closeMarked && !(in.intent == ConnectionIntent::KeepAlive10 && !h.get("Content-Length").empty() &&
                            handlerConnection == "keep-alive"))
        return because(CloseReason::MarkedTooLarge);
    if (!keptAlive10(in, body)) {
        // Below HTTP/1.1 a connection closes unless kept alive.
        if (!in.http11) return because(CloseReason::OldVersion);
        // The request asked for the close, or framed its body ambiguously.
        if (closesAfterReply(in.intent)) return because(CloseReason::RequestAsked);
    }
    // The handler asked for the close.
    if (handlerConnection == "close") return because(CloseReason::HandlerAsked);
    // A 100-continue is owed: the peer may be holding the body back, so it is not read.
    if (in.awaitingContinue) return because(CloseReason::ContinueOwed);
    // The unread body, read before the head (drainDue): too much of it is left, or reading failed.
    if (in.declaresBody) {
        switch (in.drained) {
            case Drained::Whole:
                break;
            case Drained::TooLarge:
                return because(CloseReason::BodyTooLarge);
            case Drained::Failed:
                return because(CloseReason::BodyFailed);
        }
    }
    // The peer finds the end of the body only when the connection closes.
    if (body.delimit == Delimit::ByClosing) return because(CloseReason::BodyEndsByClosing);
    return because(CloseReason::None);
}

}  // namespace

CloseDecision decideClosing(const HeadInputs& in) {
    return closingFor(in, frameBody(in, in.header->get("Transfer-Encoding")));
}

bool drainDue(const HeadInputs& in) {
    return in.declaresBody && !weighedBeforeTheBody(decideClosing(in).reason);
}

HeadPlan planHead(const HeadInputs& in) {
    const Header& h = *in.header;
    const bool bodyAllowed = bodyAllowedForStatus(in.status);
    const std::string_view te = h.get("Transfer-Encoding");
    const BodyFraming body = frameBody(in, te);
    const CloseDecision close = closingFor(in, body);

    HeadPlan plan;
    plan.status = in.status;
    plan.http11 = in.http11;
    plan.contentLength = body.length;
    plan.addLength = body.addLength;
    plan.chunked = body.delimit == Delimit::Chunked;
    // The close decision, for decideFate; the Connection field below follows from it.
    plan.closing = close.closing;
    uint8_t skip = 0;

    if (keptAlive10(in, body) && !h.has("Connection")) plan.addConnection = "keep-alive";
    if (close.reason == CloseReason::BodyTooLarge) {
        skip |= kSkipConnection;
        plan.addConnection = "close";
    }

    if (bodyAllowed) {
        if (!h.has("Content-Type") && h.get("Content-Encoding").empty() && te.empty() && !in.passing.empty())
            plan.addType = detectContentType(in.passing);
    } else {
        skip |= kSkipContentLength | kSkipTransferEncoding;
        if (in.status == 304) skip |= kSkipContentType;
    }
    plan.addDate = !h.has("Date");

    if (body.lengthLeftOut) skip |= kSkipContentLength;
    switch (body.delimit) {
        case Delimit::Known:
        case Delimit::ByClosing:
            skip |= kSkipTransferEncoding;
            break;
        case Delimit::Chunked:
            skip |= kSkipContentLength;
            if (te == "chunked") skip |= kSkipTransferEncoding;  // the server adds its own
            break;
    }

    // Whether the head needs a Connection: close of its own is read from the handler's value as a
    // token list: a value that already says close in any form is left to say it.
    if (plan.closing != Closing::No && !hasToken(h.get("Connection"), "close")) {
        skip |= kSkipConnection;
        if (in.http11) plan.addConnection = "close";
    }
    plan.skipped = skip;
    return plan;
}

Fate decideFate(const HeadPlan& plan, const AfterReply& after) {
    if (after.handlerFailed) return Fate::Close;
    // The framing the head announced must hold: the peer reads exactly the planned length.
    const bool lengthMet = after.isHead || plan.contentLength == -1 || !bodyAllowedForStatus(plan.status) ||
                           plan.contentLength == after.written;
    const bool givenUp = after.body == BodyState::GivenUp;
    if (plan.closing == Closing::No && after.marked != TooLargeMark::AfterHead && lengthMet &&
        !after.writeFailed && !givenUp)
        return after.body == BodyState::Unfinished ? Fate::DrainFirst : Fate::Keep;
    // Closing. A request too large to read waits before closing, without reading more of it.
    if (plan.closing == Closing::CloseWithWait || after.marked != TooLargeMark::None || givenUp)
        return Fate::CloseWithWait;
    // Never wait without bound for a body the handler did not read.
    return after.body == BodyState::Unfinished ? Fate::CloseAfterDrain : Fate::Close;
}

bool writeHead(const HeadPlan& plan, const Header& header, std::string_view date, WriteBuffer& out) {
    // The status line and the added fields collect here and leave in one piece (benchmark
    // changes: this runs once per response).
    char buf[256];
    static_assert(sizeof buf >= kStatusLineMax);
    size_t n = statusLine(plan.http11, plan.status, buf);

    // Applies to the handler's fields alone. Fields added by the plan bypass it, which lets a plan
    // skip the handler's Connection and still send its own.
    auto skipped = [&](std::string_view name) {
        return ((plan.skipped & kSkipContentLength) && name == "Content-Length") ||
               ((plan.skipped & kSkipTransferEncoding) && name == "Transfer-Encoding") ||
               ((plan.skipped & kSkipConnection) && name == "Connection") ||
               ((plan.skipped & kSkipContentType) && name == "Content-Type");
    };
    // Sorts pointers, leaving the handler's header untouched. kMax slots are enough because a
    // Header cannot hold more entries.
    const Header::Entry* sorted[Header::kMax];
    int count = 0;
    for (const Header::Entry& e : header)
        if (!skipped(e.name)) sorted[count++] = &e;
    if (count > 0) {
        for (int i = 1; i < count; ++i)  // at most a few fields: insertion sort by name
            for (int j = i; j > 0 && sorted[j]->name < sorted[j - 1]->name; --j)
                std::swap(sorted[j], sorted[j - 1]);
        // The handler's fields go straight to `out`, so the collected status line has to leave
        // first. Without such fields it stays in buf and goes out together with the added ones.
        out.write({buf, n});
        n = 0;
        for (int i = 0; i < count; ++i) {
            std::string_view pieces[4] = {sorted[i]->name, ": ", sorted[i]->value, "\r\n"};
            out.write(pieces, 4);
        }
    }
    // The 4 counts ": " and CR LF. With 200 bytes collected, a field needing 66 would reach 266,
    // past the 256 of buf, so the collected bytes are written first and the field starts an empty
    // buffer. A field larger than buf itself is written directly, after that same flush, which
    // keeps the order.
    auto add = [&](std::string_view name, std::string_view value) {
        size_t need = name.size() + value.size() + 4;
        if (n + need > sizeof buf) {
            out.write({buf, n});
            n = 0;
        }
        if (need > sizeof buf) {
            std::string_view pieces[4] = {name, ": ", value, "\r\n"};
            out.write(pieces, 4);
            return;
        }
        for (std::string_view piece : {name, std::string_view(": "), value, std::string_view("\r\n")}) {
            std::memcpy(buf + n, piece.data(), piece.size());
            n += piece.size();
        }
    };
    if (plan.addDate) add("Date", date);
    if (plan.addLength) {
        char digits[24];
        auto r = std::to_chars(digits, digits + sizeof digits, plan.contentLength);
        add("Content-Length", {digits, static_cast<size_t>(r.ptr - digits)});
    }
    if (!plan.addType.empty()) add("Content-Type", plan.addType);
    if (!plan.addConnection.empty()) add("Connection", plan.addConnection);
    if (plan.chunked) add("Transfer-Encoding", "chunked");
    // The added fields may have filled buf to the last byte, so room for the empty line is checked
    // separately.
    if (n + 2 > sizeof buf) {
        out.write({buf, n});
        n = 0;
    }
    buf[n++] = '\r';
    buf[n++] = '\n';
    return out.write({buf, n});
}

}  // namespace server
