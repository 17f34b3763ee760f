#include "server/head.h"

#include <algorithm>
#include <cstring>

#include "server/bytes.h"

namespace server {
namespace {

// The byte that the escape "%XX" at s[i] stands for, or -1 when s[i] does not begin one.
int escapedByte(std::string_view s, size_t i) {
    if (s[i] != '%' || i + 2 >= s.size()) return -1;
    int hi = hexDigit(s[i + 1]), lo = hexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return -1;
    return hi * 16 + lo;
}

bool validVersion(std::string_view v, uint8_t& major, uint8_t& minor) {
    if (v == "HTTP/1.1") {
        major = 1, minor = 1;
        return true;
    }
    if (v == "HTTP/1.0") {
        major = 1, minor = 0;
        return true;
    }
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
    major = static_cast<uint8_t>(v[5] - '0');
    minor = static_cast<uint8_t>(v[7] - '0');
    return true;
}

// Bytes a host in an absolute target may hold unescaped (bytes 80-FF are allowed too).
constexpr auto kUrlHostByte = detail::makeTable([](unsigned char c) {
    return c >= 0x80 || detail::isAlnum(c) || detail::inSet(c, "!$&'()*+,;=:[]<>\"-_.~");
});
constexpr auto kUserinfoByte = detail::makeTable(
    [](unsigned char c) { return detail::isAlnum(c) || detail::inSet(c, "-._:~!$&'()*+,;=%@"); });

bool validOptionalPort(std::string_view p) {
    if (p.empty()) return true;
    if (p[0] != ':') return false;
    return std::ranges::all_of(p.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// Checks the host of an authority: brackets, port, escapes and the allowed bytes.
bool validUrlHost(std::string_view h) {
    if (!h.empty() && h[0] == '[') {
        size_t close = h.rfind(']');
        if (close == std::string_view::npos || !validOptionalPort(h.substr(close + 1))) return false;
    } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(h.substr(colon))) return false;
    }
    for (size_t i = 0; i < h.size(); ++i) {
        unsigned char c = h[i];
        if (c == '%') {
            // Only bytes 80-FF may be escaped in a host, and the percent sign itself.
            int b = escapedByte(h, i);
            if (b < 0 || (b < 0x80 && b != '%')) return false;
            i += 2;
        } else if (!kUrlHostByte[c]) {
            return false;
        }
    }
    return true;
}

bool validAuthority(std::string_view a) {
    size_t at = a.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = a.substr(0, at);
        for (unsigned char c : user)
            if (!kUserinfoByte[c]) return false;
        for (size_t i = 0; i < user.size(); ++i)
            if (user[i] == '%') {
                if (escapedByte(user, i) < 0) return false;
                i += 2;
            }
        a.remove_prefix(at + 1);
    }
    return validUrlHost(a);
}

FieldKind kindOf(std::string_view name) {
    switch (name.size()) {
        case 4:
            if (equalFold(name, "host")) return FieldKind::Host;
            break;
        case 6:
            if (equalFold(name, "expect")) return FieldKind::Expect;
            break;
        case 10:
            if (equalFold(name, "connection")) return FieldKind::Connection;
            break;
        case 14:
            if (equalFold(name, "content-length")) return FieldKind::ContentLength;
            break;
        case 17:
            if (equalFold(name, "transfer-encoding")) return FieldKind::TransferEncoding;
            break;
    }
    return FieldKind::Other;
}

bool parseLength(std::string_view s, int64_t& out) {
    if (s.empty()) return false;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        // Leading zeros may make the text long; the number itself must stay below 2^63.
        auto d = static_cast<uint64_t>(c - '0');
        if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) return false;
        n = n * 10 + d;
    }
    out = static_cast<int64_t>(n);
    return true;
}

}  // namespace

long percentDecode(const char* s, size_t len, char* out) {
    size_t w = 0;
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        if (c == '%') {
            int b = escapedByte({s, len}, i);
            if (b < 0) return -1;
            c = static_cast<char>(b);
            i += 2;
        }
        out[w++] = c;
    }
    return static_cast<long>(w);
}

