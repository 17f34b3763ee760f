#include "server/response.h"

#include <charconv>
#include <cstring>
#include <utility>

#include "server/bytes.h"
#include "server/clock.h"
#include "server/sniff.h"

namespace server {
namespace {

bool bodyAllowedForStatus(int code) {
    if (code >= 100 && code <= 199) return false;
    return code != 204 && code != 304;
}

}  // namespace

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

void Header::set(std::string_view name, std::string_view value) {
    del(name);
    if (n_ < kMax) e_[n_++] = Entry{name, value};
}

void Header::del(std::string_view name) {
    int w = 0;
    for (int i = 0; i < n_; ++i)
        if (e_[i].name != name) e_[w++] = e_[i];
    n_ = w;
}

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

void Response::reset(const Request& req, WriteBuffer& out, RequestBody& body) {
    req_ = &req;
    out_ = &out;
    body_ = &body;
    header_.clear();
    status_ = 0;
    wroteStatus_ = headWritten_ = handlerDone_ = chunking_ = false;
    closeAfterReply_ = requestBodyLimitHit_ = failed_ = plainCopy_ = false;
    contentLength_ = -1;
    written_ = 0;
    bodyN_ = 0;
}

void Response::writeHeader(int code) {
    if (wroteStatus_) return;
    wroteStatus_ = true;
    status_ = code;
    std::string_view cl = header_.get("Content-Length");
    if (!cl.empty()) {
        int64_t v = 0;
        auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
        if (ec == std::errc() && end == cl.data() + cl.size() && v >= 0 && cl[0] != '+') {
            contentLength_ = v;
        } else {
            header_.del("Content-Length");
        }
    }
}

bool Response::writeSlow(std::string_view p) {
    body_->canWriteContinue = false;
    if (!wroteStatus_) writeHeader(200);
    plainCopy_ = bodyAllowedForStatus(status_) && contentLength_ == -1 && !failed_;
    if (p.empty()) return !failed_;
    if (!bodyAllowedForStatus(status_)) return false;
    written_ += static_cast<int64_t>(p.size());
    if (contentLength_ != -1 && written_ > contentLength_) return false;
    if (failed_) return false;
    // Body buffering: a write that fits is only copied; otherwise the buffer is topped up and
    // passed on, or, when it is empty, the write passes on whole.
    while (p.size() > kBodyBuffer - bodyN_) {
        if (bodyN_ == 0) {
            if (!passOn(p)) return false;
            return true;
        }
        size_t n = kBodyBuffer - bodyN_;
        std::memcpy(body_buf_ + bodyN_, p.data(), n);
        bodyN_ = kBodyBuffer;
        p.remove_prefix(n);
        bool ok = passOn({body_buf_, kBodyBuffer});
        bodyN_ = 0;
        if (!ok) return false;
    }
    if (!p.empty()) std::memcpy(body_buf_ + bodyN_, p.data(), p.size());
    bodyN_ += p.size();
    return true;
}

namespace {

// The size line of a chunk of `n` bytes: lowercase hexadecimal, CR LF.
std::string_view chunkSizeLine(size_t n, char (&buf)[20]) {
    auto r = std::to_chars(buf, buf + 16, n, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    return {buf, static_cast<size_t>(r.ptr - buf)};
}

}  // namespace

bool Response::passOn(std::string_view p) {
    if (!headWritten_) composeHead(p);
    if (req_->isHead()) return true;  // body bytes are counted and dropped
    bool ok;
    if (chunking_) {
        char sizeLine[20];
        std::string_view parts[3] = {chunkSizeLine(p.size(), sizeLine), p, "\r\n"};
        ok = out_->write(parts, 3);
    } else {
        ok = out_->write(p);
    }
    if (!ok) fail();
    return ok;
}

RequestBody::Read Response::readBody(uint64_t limit, uint64_t& got) {
    if (body_->canWriteContinue && !body_->wroteContinue) {
        body_->wroteContinue = true;
        body_->canWriteContinue = false;
        out_->write("HTTP/1.1 100 Continue\r\n\r\n");
        out_->flush();
    }
    return body_->discard(limit, got);
}

void Response::requestTooLarge() {
    closeAfterReply_ = true;
    requestBodyLimitHit_ = true;
    if (!wroteStatus_) header_.set("Connection", "close");
}

void Response::finish() {
    handlerDone_ = true;
    if (!wroteStatus_) writeHeader(200);
    std::string_view rest(body_buf_, failed_ ? 0 : bodyN_);
    bodyN_ = 0;
    if (!headWritten_) composeHead(rest);
    if (req_->isHead()) rest = {};  // body bytes are counted and dropped
    // The rest of the body (framed) leaves with what the write buffer holds, in one gathered
    // write, without another copy.
    char sizeLine[20];
    std::string_view parts[3];
    int n = 0;
    if (chunking_) {
        if (!rest.empty()) {
            parts[n++] = chunkSizeLine(rest.size(), sizeLine);
            parts[n++] = rest;
            parts[n++] = "\r\n0\r\n\r\n";
        } else {
            parts[n++] = "0\r\n\r\n";
        }
    } else if (!rest.empty()) {
        parts[n++] = rest;
    }
    if (!out_->flush(parts, n) && !rest.empty()) fail();
}

void Response::composeHead(std::string_view p) {
    headWritten_ = true;
    const Request& r = *req_;
    const bool isHead = r.isHead();
    const bool bodyAllowed = bodyAllowedForStatus(status_);
    std::string_view te = header_.get("Transfer-Encoding");
    const bool hasTE = !te.empty();

    // Fields from the handler header that the head leaves out, and the fields it adds.
    bool skipContentLength = false, skipTransferEncoding = false, skipConnection = false,
         skipContentType = false;
    std::string_view addLength, addType, addConnection, addTransferEncoding;

    if (handlerDone_ && !hasTE && bodyAllowed && !header_.has("Content-Length") && (!isHead || !p.empty())) {
        contentLength_ = static_cast<int64_t>(p.size());
        auto res = std::to_chars(lengthText_, lengthText_ + sizeof lengthText_, p.size());
        addLength = {lengthText_, static_cast<size_t>(res.ptr - lengthText_)};
    }
    if (r.wants10KeepAlive) {
        if (!header_.get("Content-Length").empty() && header_.get("Connection") == "keep-alive")
            closeAfterReply_ = false;
    }
    bool hasCL = contentLength_ != -1;
    if (r.wants10KeepAlive && (isHead || hasCL || !bodyAllowed)) {
        if (!header_.has("Connection")) addConnection = "keep-alive";
    } else if (!r.atLeast11() || r.wantsClose) {
        closeAfterReply_ = true;
    }
    if (header_.get("Connection") == "close") closeAfterReply_ = true;
    if (body_->expectContinue && !body_->sawEof()) closeAfterReply_ = true;

    // Read the rest of a declared body now, so that a peer that sends its whole request before
    // reading the response does not stall.
    if (r.declaresBody() && !closeAfterReply_) {
        bool discard = false, tooBig = false;
        if (body_->expectContinue) {
            discard = body_->wroteContinue;
        } else if (body_->closed()) {
            if (!body_->sawEof()) closeAfterReply_ = true;
        } else if (body_->unreadDeclared() >= static_cast<int64_t>(RequestBody::kDrainLimit)) {
            tooBig = true;
        } else {
            discard = true;
        }
        if (discard) {
            uint64_t got = 0;
            switch (body_->discard(RequestBody::kDrainLimit + 1, got)) {
                case RequestBody::Read::Limit:
                    tooBig = true;
                    break;
                case RequestBody::Read::AfterClose:
                    break;
                case RequestBody::Read::Eof:
                    if (!body_->close()) closeAfterReply_ = true;
                    break;
                case RequestBody::Read::Error:
                    closeAfterReply_ = true;
                    break;
            }
        }
        if (tooBig) {
            requestTooLarge();
            skipConnection = true;
            addConnection = "close";
        }
    }

    if (bodyAllowed) {
        if (!header_.has("Content-Type") && header_.get("Content-Encoding").empty() && !hasTE && !p.empty())
            addType = detectContentType(p);
    } else {
        skipContentLength = skipTransferEncoding = true;
        if (status_ == 304) skipContentType = true;
    }

    if (hasCL && hasTE && te != "identity") {
        skipContentLength = true;
        hasCL = false;
    }
    if (isHead || !bodyAllowed || status_ == 204) {
        skipTransferEncoding = true;
    } else if (hasCL) {
        skipTransferEncoding = true;
    } else if (r.atLeast11()) {
        if (hasTE && te == "identity") {
            chunking_ = false;
            closeAfterReply_ = true;
            skipTransferEncoding = true;
        } else {
            chunking_ = true;
            addTransferEncoding = "chunked";
            if (hasTE && te == "chunked") skipTransferEncoding = true;
        }
    } else {
        closeAfterReply_ = true;
        skipTransferEncoding = true;
    }
    if (chunking_) skipContentLength = true;

    if (closeAfterReply_ && !hasToken(header_.get("Connection"), "close")) {
        skipConnection = true;
        if (r.atLeast11()) addConnection = "close";
    }

    // The head: status line, the handler's fields sorted by name, then the added fields.
    char statusLine[64];
    size_t sl = 0;
    auto put = [&](std::string_view s) {
        std::memcpy(statusLine + sl, s.data(), s.size());
        sl += s.size();
    };
    put(r.atLeast11() ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view reason = statusText(status_);
    char num[16];
    auto nr = std::to_chars(num, num + sizeof num, status_);
    std::string_view code(num, static_cast<size_t>(nr.ptr - num));
    if (!reason.empty()) {
        put(code);
        put(" ");
        put(reason);
    } else {
        for (size_t i = code.size(); i < 3; ++i) put("0");
        put(code);
        put(" status code ");
        put(code);
    }
    put("\r\n");
    out_->write({statusLine, sl});

    const Header::Entry* sorted[Header::kMax];
    int n = 0;
    for (const Header::Entry& e : header_) {
        if ((skipContentLength && e.name == "Content-Length") ||
            (skipTransferEncoding && e.name == "Transfer-Encoding") ||
            (skipConnection && e.name == "Connection") || (skipContentType && e.name == "Content-Type"))
            continue;
        sorted[n++] = &e;
    }
    for (int i = 1; i < n; ++i)  // at most a few fields: insertion sort by name
        for (int j = i; j > 0 && sorted[j]->name < sorted[j - 1]->name; --j)
            std::swap(sorted[j], sorted[j - 1]);
    for (int i = 0; i < n; ++i) {
        std::string_view line[4] = {sorted[i]->name, ": ", sorted[i]->value, "\r\n"};
        out_->write(line, 4);
    }
    if (!header_.has("Date")) {
        std::string_view line[3] = {"Date: ", currentHttpDate(), "\r\n"};
        out_->write(line, 3);
    }
    auto added = [&](std::string_view name, std::string_view value) {
        if (value.empty()) return;
        std::string_view line[4] = {name, ": ", value, "\r\n"};
        out_->write(line, 4);
    };
    added("Content-Length", addLength);
    added("Content-Type", addType);
    added("Connection", addConnection);
    added("Transfer-Encoding", addTransferEncoding);
    if (!out_->write("\r\n")) fail();
}

bool Response::shouldReuseConnection() const {
    if (closeAfterReply_) return false;
    if (!req_->isHead() && contentLength_ != -1 && bodyAllowedForStatus(status_) &&
        contentLength_ != written_)
        return false;
    if (out_->error()) return false;
    if (body_->closedEarly()) return false;
    return true;
}

}  // namespace server
