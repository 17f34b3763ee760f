#pragma once
// The request head reader: a pure, restartable parser over the bytes read so far.
//
// The connection reads into one buffer and calls parse() again after every read with the whole
// head so far (from offset 0). The parser keeps its position between calls, so every byte is
// looked at about once. It may rewrite bytes it has already passed (continuation lines are joined
// and the path is percent-decoded in place), so the caller must keep those bytes as they are
// and only append. Results are offsets; request() turns them into views of the buffer, valid
// while the buffer neither moves nor changes. Not thread-safe; one parser per connection.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/inline_vector.h"

namespace server {

/// Outcome of one parse() call. Errors are final: the connection answers and closes.
enum class HeadResult : uint8_t {
    Partial,                      ///< more bytes are needed
    Complete,                     ///< the head ends at headLength()
    Silent,                       ///< the peer left before sending a byte: close without a reply
    BadRequest,                   ///< malformed head: plain 400 reply
    UnsupportedTransferEncoding,  ///< 501
    VersionNotSupported,          ///< 505 unsupported protocol version
    MissingHost,                  ///< 400 missing required Host header
    MalformedHost,                ///< 400 malformed Host header
    InvalidHeaderName,            ///< 400 invalid header name
    InvalidHeaderValue,           ///< 400 invalid header value
};

/// Whether `r` comes from reading the head (request line to body framing) rather than from the
/// checks made on a complete head. Only such errors turn into "too large" once the head budget
/// is spent.
constexpr bool isReadingError(HeadResult r) {
    return r == HeadResult::BadRequest || r == HeadResult::UnsupportedTransferEncoding;
}

/// HTTP/1.1 or a later version: the version from which Host is required and connections are
/// kept by default.
constexpr bool versionAtLeast11(uint8_t major, uint8_t minor) {
    return major > 1 || (major == 1 && minor >= 1);
}

enum class FieldKind : uint8_t { Other, Host, Connection, ContentLength, TransferEncoding, Expect };

/// What a request says about its connection after the reply: the one reason that decides it.
enum class ConnectionIntent : uint8_t {
    Keep,              ///< HTTP/1.1 or later, nothing asks to close
    KeepAlive10,       ///< HTTP/1.0 whose first Connection value holds keep-alive
    Close10,           ///< HTTP/1.0 without keep-alive: closes by default
    CloseAsked,        ///< a Connection value holds close
    AmbiguousFraming,  ///< Transfer-Encoding with Content-Length, or on HTTP/1.0: nothing after
                       ///< the body may be read as a request
    Preface,           ///< the HTTP/2 connection preface with no fields
};

/// Whether the request asks for its connection to close after the reply. (For HTTP/1.0 without
/// keep-alive the reply decides as well: a body of unknown length closes it anyway.)
constexpr bool closesAfterReply(ConnectionIntent i) {
    return i != ConnectionIntent::Keep && i != ConnectionIntent::KeepAlive10;
}

/// What the first Expect field asks for.
enum class Expectation : uint8_t {
    None,      ///< no Expect field, or an empty value
    Continue,  ///< the value holds 100-continue
    Other,     ///< a non-empty value without 100-continue: answered 417
};

/// How the request's body is framed.
enum class Framing : uint8_t {
    None,     ///< no body: no framing field, a zero length, or the HTTP/2 preface
    Length,   ///< a Content-Length above zero
    Chunked,  ///< chunked transfer coding
};

/// A header field as received: views into the read buffer.
struct Field {
    std::string_view name;
    std::string_view value;
};

/// What the connection and the response writer need to know about a request. Views point into
/// the connection's head buffer; they stay valid until the next request's head is read.
struct Request {
    std::string_view method;
    std::string_view target;    ///< raw request target
    std::string_view path;      ///< decoded path (empty for an authority target)
    std::string_view rawQuery;  ///< as received, without the "?"
    std::string_view host;
    uint8_t major = 1, minor = 1;
    ConnectionIntent intent = ConnectionIntent::Keep;
    Framing framing = Framing::None;
    int64_t contentLength = 0;  ///< the declared length (0 without one); -1 when chunked
    bool connectAuthority = false;
    Expectation expectation = Expectation::None;
    const Field* fields = nullptr;  ///< header fields in order, Host and dropped fields removed
    uint32_t fieldCount = 0;

