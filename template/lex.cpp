/*
 * Splits template source into tokens, one for each call of next(), which picks one of two modes:
 * plain text outside the delimiters, or the inside of an action. Reading "{{" sets inAction_ and
 * reading "}}" clears it, so that flag and pos_ carry the scan from call to call. The helpers move
 * pos_ past what they recognise and then build the token from its start up to pos_. The first
 * failure yields an Error token and sets done_, after which next() gives nothing but Eof.
 */
#include "template/lex.h"

#include <array>

#include "template/quote.h"
#include "template/unicode.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

// Byte classes of the scanner.
enum : uint8_t { kSpace = 1, kTerminator = 2, kNameAscii = 4, kDigit = 8 };

// White space is also a terminator, so a space has value 3, while a digit is also a name character
// and has value 12. Bytes from 0x80 up stay 0: they belong to no class here and must be decoded
// before isNameChar can judge them.
constexpr std::array<uint8_t, 256> kClass = [] {
    std::array<uint8_t, 256> t{};
    for (char c : {' ', '\t', '\r', '\n'}) t[static_cast<uint8_t>(c)] |= kSpace | kTerminator;
    for (char c : {'.', ',', '|', ':', '(', ')'}) t[static_cast<uint8_t>(c)] |= kTerminator;
    for (int c = 'a'; c <= 'z'; ++c) t[c] |= kNameAscii;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] |= kNameAscii;
    for (int c = '0'; c <= '9'; ++c) t[c] |= kNameAscii | kDigit;
    t['_'] |= kNameAscii;
    return t;
}();

bool isSpace(char c) {
    return kClass[static_cast<uint8_t>(c)] & kSpace;
}
bool isDigit(char c) {
    return kClass[static_cast<uint8_t>(c)] & kDigit;
}

/// Name characters: "_", letters and decimal digits of every script.
bool isNameChar(char32_t c) {
    if (c < 0x80) return kClass[c] & kNameAscii;
    return isLetterOrDigit(c);
}

struct Keyword {
    std::string_view word;
    TokenKind kind;
};
// lexWord compares these with a complete word, so "ending" stays an identifier.
constexpr Keyword kKeywords[] = {
    {"block", TokenKind::Block},
    {"break", TokenKind::Break},
    {"continue", TokenKind::Continue},
    {"define", TokenKind::Define},
    {"else", TokenKind::Else},
    {"end", TokenKind::End},
    {"if", TokenKind::If},
    {"nil", TokenKind::Nil},
    {"range", TokenKind::Range},
    {"template", TokenKind::Template},
    {"with", TokenKind::With},
};

// The bound check comes first because substr throws when `at` is past the end; `at` equal to the
// size is allowed and matches only an empty prefix.
bool startsWith(std::string_view s, size_t at, std::string_view prefix) {
    return at <= s.size() && s.substr(at).starts_with(prefix);
}

}  // namespace

uint32_t Scanner::lineAt(uint32_t pos) {
    if (pos < countedTo_) {  // never needed by the scanner itself; kept correct anyway
        countedTo_ = 0;
        lines_ = 1;
    }
    for (; countedTo_ < pos; ++countedTo_) lines_ += input_[countedTo_] == '\n';
    return lines_;
}

// The token ends at pos_, so callers must advance pos_ first. Its line is that of its first byte,
// even when it spans several.
Token Scanner::make(TokenKind kind, uint32_t start) {
    return Token{kind, start, lineAt(start), input_.substr(start, pos_ - start)};
}

// The message is stored in error_ before the token is built, because the token's text is taken
// from there.
Token Scanner::fail(uint32_t start, std::string message) {
    done_ = true;
    error_ = std::move(message);
    return Token{TokenKind::Error, start, lineAt(start), error_};
}

Token Scanner::next() {
    if (done_) {
        const auto end = static_cast<uint32_t>(input_.size());
        return Token{TokenKind::Eof, end, lineAt(end), {}};
    }
    return inAction_ ? lexInAction() : lexText();
}

// Only looks, without moving pos_: the caller skips the two bytes of "}}", or four with the trim
// marker. Without white space before it, the "-" is no marker.
bool Scanner::atRightDelim(bool* trim) const {
    // A right trim marker is one white-space character and "-" before the "}}".
    if (pos_ + 1 < input_.size() && isSpace(input_[pos_]) && input_[pos_ + 1] == '-' &&
        startsWith(input_, pos_ + 2, "}}")) {
        *trim = true;
        return true;
    }
    *trim = false;
    return startsWith(input_, pos_, "}}");
}

// What may directly follow a word. "=" is not among these, so "$x:=1" scans but "$x=1" fails with
// "bad character".
bool Scanner::atTerminator() const {
    if (pos_ >= input_.size()) return true;
    if (kClass[static_cast<uint8_t>(input_[pos_])] & kTerminator) return true;
    return startsWith(input_, pos_, "}}");
}

