#include "server/connection.h"

#include <arpa/inet.h>
#include <execinfo.h>
#include <netinet/in.h>

#include <boost/context/fiber.hpp>
#include <cstdio>
#include <exception>

#include "server/head_memory.h"
#include "server/log.h"
#include "server/path.h"

namespace server {
namespace {

constexpr size_t kStackTextLimit = 65536;

// The early reply to a head that failed its checks: the status, the detail after the reason
// text, and the text after the head when it is not the status line's text again.
struct EarlyReply {
    int code;
    std::string_view detail, text;
};

constexpr EarlyReply earlyReplyFor(HeadResult r) {
    switch (r) {
        case HeadResult::UnsupportedTransferEncoding:
            return {501, {}, "Unsupported transfer encoding"};
        case HeadResult::VersionNotSupported:
            return {505, "unsupported protocol version", {}};
        case HeadResult::MissingHost:
            return {400, "missing required Host header", {}};
        case HeadResult::MalformedHost:
            return {400, "malformed Host header", {}};
        case HeadResult::InvalidHeaderName:
            return {400, "invalid header name", {}};
        case HeadResult::InvalidHeaderValue:
            return {400, "invalid header value", {}};
        case HeadResult::BadRequest:
        case HeadResult::Partial:
        case HeadResult::Complete:
        case HeadResult::Silent:
            break;
    }
    return {400, {}, {}};
}

// Writes an early reply straight to the socket.
void sendEarlyReply(Transport& t, const EarlyReply& reply) {
    char buf[kEarlyReplyMax];
    std::string_view bytes = formatEarlyReply(reply.code, reply.detail, reply.text, buf);
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    t.writev(&iov, 1);
}

// The text of the running task's stack, at most the stack text limit.
std::string stackText() {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    std::string out = "connection task stack:\n";
    for (int i = 0; i < n; ++i) {
        out += '\t';
        out += names ? names[i] : "?";
        out += '\n';
    }
    free(names);
    if (out.size() > kStackTextLimit) out.resize(kStackTextLimit);
    return out;
}

}  // namespace

std::string formatAddress(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "";
    char text[INET6_ADDRSTRLEN + 16];
    if (addr.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        std::snprintf(text, sizeof text, "%s:%u", host, ntohs(a->sin_port));
    } else if (addr.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
            std::snprintf(text, sizeof text, "%s:%u", host, ntohs(a->sin6_port));
        } else {
            inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
            std::snprintf(text, sizeof text, "[%s]:%u", host, ntohs(a->sin6_port));
        }
    } else {
        return "unknown";
    }
    return text;
}

Connection::Connection(Transport& t, const Router& router, const sockaddr_storage& peer, IdleState resume)
    : t_(t),
      router_(router),
      peer_(peer),
      lastWasPost_(resume.lastWasPost),
      answered_(resume.answered),
      wb_(t) {}

Connection::Outcome Connection::serve() {
    if (answered_ && !awaitNextRequest()) return Outcome::Close;
    while (true) {
        HeadResult result{};
        if (!readHead(result)) return Outcome::Close;
        if (result != HeadResult::Complete) {
            earlyReply(result);
            return Outcome::Close;
        }
        Fate fate = handleRequest();
        if (fate == Fate::CloseWithWait) {
            closeSending(true);
            return Outcome::Close;
        }
        if (fate != Fate::Keep) {
            wb_.flush();
            return Outcome::Close;
        }
        // Keep the connection. With nothing of the next request here yet, the transport may
        // park it (the state to go on with is idleState()).
        rb_.compact();
        rb_.shrink();
        parser_.shrink();
        if (rb_.unread() == 0 && t_.parkWhenIdle()) return Outcome::Idle;
        if (!awaitNextRequest()) return Outcome::Close;
    }
}

// Waits, without a time limit, for 4 bytes of the next request; false when the peer closed or
// the read failed.
bool Connection::awaitNextRequest() {
    while (rb_.unread() < 4) {
        if (rb_.readMore(t_, ReadBuffer::kWindow - rb_.unread()) <= 0) return false;
    }
    return true;
}

// Reads and checks one head; false when the connection is to close without a word.
bool Connection::readHead(HeadResult& result) {
    size_t budget = kHeadBudget;
    rb_.compact();
    auto readSome = [&](size_t want) -> ssize_t {
        if (want > budget) want = budget;
        ssize_t n = rb_.readMore(t_, want);
        if (n > 0) budget -= static_cast<size_t>(n);
        return n;
    };
    if (lastWasPost_) {
        // Old clients put a stray CR LF after a POST body: skip up to 4 such bytes.
        while (rb_.end() < 4 && budget > 0)
            if (readSome(ReadBuffer::kWindow - rb_.end()) <= 0) break;
        size_t skip = 0;
        while (skip < 4 && skip < rb_.end() && (rb_.data()[skip] == '\r' || rb_.data()[skip] == '\n')) ++skip;
        rb_.consumeTo(skip);
        rb_.compact();
    }
    parser_.reset();
    // While the head is unfinished, a read buffer grown for it counts against the process-wide
    // cap on such memory; past the cap the largest unfinished head is refused as too large.
    HeadHold hold(t_);
    bool eof = false, stopped = false;
    while (true) {
        result = parser_.parse(rb_.data(), rb_.end(), eof);
        if (result != HeadResult::Partial) break;
        if (budget == 0) {
            result = HeadResult::BadRequest;  // turned into "too large" below
            break;
        }
        size_t pending = rb_.end() - parser_.consumed();
        ssize_t n = readSome(ReadBuffer::kWindow - pending % ReadBuffer::kWindow);
        hold.update(rb_.heapBytes());
        if (hold.stopped()) {
            stopped = true;
            break;
        }
        if (n < 0) return false;
        if (n == 0) eof = true;
    }
    hold.update(0);
    if (result == HeadResult::Silent) return false;
    if (stopped || (isReadingError(result) && budget == 0)) {
        // The head budget ran out, or the cap on unfinished heads picked this one: answer "too
        // large". The buffer is not needed for the reply and the wait.
        rb_.release();
        sendEarlyReply(t_, {431, {}, {}});
        closeSending(true);
        return false;
    }
    return true;
}