void HeadParser::reset() {
    phase_ = Phase::RequestLine;
    pos_ = scan_ = headLen_ = fieldsStart_ = 0;
    method_ = target_ = path_ = query_ = host_ = hostSpan_ = Span{};
    major_ = minor_ = 0;
    connectAuthority_ = false;
    raw_.clear();
}

HeadResult HeadParser::parse(char* buf, size_t len, bool eof) {
    auto needMore = [&] {
        if (!eof) return HeadResult::Partial;
        return (phase_ == Phase::RequestLine && len == 0) ? HeadResult::Silent : HeadResult::BadRequest;
    };
    if (phase_ == Phase::RequestLine) {
        const void* lf = len > scan_ ? std::memchr(buf + scan_, '\n', len - scan_) : nullptr;
        if (!lf) {
            scan_ = static_cast<uint32_t>(len);
            return needMore();
        }
        size_t lfAt = static_cast<const char*>(lf) - buf;
        if (Step r = requestLine(buf, lfAt)) return *r;
        pos_ = scan_ = fieldsStart_ = static_cast<uint32_t>(lfAt + 1);
        phase_ = Phase::Fields;
    }
    while (phase_ == Phase::Fields) {
        // Find the end of the field's first line.
        size_t from = scan_ > pos_ ? scan_ : pos_;
        const void* lf = len > from ? std::memchr(buf + from, '\n', len - from) : nullptr;
        if (!lf) {
            scan_ = static_cast<uint32_t>(len);
            return needMore();
        }
        size_t lf1 = static_cast<const char*>(lf) - buf;
        size_t end1 = (lf1 > pos_ && buf[lf1 - 1] == '\r') ? lf1 - 1 : lf1;
        if (end1 == pos_) {  // the empty line ends the head
            headLen_ = static_cast<uint32_t>(lf1 + 1);
            phase_ = Phase::Done;
            return finish(buf);
        }
        if (pos_ == fieldsStart_ && (buf[pos_] == ' ' || buf[pos_] == '\t')) {
            // A continuation line directly after the request line.
            return HeadResult::BadRequest;
        }
        size_t lastLf = 0;
        if (!fieldEnd(buf, len, eof, lf1, lastLf)) {
            scan_ = static_cast<uint32_t>(lf1);  // the first line is known; rescan the rest
            if (eof) return HeadResult::BadRequest;
            return HeadResult::Partial;
        }
        if (Step r = fieldLine(buf, end1, lf1, lastLf)) return *r;
        pos_ = scan_ = static_cast<uint32_t>(lastLf + 1);
    }
    return HeadResult::Complete;
}

// Finds the last line of the field whose first line ends at buf[lf1] (the byte after each line
// tells whether a continuation line follows); false when more bytes are needed to know.
inline bool HeadParser::fieldEnd(const char* buf, size_t len, bool eof, size_t lf1, size_t& lastLf) {
    size_t next = lf1 + 1;
    lastLf = lf1;
    while (true) {
        if (next >= len) return eof;
        if (buf[next] != ' ' && buf[next] != '\t') return true;
        const void* l = std::memchr(buf + next, '\n', len - next);
        if (!l) return false;
        lastLf = static_cast<const char*>(l) - buf;
        next = lastLf + 1;
    }
}