Token Scanner::lexText() {
    for (;;) {
        const uint32_t start = pos_;
        const size_t x = input_.find("{{", pos_);
        if (x == std::string_view::npos) {
            pos_ = static_cast<uint32_t>(input_.size());
            if (pos_ > start) return make(TokenKind::Text, start);
            done_ = true;
            return Token{TokenKind::Eof, pos_, lineAt(pos_), {}};
        }
        const auto delim = static_cast<uint32_t>(x);
        // The white space after "-" is required: "{{- 3" trims, while "{{-3" is an action starting
        // with the number -3.
        const bool trim = delim + 3 < input_.size() && input_[delim + 2] == '-' && isSpace(input_[delim + 3]);
        uint32_t textEnd = delim;
        if (trim) {
            while (textEnd > start && isSpace(input_[textEnd - 1])) --textEnd;
        }
        // Trimming can leave nothing, in which case no empty Text token is made. For "a  {{- x}}"
        // the text is "a" and pos_ then jumps from 1 to 3, dropping the two spaces.
        if (textEnd > start) {
            pos_ = textEnd;
            Token t = make(TokenKind::Text, start);
            pos_ = delim;  // the next call finds the delimiter at once, with nothing before it
            return t;
        }
        const uint32_t afterMarker = delim + 2 + (trim ? 2 : 0);
        if (!startsWith(input_, afterMarker, "/*")) {
            // pos_ is set twice so that the token covers just "{{", while scanning resumes after
            // the trim marker and its white space.
            pos_ = delim + 2;
            Token t = make(TokenKind::LeftDelim, delim);
            pos_ = afterMarker;
            inAction_ = true;
            parenDepth_ = 0;
            return t;
        }
        // A comment: no token; scanning goes on in text mode after its closing delimiter.
        const size_t close = input_.find("*/", afterMarker + 2);
        if (close == std::string_view::npos) return fail(afterMarker, "unclosed comment");
        pos_ = static_cast<uint32_t>(close + 2);
        bool trimAfter = false;
        if (!atRightDelim(&trimAfter)) return fail(afterMarker, "comment ends before closing delimiter");
        pos_ += trimAfter ? 4 : 2;
        if (trimAfter) {
            while (pos_ < input_.size() && isSpace(input_[pos_])) ++pos_;
        }
    }
}

// Skips the marker first so that the token is "}}" alone, and builds the token before trimming,
// which would otherwise stretch it over the white space that follows.
Token Scanner::lexRightDelim(bool trim) {
    if (trim) pos_ += 2;
    const uint32_t start = pos_;
    pos_ += 2;
    Token t = make(TokenKind::RightDelim, start);
    if (trim) {
        while (pos_ < input_.size() && isSpace(input_[pos_])) ++pos_;
    }
    inAction_ = false;
    return t;
}

Token Scanner::lexInAction() {
    bool trim = false;
    // Must be tested before white space and signs, since " -}}" begins like a space and then a
    // number.
    if (atRightDelim(&trim)) {
        if (parenDepth_ != 0) return fail(pos_, "unclosed left paren");
        return lexRightDelim(trim);
    }
    const uint32_t start = pos_;
    if (pos_ >= input_.size()) return fail(start, "unclosed action");
    const char b = input_[pos_];
    if (isSpace(b)) return lexSpace();
    switch (b) {
        case '=':
            ++pos_;
            return make(TokenKind::Assign, start);
        case ':':
            if (pos_ + 1 >= input_.size() || input_[pos_ + 1] != '=') return fail(start, "expected :=");
            pos_ += 2;
            return make(TokenKind::Declare, start);
        case '|':
            ++pos_;
            return make(TokenKind::Pipe, start);
        case '"':
            return lexQuoted('"', "unterminated quoted string");
        case '\'':
            return lexQuoted('\'', "unterminated character constant");
        case '`':
            return lexRawString();
        case '$':
            return lexWord(TokenKind::Variable);
        case '.':
            // ".5" is a number, while "." before a non-digit starts a field or is the lone dot.
            if (pos_ + 1 < input_.size() && !isDigit(input_[pos_ + 1])) return lexWord(TokenKind::Field);
            return lexNumber();
        case '+':
        case '-':
            return lexNumber();
        case '(':
            ++pos_;
            ++parenDepth_;
            return make(TokenKind::LeftParen, start);
        case ')':
            if (--parenDepth_ < 0) return fail(start, "unexpected right paren");
            ++pos_;
            return make(TokenKind::RightParen, start);
        default:
            break;
    }
    if (isDigit(b)) return lexNumber();
    const Decoded d = decodeUtf8(input_.substr(pos_));
    if (isNameChar(d.c) && d.valid) return lexWord(TokenKind::Identifier);
    // Other printable ASCII, such as ",", becomes a one-byte Char token. Bytes from 0x80 up fail
    // this test whether char is signed or not.
    if (b > 0x20 && b < 0x7F) {
        ++pos_;
        return make(TokenKind::Char, start);
    }
    std::string message = "unrecognized character in action: ";
    appendCodePoint(message, d.c);
    return fail(start, std::move(message));
}