void Connection::earlyReply(HeadResult result) {
    sendEarlyReply(t_, earlyReplyFor(result));
}

// Answers one complete head; returns Keep, Close or CloseWithWait.
Fate Connection::handleRequest() {
    // Room for body reads after the head first: the request's views must not move.
    rb_.consumeTo(parser_.headLength());
    rb_.reserve(ReadBuffer::kWindow);
    parser_.request(rb_.data(), req_);
    lastWasPost_ = req_.method == "POST";
    body_.reset(req_, rb_, t_);
    resp_.reset(req_, wb_, body_);

    // An expected 100-continue is owed by the body from its reset on.
    if (req_.expectation == Expectation::Other) {
        resp_.header().set("Connection", "close");
        resp_.writeHeader(417);
        resp_.finish();
        return settle(false);
    }
    bool handled = call(Handler{
        [](void* self, Response&, const Request&) { static_cast<Connection*>(self)->dispatch(); }, this});
    // After a handler fault, what passed on is flushed and the connection closes.
    if (handled) resp_.finish();
    return settle(!handled);
}

AfterReply Connection::afterReply(bool handlerFailed) const {
    AfterReply a;
    a.handlerFailed = handlerFailed;
    a.isHead = req_.isHead();
    a.written = resp_.written();
    a.writeFailed = wb_.error() != 0;
    a.marked = resp_.tooLargeMark();
    a.body = body_.state();
    return a;
}

// Runs the body reads the connection's fate asks for until the fate is Keep, Close or
// CloseWithWait. A connection due to close never waits without bound for a body its handler did
// not read: the reply is complete, so the sending side is shut down at once (the peer sees the end
// of the reply and EOF), and what still arrives of the body is read and dropped for a bounded
// time, so that closing does not reset the connection under a reply the peer is still reading.
Fate Connection::settle(bool handlerFailed) {
    while (true) {
        const Fate fate = decideFate(resp_.plan(), afterReply(handlerFailed));
        switch (fate) {
            case Fate::DrainFirst:
                body_.close();
                break;
            case Fate::CloseAfterDrain:
                closeSending(false);
                t_.setReadDeadline(kLingerMs);
                body_.close();
                // Decided again: the body is closed now, so the fate is Close, or CloseWithWait
                // (a body too long to drain) whose close of the sending side is done already.
                break;
            case Fate::Keep:
            case Fate::Close:
            case Fate::CloseWithWait:
                return fate;
        }
    }
}

bool Connection::call(Handler h) {
    try {
        h(resp_, req_);
        return true;
    } catch (const boost::context::detail::forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        logLine("http: panic serving " + formatAddress(peer_) + ": " + e.what() + "\n" + stackText());
    } catch (...) {
        logLine("http: panic serving " + formatAddress(peer_) + ": unknown fault\n" + stackText());
    }
    wb_.flush();
    return false;
}

void Connection::dispatch() {
    if (req_.target == "*") {
        if (req_.method == "OPTIONS") {
            options();
            return;
        }
        if (req_.atLeast11()) resp_.header().set("Connection", "close");
        resp_.writeHeader(400);
        return;
    }
    std::string_view path = req_.path;
    if (req_.method != "CONNECT") {
        scratch_.resize(path.size() + 2);
        size_t n = cleanPath(path, scratch_.data());
        std::string_view cleaned(scratch_.data(), n);
        if (cleaned != path) {
            redirect(cleaned);
            return;
        }
    }
    Handler h = router_.lookup(path);
    if (!h) {
        notFound();
        return;
    }
    h(resp_, req_);
}

void Connection::redirect(std::string_view cleaned) {
    location_.clear();
    appendEscapedPath(cleaned, location_);
    if (!req_.rawQuery.empty()) {
        location_ += '?';
        location_ += req_.rawQuery;
    }
    Header& h = resp_.header();
    h.set("Location", location_);
    bool get = req_.method == "GET";
    if (get || req_.method == "HEAD") h.set("Content-Type", "text/html; charset=utf-8");
    resp_.writeHeader(301);
    if (get) {
        text_ = "<a href=\"";
        appendHtmlEscaped(location_, text_);
        text_ += "\">Moved Permanently</a>.\n\n";
        resp_.write(text_);
    }
}

void Connection::notFound() {
    Header& h = resp_.header();
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    resp_.writeHeader(404);
    resp_.write("404 page not found\n");
}

void Connection::options() {
    resp_.header().set("Content-Length", "0");
    if (req_.declaresBody()) {
        // Up to 4,096 bytes of an OPTIONS body are read and dropped; a longer one is too large.
        constexpr uint64_t kOptionsBody = 4096;
        uint64_t got = 0;
        resp_.readBody(kOptionsBody + 1, got);
        if (got > kOptionsBody) resp_.requestTooLarge();
    }
}

void Connection::closeSending(bool wait) {
    if (!sendingClosed_) {
        wb_.flush();
        t_.shutdownWrite();
        sendingClosed_ = true;
    }
    if (wait) t_.sleepMs(kLingerMs);
}

}  // namespace server