    bool atLeast11() const { return versionAtLeast11(major, minor); }
    bool isHead() const { return method == "HEAD"; }
    /// A body is declared: a non-zero Content-Length, or chunked coding.
    bool declaresBody() const { return framing != Framing::None; }
};

class HeadParser {
  public:
    /// Forgets everything; the next parse() starts a new head.
    void reset();

    /// Parses the head in buf[0, len). `eof` says the peer sent nothing more. REQUIRES: the
    /// bytes passed before are passed again unchanged (the parser's own rewrites included).
    HeadResult parse(char* buf, size_t len, bool eof);

    /// Length of the complete head, the ending empty line included.
    size_t headLength() const { return headLen_; }
    /// Offset of the first byte not yet consumed as a whole line (for sizing reads).
    size_t consumed() const { return pos_; }

    /// Gives back field storage grown for an unusually large head.
    void shrink();

    /// The parsed request with views into `buf`. REQUIRES: parse() returned Complete on `buf`.
    void request(const char* buf, Request& out);

  private:
    struct Span {
        uint32_t off = 0, len = 0;
    };
    struct RawField {
        Span name, value;
        FieldKind kind;
        bool hasSpace;  ///< the name holds a space
        bool dropped;   ///< removed while framing the body
        bool badValue;  ///< the value holds a control byte other than tab
    };
    enum class Phase : uint8_t { RequestLine, Fields, Done };
    /// What a step of parse() gives: empty when the step went well and parsing goes on, else
    /// the result parse() returns.
    using Step = std::optional<HeadResult>;
    static constexpr Step kGoOn = std::nullopt;

    static std::string_view view(const char* buf, Span s) { return {buf + s.off, s.len}; }

    /// The facts of a complete head that are not views.
    struct Facts {
        int64_t contentLength = 0;
        ConnectionIntent intent = ConnectionIntent::Keep;
        Framing framing = Framing::None;
        Expectation expectation = Expectation::None;
    };
    /// The fields the checks of a complete head look at.
    struct Index {
        const RawField* host = nullptr;  ///< the last Host field
        const RawField* firstConnection = nullptr;
        const RawField* firstExpect = nullptr;
        const RawField* transferEncoding = nullptr;  ///< the first
        int hosts = 0, transferEncodings = 0;
    };

    Step requestLine(char* buf, size_t lfAt);
    bool target(char* buf, Span t);
    static bool fieldEnd(const char* buf, size_t len, bool eof, size_t lf1, size_t& lastLf);
    Step fieldLine(char* buf, size_t end1, size_t lf1, size_t lastLf);
    HeadResult finish(const char* buf);
    Index indexFields() const;
    Step framing(const char* buf, const Index& at, bool atLeast11, bool& ambiguous);
    ConnectionIntent intentOf(const char* buf, const Index& at, bool atLeast11, bool ambiguous) const;

    Phase phase_ = Phase::RequestLine;
    uint32_t pos_ = 0, scan_ = 0, headLen_ = 0, fieldsStart_ = 0;
    Span method_, target_, path_, query_, host_;
    Span hostSpan_;  ///< the request's host: the target's, else the Host field's value
    uint8_t major_ = 0, minor_ = 0;
    bool connectAuthority_ = false;
    Facts facts_;
    // Room for the fields of a typical head without a heap allocation.
    static constexpr uint32_t kInlineFields = 32;
    InlineVector<RawField, kInlineFields> raw_;
    InlineVector<Field, kInlineFields> fields_;
};

/// Decodes %XX escapes of `s` into `out` (which may be `s` itself). Returns the decoded length,
/// or -1 when an escape is malformed.
long percentDecode(const char* s, size_t len, char* out);

}  // namespace server