Token Scanner::lexSpace() {
    const uint32_t start = pos_;
    while (pos_ < input_.size() && isSpace(input_[pos_])) ++pos_;
    // The last white-space character may belong to a right trim marker " -}}".
    if (pos_ < input_.size() && input_[pos_] == '-' && startsWith(input_, pos_ + 1, "}}")) {
        // Gives the last white-space character back: for two spaces and "-}}", this token is the
        // first space and the next call sees the whole trim marker.
        --pos_;
        if (pos_ == start) return lexRightDelim(true);
    }
    return make(TokenKind::Space, start);
}

// Finds the end of the constant without decoding escapes; the token keeps its quotes and
// backslashes. The byte after a backslash is skipped, so an escaped quote does not end it, but a
// line feed fails even when escaped.
Token Scanner::lexQuoted(char quote, std::string_view message) {
    const uint32_t start = pos_++;
    for (;;) {
        if (pos_ >= input_.size()) return fail(start, std::string(message));
        const char c = input_[pos_++];
        if (c == '\\') {
            if (pos_ >= input_.size() || input_[pos_] == '\n') return fail(start, std::string(message));
            ++pos_;
        } else if (c == '\n') {
            return fail(start, std::string(message));
        } else if (c == quote) {
            return make(quote == '"' ? TokenKind::String : TokenKind::CharConstant, start);
        }
    }
}

// Backslashes have no meaning here and line feeds are allowed.
Token Scanner::lexRawString() {
    const uint32_t start = pos_;
    const size_t close = input_.find('`', pos_ + 1);
    if (close == std::string_view::npos) return fail(start, "unterminated raw quoted string");
    pos_ = static_cast<uint32_t>(close + 1);
    return make(TokenKind::RawString, start);
}

// A name stops at ".", so ".a.b" gives two Field tokens, ".a" and ".b". Keywords are looked up
// only for identifiers, which leaves ".end" a field.
Token Scanner::lexWord(TokenKind kind) {
    const uint32_t start = pos_;
    if (kind != TokenKind::Identifier) {
        ++pos_;  // the "$" or "."
        if (atTerminator()) return make(kind == TokenKind::Field ? TokenKind::Dot : kind, start);
    }
    Decoded d{};
    for (;;) {
        d = decodeUtf8(input_.substr(pos_));
        if (!d.valid || !isNameChar(d.c)) break;
        pos_ += d.size;
    }
    if (!atTerminator()) {
        std::string message = "bad character ";
        appendCodePoint(message, d.c);
        return fail(start, std::move(message));
    }
    if (kind != TokenKind::Identifier) return make(kind, start);
    const std::string_view word = input_.substr(start, pos_ - start);
    for (const auto& k : kKeywords) {
        if (k.word == word) return make(k.kind, start);
    }
    if (word == "true" || word == "false") return make(TokenKind::Bool, start);
    return make(TokenKind::Identifier, start);
}

// Moves pos_ over one number and checks its shape loosely: "0x" without digits passes. It returns
// false when a name character follows directly, after stepping over it so that the error text
// shows it, as in "3k".
bool Scanner::scanNumber() {
    const auto accept = [&](std::string_view set) {
        if (pos_ < input_.size() && set.find(input_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    };
    const auto acceptRun = [&](std::string_view set) {
        while (accept(set)) {
        }
    };
    constexpr std::string_view kDecimal = "0123456789_";
    constexpr std::string_view kHex = "0123456789abcdefABCDEF_";
    accept("+-");
    std::string_view digits = kDecimal;
    if (accept("0")) {
        if (accept("xX")) {
            digits = kHex;
        } else if (accept("oO")) {
            digits = "01234567_";
        } else if (accept("bB")) {
            digits = "01_";
        }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // "e" is itself a hexadecimal digit, so hexadecimal numbers mark the exponent with "p". The
    // exponent's digits are decimal in both cases, as in "0x1p-4".
    if ((digits == kDecimal && accept("eE")) || (digits == kHex && accept("pP"))) {
        accept("+-");
        acceptRun(kDecimal);
    }
    accept("i");
    const Decoded d = decodeUtf8(input_.substr(pos_));
    if (d.valid && isNameChar(d.c)) {
        pos_ += d.size;
        return false;
    }
    return true;
}

Token Scanner::lexNumber() {
    const uint32_t start = pos_;
    const auto badSyntax = [&] {
        std::string message = "bad number syntax: ";
        appendQuoted(message, input_.substr(start, pos_ - start));
        return fail(start, std::move(message));
    };
    if (!scanNumber()) return badSyntax();
    // In "1+2i" the first scan stops at "+", and the second takes "+2i" with its sign. "1+2" is
    // rejected for lacking the final "i". The second scan consumes at least the sign, so pos_ - 1
    // is a valid index.
    if (pos_ < input_.size() && (input_[pos_] == '+' || input_[pos_] == '-')) {
        // A complex number 1+2i: no spaces, and it must end in "i".
        if (!scanNumber() || input_[pos_ - 1] != 'i') return badSyntax();
        return make(TokenKind::Complex, start);
    }
    return make(TokenKind::Number, start);
}

}  // namespace tmpl
