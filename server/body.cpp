/*
 * Reads a request's body off the connection and drops it, counting down a declared length or
 * following the chunked decoder. reset() must come first, as it sets the buffer and transport the
 * reads use. close() and drainBeforeReply() both read through discard(), which records the body's
 * end or a failure in flags that later calls answer from.
 */
#include "server/body.h"

namespace server {

void RequestBody::reset(const Request& r, ReadBuffer& rb, Transport& t) {
    rb_ = &rb;
    base_ = rb.start();
    t_ = &t;
    framing_ = r.framing;
    // Stays 0 for chunked coding, whose end only the decoder reports.
    remaining_ = framing_ == Framing::Length ? static_cast<uint64_t>(r.contentLength) : 0;
    sawEof_ = framing_ == Framing::None;
    closed_ = earlyClose_ = failed_ = false;
    chunked_ = ChunkedDecoder{};
    const bool owed = r.expectation == Expectation::Continue && r.atLeast11() && r.declaresBody();
    continue_ = owed ? Continue::Owed : Continue::None;
}

RequestBody::Read RequestBody::discard(uint64_t limit, uint64_t& got) {
    got = 0;
    if (closed_) return Read::AfterClose;
    if (failed_) return Read::Error;
    if (sawEof_) return Read::Eof;
    ReadBuffer& rb = *rb_;
    while (got < limit) {
        if (rb.unread() == 0) {
            rb.restartAt(base_);  // reuse the space after the head
            ssize_t n = rb.readMore(*t_, ReadBuffer::kWindow);
            // The peer closing here is an error too, because the body's end has not been seen.
            if (n <= 0) {
                failed_ = true;
                return Read::Error;
            }
        }
        size_t avail = rb.unread();
        if (framing_ == Framing::Length) {
            // The smallest of three bounds wins: with 500 bytes buffered, 300 remaining and 200
            // left of the limit, 200 are taken. Bytes past the body stay in the buffer.
            uint64_t take = avail;
            if (take > remaining_) take = remaining_;
            if (take > limit - got) take = limit - got;
            rb.consume(take);
            remaining_ -= take;
            got += take;
            if (remaining_ == 0) sawEof_ = true;
        } else {
            size_t consumed = 0, data = 0;
            auto st = chunked_.feed(rb.data() + rb.start(), avail, static_cast<size_t>(limit - got), consumed,
                                    data);
            // consumed includes the chunk framing, while got counts data alone.
            rb.consume(consumed);
            got += data;
            if (st == ChunkedDecoder::Status::Error) {
                failed_ = true;
                return Read::Error;
            }
            if (st == ChunkedDecoder::Status::Done) sawEof_ = true;
        }
        // Tested before the end, so a body ending exactly at the limit gives Limit now and Eof on
        // the next call.
        if (got == limit) return Read::Limit;
        if (sawEof_) return Read::Eof;
    }
    return Read::Limit;
}

bool RequestBody::close() {
    if (closed_) return true;
    bool ok = true;
    if (sawEof_) {
        // nothing left
    } else if (framing_ == Framing::Length && remaining_ > kDrainLimit) {
        earlyClose_ = true;
    } else {
        uint64_t got = 0;
        Read r = discard(kDrainLimit, got);
        if (got == kDrainLimit) earlyClose_ = true;
        ok = r != Read::Error;
    }
    closed_ = true;
    return ok;
}

Drained RequestBody::drainBeforeReply() {
    bool read = false;
    if (expectsContinue()) {
        read = continue_ == Continue::Sent;
    } else if (closed_) {
        return sawEof_ ? Drained::Whole : Drained::Failed;
    } else if (unreadDeclared() >= static_cast<int64_t>(kDrainLimit)) {
        return Drained::TooLarge;
    } else {
        read = true;
    }
    if (!read) return Drained::Whole;
    uint64_t got = 0;
    // The extra byte tells a chunked body of exactly 262144 data bytes, which reaches Eof, from a
    // longer one, which hits Limit.
    switch (discard(kDrainLimit + 1, got)) {
        case Read::Limit:
            return Drained::TooLarge;
        case Read::AfterClose:
            return Drained::Whole;
        case Read::Eof:
            return close() ? Drained::Whole : Drained::Failed;
        case Read::Error:
            return Drained::Failed;
    }
    return Drained::Failed;
}

}  // namespace server