// One field from pos_ to buf[lastLf]: the name checked, the value trimmed and its continuation
// lines joined in place. Goes on when the field is taken (or ignored, for an empty name).
inline HeadParser::Step HeadParser::fieldLine(char* buf, size_t end1, size_t lf1, size_t lastLf) {
    // The first line must hold a colon; the name is what comes before it.
    const char* colon = static_cast<const char*>(std::memchr(buf + pos_, ':', end1 - pos_));
    if (!colon) return HeadResult::BadRequest;
    size_t nameEnd = colon - buf;
    bool hasSpace = false;
    for (size_t i = pos_; i < nameEnd; ++i) {
        unsigned char c = buf[i];
        if (c == ' ') {
            hasSpace = true;
        } else if (!kTokenByte[c]) {
            return HeadResult::BadRequest;
        }
    }
    // The value: the first line trimmed, then each continuation line trimmed, joined by one
    // space. Joining happens in place; the result is never longer than the lines it joins.
    // The trims work on offsets rather than views: this loop runs for every field.
    size_t vStart = nameEnd + 1;
    size_t vEnd = end1;
    while (vEnd > vStart && isSpaceTab(buf[vEnd - 1])) --vEnd;
    while (vStart < vEnd && isSpaceTab(buf[vStart])) ++vStart;
    size_t w = vEnd;
    size_t lineStart = lf1 + 1;
    while (lineStart <= lastLf) {
        size_t l = static_cast<const char*>(std::memchr(buf + lineStart, '\n', lastLf + 1 - lineStart)) - buf;
        size_t s = lineStart, e = (l > lineStart && buf[l - 1] == '\r') ? l - 1 : l;
        while (s < e && isSpaceTab(buf[s])) ++s;
        while (e > s && isSpaceTab(buf[e - 1])) --e;
        buf[w++] = ' ';
        std::memmove(buf + w, buf + s, e - s);
        w += e - s;
        lineStart = l + 1;
    }
    if (nameEnd > pos_) {
        Span name{pos_, static_cast<uint32_t>(nameEnd - pos_)};
        FieldKind kind = hasSpace ? FieldKind::Other : kindOf(view(buf, name));
        // Or-ed over the whole value rather than stopping at the first, so that the loop runs
        // over many bytes at a time.
        unsigned bad = 0;
        for (size_t k = vStart; k < w; ++k) bad |= valueControlBit(buf[k]);
        bool badValue = bad != 0;
        raw_.push_back(RawField{name, Span{static_cast<uint32_t>(vStart), static_cast<uint32_t>(w - vStart)},
                                kind, hasSpace, false, badValue});
    }
    return kGoOn;
}

HeadParser::Step HeadParser::requestLine(char* buf, size_t lfAt) {
    size_t end = (lfAt > 0 && buf[lfAt - 1] == '\r') ? lfAt - 1 : lfAt;
    std::string_view line(buf, end);
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return HeadResult::BadRequest;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return HeadResult::BadRequest;
    method_ = {0, static_cast<uint32_t>(sp1)};
    target_ = {static_cast<uint32_t>(sp1 + 1), static_cast<uint32_t>(sp2 - sp1 - 1)};
    std::string_view proto = line.substr(sp2 + 1);
    if (sp1 == 0 || !allTokenBytes(line.substr(0, sp1))) return HeadResult::BadRequest;
    if (!validVersion(proto, major_, minor_)) return HeadResult::BadRequest;
    if (!target(buf, target_)) return HeadResult::BadRequest;
    return kGoOn;
}

