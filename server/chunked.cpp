#include "server/chunked.h"

#include "server/bytes.h"

namespace server {
namespace {
// A size line, its line feed included, must stay below this; so must the trailer.
constexpr size_t kLineLimit = 4096;

int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

ChunkedDecoder::Status ChunkedDecoder::feed(const char* p, size_t len, size_t maxData, size_t& consumed,
                                            size_t& data) {
    size_t i = 0;
    data = 0;
    auto fail = [&] {
        state_ = State::Error;
        consumed = i;
        return Status::Error;
    };
    while (i < len) {
        unsigned char c = p[i];
        switch (state_) {
            case State::Size:
            case State::SizeTrail:
            case State::Ext: {
                if (++lineLen_ >= kLineLimit) return fail();
                ++i;
                if (c == '\n') {
                    if (digits_ == 0) return fail();
                    lineLen_ = 0;
                    digits_ = 0;
                    if (size_ == 0) {
                        state_ = State::TrailerStart;
                    } else {
                        state_ = State::Data;
                    }
                    break;
                }
                if (state_ == State::Size) {
                    int d = hexDigit(c);
                    if (d >= 0) {
                        if (digits_ == 16) return fail();
                        ++digits_;
                        size_ = size_ << 4 | static_cast<uint64_t>(d);
                    } else if (c == ';') {
                        state_ = State::Ext;
                    } else if (c == ' ' || c == '\t' || c == '\r') {
                        state_ = State::SizeTrail;
                    } else {
                        return fail();
                    }
                } else if (state_ == State::SizeTrail) {
                    // Only trailing white space may follow the digits when no extension comes.
                    if (c != ' ' && c != '\t' && c != '\r') return fail();
                }
                break;
            }
            case State::Data: {
                if (data >= maxData) {
                    consumed = i;
                    return Status::NeedMore;
                }
                size_t take = len - i;
                if (take > size_) take = static_cast<size_t>(size_);
                if (take > maxData - data) take = maxData - data;
                i += take;
                data += take;
                size_ -= take;
                if (size_ == 0) state_ = State::DataCr;
                if (data == maxData) {  // stop right at the limit, however the input is split
                    consumed = i;
                    return Status::NeedMore;
                }
                break;
            }
            case State::DataCr:
                if (c != '\r') return fail();
                ++i;
                state_ = State::DataLf;
                break;
            case State::DataLf:
                if (c != '\n') return fail();
                ++i;
                state_ = State::Size;
                break;
            case State::TrailerStart:
            case State::Trailer: {
                // The trailer must end with an empty line within the line limit.
                if (++trailerLen_ > kLineLimit) return fail();
                ++i;
                last4_ = last4_ << 8 | c;
                bool pendingCr = lineLen_ > 0 && lastWasCr_;
                lastWasCr_ = c == '\r';
                if (c == '\n') {
                    size_t content = lineLen_ - (pendingCr ? 1 : 0);
                    if (content == 0) {
                        // An empty line: the end, when it is CR LF after CR LF (or comes first).
                        if (pendingCr && (trailerLen_ == 2 || (last4_ >> 16) == 0x0d0a)) {
                            state_ = State::Done;
                            consumed = i;
                            return Status::Done;
                        }
                        return fail();
                    }
                    if (!sawColon_) return fail();
                    state_ = State::Trailer;
                    inName_ = true;
                    sawColon_ = false;
                    lineLen_ = 0;
                    break;
                }
                if (pendingCr && inName_) return fail();  // a CR inside a field name
                ++lineLen_;
                if (!inName_) break;
                if (lineLen_ == 1 && (c == ' ' || c == '\t')) {
                    if (state_ == State::TrailerStart) return fail();  // no field to continue
                    inName_ = false;
                    sawColon_ = true;
                } else if (c == ':') {
                    inName_ = false;
                    sawColon_ = true;
                } else if (c != '\r' && c != ' ' && !kTokenByte[c]) {
                    return fail();
                }
                break;
            }
            case State::Done:
                consumed = i;
                return Status::Done;
            case State::Error:
                consumed = i;
                return Status::Error;
        }
    }
    consumed = i;
    if (state_ == State::Done) return Status::Done;
    return Status::NeedMore;
}

}  // namespace server
