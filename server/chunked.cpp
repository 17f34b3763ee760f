#include "server/chunked.h"

#include "server/bytes.h"

namespace server {
namespace {
// A size line, its line feed included, must stay below this; so must the trailer.
constexpr size_t kLineLimit = 4096;
}  // namespace

bool ChunkedDecoder::sizeLineByte(unsigned char c) {
    const bool space = isSpaceTab(static_cast<char>(c));
    switch (state_) {
        case State::Size: {
            int d = hexDigit(c);
            if (d >= 0) {
                if (digits_ == 16) return false;
                ++digits_;
                size_ = size_ << 4 | static_cast<uint64_t>(d);
                return true;
            }
            if (digits_ == 0) return false;
            afterName_ = false;
            state_ = State::LineSpace;
            return sizeLineByte(c);
        }
        case State::LineSpace:
            // White space may stand before ";" or "=" only, never at the end of the line: a
            // peer in front that ends the size at the space must read the same line as we do.
            if (space) {
                spaceLast_ = true;
                return true;
            }
            if (c == ';') {
                state_ = State::ExtStart;
            } else if (c == '=' && afterName_) {
                state_ = State::ExtValStart;
            } else if (c == '\r' && !spaceLast_) {
                state_ = State::SizeLf;
            } else {
                return false;
            }
            spaceLast_ = false;
            return true;
        case State::ExtStart:
            if (space) return true;
            if (!kTokenByte[c]) return false;
            state_ = State::ExtName;
            return true;
        case State::ExtName:
            if (kTokenByte[c]) return true;
            afterName_ = true;
            state_ = State::LineSpace;
            return sizeLineByte(c);
        case State::ExtValStart:
            if (space) return true;
            if (c == '"') {
                state_ = State::ExtQuoted;
            } else if (kTokenByte[c]) {
                state_ = State::ExtToken;
            } else {
                return false;
            }
            return true;
        case State::ExtToken:
            if (kTokenByte[c]) return true;
            afterName_ = false;
            state_ = State::LineSpace;
            return sizeLineByte(c);
        case State::ExtQuoted:
            if (c == '"') {
                afterName_ = false;
                state_ = State::LineSpace;
            } else if (c == '\\') {
                state_ = State::ExtEscape;
            } else if (isValueControl(c)) {
                return false;
            }
            return true;
        case State::ExtEscape:
            if (isValueControl(c)) return false;
            state_ = State::ExtQuoted;
            return true;
        case State::SizeLf:
            if (c != '\n') return false;
            lineLen_ = 0;
            digits_ = 0;
            state_ = size_ == 0 ? State::TrailerStart : State::Data;
            return true;
        // Not on a size line: feed() hands no byte over in these.
        case State::Data:
        case State::DataCr:
        case State::DataLf:
        case State::TrailerStart:
        case State::TrailerName:
        case State::TrailerValue:
        case State::TrailerLf:
        case State::EndLf:
        case State::Done:
        case State::Error:
            break;
    }
    return false;
}

bool ChunkedDecoder::trailerByte(unsigned char c) {
    const bool space = isSpaceTab(static_cast<char>(c));
    switch (state_) {
        case State::TrailerStart:
            if (c == '\r') {
                state_ = State::EndLf;
            } else if (space) {
                if (firstTrailer_) return false;  // no field to continue
                state_ = State::TrailerValue;
            } else if (kTokenByte[c]) {
                state_ = State::TrailerName;
            } else {
                return false;
            }
            return true;
        case State::TrailerName:
            if (c == ':') {
                state_ = State::TrailerValue;
                return true;
            }
            return kTokenByte[c];
        case State::TrailerValue:
            // A value as in the head: no control byte but tab (a NUL and DEL included).
            if (c == '\r') {
                state_ = State::TrailerLf;
                return true;
            }
            return !isValueControl(c);
        case State::TrailerLf:
            if (c != '\n') return false;
            firstTrailer_ = false;
            state_ = State::TrailerStart;
            return true;
        case State::EndLf:
            if (c != '\n') return false;
            state_ = State::Done;
            return true;
        // Not in the trailer: feed() hands no byte over in these.
        case State::Size:
        case State::LineSpace:
        case State::ExtStart:
        case State::ExtName:
        case State::ExtValStart:
        case State::ExtToken:
        case State::ExtQuoted:
        case State::ExtEscape:
        case State::SizeLf:
        case State::Data:
        case State::DataCr:
        case State::DataLf:
        case State::Done:
        case State::Error:
            break;
    }
    return false;
}

ChunkedDecoder::Status ChunkedDecoder::feed(const char* p, size_t len, size_t maxData, size_t& consumed,
                                            size_t& data) {
    size_t i = 0;
    data = 0;
    // Error is a lasting state: later calls with input consume nothing and fail again.
    auto fail = [&] {
        state_ = State::Error;
        consumed = i;
        return Status::Error;
    };
    while (i < len) {
        unsigned char c = p[i];
        switch (state_) {
            case State::Size:
            case State::LineSpace:
            case State::ExtStart:
            case State::ExtName:
            case State::ExtValStart:
            case State::ExtToken:
            case State::ExtQuoted:
            case State::ExtEscape:
            case State::SizeLf: {
                // A size line: digits, extensions in their exact syntax, CR LF. A bare CR or LF,
                // or any byte outside that syntax, is an error: a peer in front that reads the
                // line differently must not be able to make a request of the body's bytes.
                if (++lineLen_ >= kLineLimit) return fail();
                ++i;
                if (!sizeLineByte(c)) return fail();
                break;
            }
            case State::Data: {
                // Reached only when maxData is 0, since the test after the take returns as soon as
                // the limit is met. The size line before the data has been consumed by then.
                if (data >= maxData) {
                    consumed = i;
                    return Status::NeedMore;
                }
                size_t take = len - i;
                // The cast loses nothing, because size_ is smaller than a size_t value here.
                if (take > size_) take = static_cast<size_t>(size_);
                if (take > maxData - data) take = maxData - data;
                i += take;
                data += take;
                size_ -= take;
                // Set before the limit test so that the next call resumes correctly. With 5 bytes
                // left and maxData 3, size_ becomes 2 and the state stays Data; with maxData 5,
                // the next call starts at the chunk's CR.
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
            case State::TrailerName:
            case State::TrailerValue:
            case State::TrailerLf:
            case State::EndLf: {
                // Field lines ending in CR LF, then an empty line, within the line limit.
                if (++trailerLen_ > kLineLimit) return fail();
                ++i;
                if (!trailerByte(c)) return fail();
                // Returns at once, so that bytes after the body, such as the next request, are not
                // consumed.
                if (state_ == State::Done) {
                    consumed = i;
                    return Status::Done;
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
    // Met only when a finished decoder is given no input, as the loop itself returns on Done.
    if (state_ == State::Done) return Status::Done;
    return Status::NeedMore;
}

}  // namespace server