// Splits and checks the target; decodes the path in place.
bool HeadParser::target(char* buf, Span t) {
    std::string_view raw(buf + t.off, t.len);
    for (unsigned char c : raw)
        if (kControlByte[c]) return false;
    bool connect = view(buf, method_) == "CONNECT";
    connectAuthority_ = connect && (raw.empty() || raw[0] != '/');
    if (raw.empty() && !connectAuthority_) return false;
    path_ = query_ = host_ = Span{};
    if (raw == "*") {
        path_ = t;
        return true;
    }
    uint32_t restOff = t.off;
    std::string_view rest = raw;
    bool scheme = false;
    if (connectAuthority_) {
        scheme = true;  // read as if "http://" came first
    } else {
        for (size_t i = 0; i < raw.size(); ++i) {
            unsigned char c = raw[i];
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
            if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
                if (i == 0) break;
                continue;
            }
            if (c == ':') {
                if (i == 0) return false;
                scheme = true;
                rest = raw.substr(i + 1);
                restOff = static_cast<uint32_t>(t.off + i + 1);
            }
            break;
        }
    }
    // The query: a lone "?" at the end is an empty query; otherwise cut at the first "?".
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        query_ = {static_cast<uint32_t>(restOff + q + 1), static_cast<uint32_t>(rest.size() - q - 1)};
        rest = rest.substr(0, q);
    }
    if (connectAuthority_) {
        size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        if (!validAuthority(authority)) return false;
        host_ = {restOff, static_cast<uint32_t>(authority.size())};
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        restOff += static_cast<uint32_t>(authority.size());
    } else if (rest.empty() || rest[0] != '/') {
        return scheme;  // with a scheme, an opaque target: no path
    } else if (scheme && rest.substr(0, 2) == "//") {
        std::string_view a = rest.substr(2);
        size_t slash = a.find('/');
        std::string_view authority = a.substr(0, slash);
        if (!validAuthority(authority)) return false;
        host_ = {restOff + 2, static_cast<uint32_t>(authority.size())};
        rest = slash == std::string_view::npos ? std::string_view() : a.substr(slash);
        restOff += static_cast<uint32_t>(2 + authority.size());
    }
    long n = percentDecode(buf + restOff, rest.size(), buf + restOff);
    if (n < 0) return false;
    path_ = {restOff, static_cast<uint32_t>(n)};
    return true;
}

// The checks and facts of a complete head, in the order the rules give: several Host fields, body
// framing, the version, then the Host field, the field names and the field values.
HeadResult HeadParser::finish(const char* buf) {
    facts_ = Facts{};
    const std::string_view method = view(buf, method_);
    const bool atLeast11 = versionAtLeast11(major_, minor_);
    const Index at = indexFields();

    // Host: one field at most; an absolute target's host wins.
    if (at.hosts > 1) return HeadResult::BadRequest;
    hostSpan_ = host_;
    if (hostSpan_.len == 0 && at.host) hostSpan_ = at.host->value;

    bool ambiguous = false;
    if (Step r = framing(buf, at, atLeast11, ambiguous)) return *r;

    size_t kept = 0;
    for (const RawField& f : raw_)
        if (!f.dropped) ++kept;
    const bool priStar = method == "PRI" && view(buf, target_) == "*";
    if (priStar && major_ == 2 && minor_ == 0 && kept == 0) {
        facts_.intent = ConnectionIntent::Preface;  // no body follows
    } else {
        facts_.intent = intentOf(buf, at, atLeast11, ambiguous);
    }
    const bool preface = facts_.intent == ConnectionIntent::Preface;

    // Version.
    if (!(major_ == 1 || (major_ == 2 && minor_ == 0 && priStar))) return HeadResult::VersionNotSupported;

    // Host presence and form, then every name, then every value.
    if (atLeast11 && at.hosts == 0 && !preface && method != "CONNECT") return HeadResult::MissingHost;
    if (at.host) {
        for (unsigned char c : view(buf, at.host->value))
            if (!kHostByte[c]) return HeadResult::MalformedHost;
    }
    for (const RawField& f : raw_)
        if (!f.dropped && f.hasSpace) return HeadResult::InvalidHeaderName;
    for (const RawField& f : raw_)
        if (!f.dropped && f.badValue) return HeadResult::InvalidHeaderValue;

    if (at.firstExpect) {
        std::string_view expect = view(buf, at.firstExpect->value);
        if (hasToken(expect, "100-continue")) {
            facts_.expectation = Expectation::Continue;
        } else if (!expect.empty()) {
            facts_.expectation = Expectation::Other;
        }
    }
    return HeadResult::Complete;
}

inline HeadParser::Index HeadParser::indexFields() const {
    Index at;
    for (const RawField& f : raw_) {
        switch (f.kind) {
            case FieldKind::Host:
                ++at.hosts;
                at.host = &f;
                break;
            case FieldKind::Connection:
                if (!at.firstConnection) at.firstConnection = &f;
                break;
            case FieldKind::Expect:
                if (!at.firstExpect) at.firstExpect = &f;
                break;
            case FieldKind::TransferEncoding:
                if (!at.transferEncoding) at.transferEncoding = &f;
                ++at.transferEncodings;
                break;
            case FieldKind::Other:
            case FieldKind::ContentLength:
                break;
        }
    }
    return at;
}

