#include "server/response.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "server/clock.h"

namespace server {

namespace {

// The size line of a chunk of `n` bytes: lowercase hexadecimal, CR LF.
std::string_view chunkSizeLine(size_t n, char (&buf)[20]) {
    auto r = std::to_chars(buf, buf + 16, n, 16);
    *r.ptr++ = '\r';
    *r.ptr++ = '\n';
    return {buf, static_cast<size_t>(r.ptr - buf)};
}

}  // namespace

void Response::reset(const Request& req, WriteBuffer& out, RequestBody& body) {
    req_ = &req;
    out_ = &out;
    body_ = &body;
    header_.clear();
    status_ = 0;
    wroteStatus_ = headWritten_ = handlerDone_ = failed_ = plainCopy_ = probed_ = broken_ = false;
    stage_ = Stage::None;
    pending_ = gathering_ = 0;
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

bool Response::admit(size_t n, bool& ok) {
    startBody();
    plainCopy_ = bodyCopyAllowed();
    ok = !failed_;
    if (n == 0) return false;
    ok = false;
    if (!bodyAllowedForStatus(status_)) return false;
    written_ += static_cast<int64_t>(n);
    if (contentLength_ != -1 && written_ > contentLength_) return false;
    return !failed_;
}

bool Response::writeSlow(std::string_view p) {
    if (stage_ != Stage::None) return writeStaged(p);  // a piece of an announced write
    bool ok = false;
    if (!admit(p.size(), ok)) return ok;
    stage_ = Stage::Buffer;
    pending_ = p.size();
    return writeStaged(p);
}

bool Response::beginWrite(size_t total) {
    if (stage_ != Stage::None) {
        breakWrite();
        return false;
    }
    bool ok = false;
    if (!admit(total, ok)) return ok;
    stage_ = Stage::Buffer;
    pending_ = total;
    plainCopy_ = false;  // every piece comes through writeStaged
    return true;
}

bool Response::endWrite() {
    if (stage_ != Stage::None) breakWrite();
    plainCopy_ = bodyCopyAllowed();
    return !failed_;
}

void Response::breakWrite() {
    broken_ = true;
    stage_ = Stage::None;
    pending_ = 0;
    fail();
}

// Body buffering: a write that fits the free space is only copied; otherwise the buffer, unless
// it is empty, is topped up and passed on, and the rest is treated the same way; a rest that does
// not fit the empty buffer passes on whole. The pieces of the write may come in any sizes: each
// takes the write on from where the one before left it.
bool Response::writeStaged(std::string_view p) {
    if (p.size() > pending_) {
        breakWrite();
        return false;
    }
    if (failed_) {
        stage_ = Stage::None;
        pending_ = 0;
        return false;
    }
    while (!p.empty()) {
        if (stage_ == Stage::Pass) return sendPassing(p);
        if (stage_ == Stage::Gather) {
            const size_t need = std::min<size_t>(kSniffLength, gathering_);
            const size_t n = std::min(p.size(), need - bodyN_);
            std::memcpy(body_buf_ + bodyN_, p.data(), n);
            bodyN_ += n;
            pending_ -= n;
            p.remove_prefix(n);
            if (bodyN_ < need) return true;
            composeHead({body_buf_, bodyN_});
            const std::string_view first(body_buf_, bodyN_);
            bodyN_ = 0;
            pending_ += first.size();  // startPass announces the whole piece
            if (!startPass()) return false;
            if (!sendPassing(first)) return false;
            continue;
        }
        const size_t room = kBodyBuffer - bodyN_;
        if (pending_ <= room) {  // the rest fits: only copied
            std::memcpy(body_buf_ + bodyN_, p.data(), p.size());
            bodyN_ += p.size();
            pending_ -= p.size();
            break;
        }
        if (bodyN_ != 0) {  // topped up and passed on
            const size_t n = std::min(p.size(), room);
            std::memcpy(body_buf_ + bodyN_, p.data(), n);
            bodyN_ += n;
            pending_ -= n;
            p.remove_prefix(n);
            if (bodyN_ < kBodyBuffer) return true;
            const bool ok = passOn({body_buf_, kBodyBuffer});
            bodyN_ = 0;
            if (!ok) {
                stage_ = Stage::None;
                pending_ = 0;
                return false;
            }
            continue;
        }
        // The rest passes on whole: the head, if still due, is composed from its first bytes.
        if (!headWritten_) {
            const size_t need = std::min<size_t>(kSniffLength, pending_);
            if (p.size() < need) {
                stage_ = Stage::Gather;
                gathering_ = pending_;
                continue;
            }
            composeHead(p.substr(0, need));
        }
        if (!startPass()) return false;
    }
    if (pending_ == 0 && stage_ == Stage::Buffer) stage_ = Stage::None;
    return true;
}

bool Response::startPass() {
    stage_ = Stage::Pass;
    if (!failed_ && plan_.chunked && !req_->isHead()) {
        char sizeLine[20];
        if (!out_->write(chunkSizeLine(pending_, sizeLine))) fail();
    }
    if (!failed_) return true;
    stage_ = Stage::None;
    pending_ = 0;
    return false;
}

bool Response::sendPassing(std::string_view p) {
    pending_ -= p.size();
    bool ok = true;
    if (!req_->isHead()) {  // body bytes are counted and dropped
        ok = out_->write(p);
        if (ok && pending_ == 0 && plan_.chunked) ok = out_->write("\r\n");
    }
    if (pending_ == 0 || !ok) {
        stage_ = Stage::None;
        pending_ = 0;
    }
    if (!ok) fail();
    return ok;
}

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
    if (body_->owesContinue()) {
        body_->markContinueSent();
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
    if (stage_ != Stage::None) breakWrite();  // the handler left an announced write unfinished
    handlerDone_ = true;
    if (!wroteStatus_) writeHeader(200);
    std::string_view rest(body_buf_, failed_ ? 0 : bodyN_);
    bodyN_ = 0;
    if (!headWritten_) composeHead(rest);
    if (broken_) {
        // What passed on is sent, cut off where the write broke; the connection closes.
        if (plan_.closing == Closing::No) plan_.closing = Closing::Close;
        out_->flush();
        return;
    }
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
    in.awaitingContinue = body_->expectsContinue() && !body_->sawEof();
    // Read the rest of a declared body now, so that a peer that sends its whole request before
    // reading the response does not stall.
    if (drainDue(in)) in.drained = body_->drainBeforeReply();
    plan_ = planHead(in);
    contentLength_ = plan_.contentLength;
    if (!writeHead(plan_, header_, plan_.addDate ? currentHttpDate() : std::string_view(), *out_)) fail();
}

}  // namespace server
