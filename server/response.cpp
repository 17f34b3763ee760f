#include "server/response.h"

#include <charconv>
#include <cstring>

#include "server/clock.h"

namespace server {

void Response::reset(const Request& req, WriteBuffer& out, RequestBody& body) {
    req_ = &req;
    out_ = &out;
    body_ = &body;
    header_.clear();
    status_ = 0;
    wroteStatus_ = headWritten_ = handlerDone_ = failed_ = plainCopy_ = probed_ = false;
    marked_ = TooLargeMark::None;
    contentLength_ = -1;
    plan_ = HeadPlan{};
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
    startBody();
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
            return passOn(p);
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
    bool ok = false;
    if (plan_.chunked) {
        char sizeLine[20];
        std::string_view parts[3] = {chunkSizeLine(p.size(), sizeLine), p, "\r\n"};
        ok = out_->write(parts, 3);
    } else {
        ok = out_->write(p);
    }
    if (!ok) fail();
    return ok;
}

bool Response::flush() {
    startBody();
    std::string_view held(body_buf_, bodyN_);
    bodyN_ = 0;
    bool ok = true;
    if (!held.empty()) {
        ok = passOn(held);
    } else if (!headWritten_) {
        composeHead(held);  // no chunk: an empty one would end the body
        ok = !failed_;
    }
    if (ok && !out_->flush()) {
        fail();
        ok = false;
    }
    return ok;
}

RequestBody::Read Response::readBody(uint64_t limit, uint64_t& got) {
    if (body_->canWriteContinue && !body_->wroteContinue) {
        body_->wroteContinue = true;
        body_->canWriteContinue = false;
        char line[kStatusLineMax];
        std::string_view interim[2] = {{line, statusLine(true, 100, line)}, "\r\n"};
        out_->write(interim, 2);
        out_->flush();
    }
    return body_->discard(limit, got);
}

void Response::requestTooLarge() {
    marked_ = headWritten_ ? TooLargeMark::AfterHead
                           : (marked_ == TooLargeMark::None ? TooLargeMark::BeforeHead : marked_);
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
    if (plan_.chunked) {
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
    HeadInputs in;
    in.http11 = req_->atLeast11();
    in.isHead = req_->isHead();
    in.declaresBody = req_->declaresBody();
    in.intent = req_->intent;
    in.status = status_;
    in.header = &header_;
    in.headerLength = contentLength_;
    in.closeMarked = marked_ != TooLargeMark::None;
    in.handlerDone = handlerDone_;
    in.passing = p;
    in.awaitingContinue = body_->expectContinue && !body_->sawEof();
    // Read the rest of a declared body now, so that a peer that sends its whole request before
    // reading the response does not stall.
    if (drainDue(in)) in.drained = body_->drainBeforeReply();
    plan_ = planHead(in);
    contentLength_ = plan_.contentLength;
    if (!writeHead(plan_, header_, plan_.addDate ? currentHttpDate() : std::string_view(), *out_)) fail();
}

}  // namespace server