// Body framing: chunked coding (HTTP/1.1 and later), else the one Content-Length value. Marks
// the fields it consumes as dropped; `ambiguous` when the body could be read two ways. Goes on
// when the framing is good.
inline HeadParser::Step HeadParser::framing(const char* buf, const Index& at, bool atLeast11,
                                            bool& ambiguous) {
    if (at.transferEncoding) {
        for (RawField& f : raw_)
            if (f.kind == FieldKind::TransferEncoding) f.dropped = true;
        if (atLeast11) {
            if (at.transferEncodings != 1 || !equalFold(view(buf, at.transferEncoding->value), "chunked"))
                return HeadResult::UnsupportedTransferEncoding;
            facts_.framing = Framing::Chunked;
            facts_.contentLength = -1;
            // Framed two ways: a peer in front may have read the length instead, so nothing
            // after this body may be read as a request.
            for (RawField& f : raw_)
                if (f.kind == FieldKind::ContentLength) ambiguous = f.dropped = true;
            return kGoOn;
        }
        // HTTP/1.0 reads the length (if any) and ignores the coding; the same reason holds.
        ambiguous = true;
    }
    RawField* first = nullptr;
    for (RawField& f : raw_) {
        if (f.kind != FieldKind::ContentLength) continue;
        if (!first) {
            first = &f;
            continue;
        }
        if (trimWhiteSpace(view(buf, f.value)) != trimWhiteSpace(view(buf, first->value)))
            return HeadResult::BadRequest;
        f.dropped = true;
    }
    if (first && !parseLength(trimWhiteSpace(view(buf, first->value)), facts_.contentLength))
        return HeadResult::BadRequest;
    if (facts_.contentLength > 0) facts_.framing = Framing::Length;
    return kGoOn;
}

// Connection intent: keep-alive for HTTP/1.0 from the first Connection field only; close, for
// every version, from all of them. Ambiguous framing always closes (as does the preface, which
// finish() tells apart before asking).
inline ConnectionIntent HeadParser::intentOf(const char* buf, const Index& at, bool atLeast11,
                                             bool ambiguous) const {
    if (ambiguous) return ConnectionIntent::AmbiguousFraming;
    std::string_view first = at.firstConnection ? view(buf, at.firstConnection->value) : std::string_view();
    if (!atLeast11 && hasToken(first, "keep-alive")) return ConnectionIntent::KeepAlive10;
    bool close = hasToken(first, "close");
    for (const RawField& f : raw_)
        if (!close && f.kind == FieldKind::Connection) close = listHasToken(view(buf, f.value), "close");
    if (close) return ConnectionIntent::CloseAsked;
    return atLeast11 ? ConnectionIntent::Keep : ConnectionIntent::Close10;
}

void HeadParser::shrink() {
    constexpr size_t kKeep = 256;
    if (raw_.capacity() > kKeep) raw_.release();
    if (fields_.capacity() > kKeep) fields_.release();
}

void HeadParser::request(const char* buf, Request& out) {
    // Views into the buffer given here: the one the head was parsed in may have moved since.
    out = Request{};
    out.method = view(buf, method_);
    out.target = view(buf, target_);
    out.path = view(buf, path_);
    out.rawQuery = view(buf, query_);
    out.host = view(buf, hostSpan_);
    out.major = major_;
    out.minor = minor_;
    out.intent = facts_.intent;
    out.framing = facts_.framing;
    out.contentLength = facts_.contentLength;
    out.connectAuthority = connectAuthority_;
    out.expectation = facts_.expectation;
    fields_.clear();
    for (const RawField& f : raw_)
        if (!f.dropped && f.kind != FieldKind::Host)
            fields_.push_back(Field{view(buf, f.name), view(buf, f.value)});
    out.fields = fields_.data();
    out.fieldCount = static_cast<uint32_t>(fields_.size());
}

}  // namespace server
