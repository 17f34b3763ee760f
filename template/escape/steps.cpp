// The escaping steps. Each turns its arguments into one text and makes one pass over it with a
// table lookup per byte (or per code point where characters above ASCII matter). The input view is
// returned as it is when nothing needs replacing; otherwise the result is built in the render's
// arena, reserved at the input's length on the first replacement. Benchmark changes.

#include "template/escape/steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>

#include "template/escape/scan.h"
#include "template/escape/text_rules.h"
#include "template/text.h"
#include "template/unicode.h"
#include "template/utf8.h"

namespace escape {
namespace {

using namespace rules;
using std::string_view;
using tmpl::CallContext;
using tmpl::Kind;
using tmpl::Status;
using tmpl::Value;
using tmpl::text::AsciiTable;
using tmpl::text::ByteTable;
using tmpl::text::copyToArena;
using tmpl::text::firstStop;
using tmpl::text::Rewriter;
using tmpl::text::stopsOf;
using tmpl::text::StopTable;

// Escapes or filters template values so that they can stand in HTML, attributes, URLs, scripts and
// styles. stepFunction picks an entry of kSteps by its enum value; most entries run textStep,
// which hands a lone text straight to a mapping function and sends other arguments through Joined
// first. The escapers look for the first byte marked in a stop table, then let a Rewriter collect
// the replacements. The filters never report failure: they put kUnsafe or kUnsafeUrl in place of
// what they refuse. A result may view the argument, constant text or the call's arena, so no step
// may return a view of its own locals.
constexpr string_view kUnsafe = "ZunsafeZ";
// The leading "#" makes the placeholder a mere fragment when it is read as a URL, so following it
// stays within the current page.
constexpr string_view kUnsafeUrl = "#ZunsafeZ";

// ---- Turning values into text ------------------------------------------------------------------

// The arguments as one text: a single text as it is; otherwise joined as print joins them, absent
// ones skipped (or printed as "<nil>" with keepAbsent).
class Joined {
  public:
    Joined(CallContext& ctx, std::span<const Value> args, bool keepAbsent = false)
        : buf_(ctx.arena),
          text_(tmpl::text::joinOperands(
              args, keepAbsent ? tmpl::text::Absent::Nil : tmpl::text::Absent::Skipped, buf_)) {}
    string_view text() const { return text_; }

    /// The step's result as a value whose text outlives this object.
    Value result(CallContext& ctx, string_view out) const {
        // Steps that change nothing return their input view, which may point into buf_. A short
        // string keeps its bytes inside the string object, even with an arena allocator, so the
        // view would die with this object. Comparing start pointers is enough because an unchanged
        // input is returned from its first byte.
        if (out.data() == buf_.data()) out = copyToArena(ctx.arena, out);
        return Value::text(out);
    }

  private:
    // Must stay declared before text_: members are initialized in declaration order, and the
    // initializer of text_ fills buf_ and may return a view of it.
    std::pmr::string buf_;
    string_view text_;
};

// ---- Tables ------------------------------------------------------------------------------------

constexpr ByteTable kHtmlTable = [] {
    // Serves element content, textarea and title content and quoted attributes alike. Both quote
    // characters are replaced, so the result fits an attribute delimited by either one. NUL
    // becomes U+FFFD, written here as its three UTF-8 bytes.
    ByteTable t{};
    t[0] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}();

constexpr AsciiTable kUnquotedTable = [] {
    // With no quotes around the value, a space or ">" would end it, so whitespace, "=" and the
    // backquote need references too: "a b" becomes "a&#32;b".
    AsciiTable t{};
    t[0] = "&#xfffd;";
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t[0x0B] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['"'] = "&#34;";
    t['&'] = "&amp;";
    t['\''] = "&#39;";
    t['+'] = "&#43;";
    t['<'] = "&lt;";
    t['='] = "&#61;";
    t['>'] = "&gt;";
    t['`'] = "&#96;";
    return t;
}();

// "\u00XX" for every control character, with the short forms where the script syntax has them.
constexpr std::array<std::array<char, 6>, 32> kControlEscapes = [] {
    std::array<std::array<char, 6>, 32> t{};
    constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) t[i] = {'\\', 'u', '0', '0', hex[i >> 4], hex[i & 15]};
    return t;
}();

constexpr AsciiTable scriptTable(bool regexp) {
    AsciiTable t{};
    for (int i = 0; i < 32; ++i) t[i] = string_view(kControlEscapes[i].data(), 6);
    t['\t'] = "\\t";
    t['\n'] = "\\n";
    t['\f'] = "\\f";
    t['\r'] = "\\r";
    t['"'] = "\\u0022";
    t['&'] = "\\u0026";
    t['\''] = "\\u0027";
    t['+'] = "\\u002b";
    t['/'] = "\\/";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['\\'] = "\\\\";
    if (regexp) {
        t['$'] = "\\$";
        t['('] = "\\(";
        t[')'] = "\\)";
        t['*'] = "\\*";
        t['-'] = "\\-";
        t['.'] = "\\.";
        t['?'] = "\\?";
        t['['] = "\\[";
        t[']'] = "\\]";
        t['^'] = "\\^";
        t['{'] = "\\{";
        t['|'] = "\\|";
        t['}'] = "\\}";
    } else {
        // A backquote would end a template literal, so the string form escapes it as well.
        t['`'] = "\\u0060";
    }
    return t;
}
constexpr AsciiTable kScriptStringTable = scriptTable(false);
constexpr AsciiTable kScriptRegexpTable = scriptTable(true);

constexpr AsciiTable kStyleTable = [] {
    // These are CSS hex escapes of varying length, which a following hex digit could extend.
    // escapeStyle adds the separating space where one is needed, so the entries must not be used
    // without that step.
    AsciiTable t{};
    t[0] = "\\0";
    t['\t'] = "\\9";
    t['\n'] = "\\a";
    t['\f'] = "\\c";
    t['\r'] = "\\d";
    t['"'] = "\\22";
    t['&'] = "\\26";
    t['\''] = "\\27";
    t['('] = "\\28";
    t[')'] = "\\29";
    t['+'] = "\\2b";
    t['/'] = "\\2f";
    t[':'] = "\\3a";
    t[';'] = "\\3b";
    t['<'] = "\\3c";
    t['>'] = "\\3e";
    t['\\'] = "\\\\";
    t['{'] = "\\7b";
    t['}'] = "\\7d";
    return t;
}();

// URL bytes: 0 encode, 1 keep in both, 2 keep in the normalizer only.
constexpr std::array<uint8_t, 256> kUrlClass = [] {
    // Bytes left at 0 are encoded in both modes. That covers controls, space, everything from 0x80
    // up, quotes, parentheses and "%", whose valid escapes escapeUrl handles separately.
    std::array<uint8_t, 256> t{};
    for (int b = 0; b < 128; ++b)
        if (isAsciiAlnum(b)) t[b] = 1;
    for (char ch : string_view("-._~")) t[static_cast<unsigned char>(ch)] = 1;
    for (char ch : string_view("!#$&*+,/:;=?@[]")) t[static_cast<unsigned char>(ch)] = 2;
    return t;
}();

constexpr tmpl::text::PercentForms kPercent = tmpl::text::percentForms("0123456789abcdef");

constexpr StopTable kHtmlStops = stopsOf(kHtmlTable);
constexpr StopTable kUnquotedStops = stopsOf(kUnquotedTable, true);
constexpr StopTable kStyleStops = stopsOf(kStyleTable, false);
// Scripts: 0xE2 leads U+2028 and U+2029.
constexpr StopTable scriptStops(const AsciiTable& t) {
    StopTable stop = stopsOf(t, false);
    stop[0xE2] = true;
    return stop;
}
constexpr StopTable kScriptStringStops = scriptStops(kScriptStringTable);
constexpr StopTable kScriptRegexpStops = scriptStops(kScriptRegexpTable);
// keepReserved: the normalizer's stops ("%" stops: only "%" with two hex digits is kept).
constexpr StopTable urlStops(bool keepReserved) {
    StopTable stop{};
    for (int b = 0; b < 256; ++b) stop[b] = kUrlClass[b] == 0 || (kUrlClass[b] == 2 && !keepReserved);
    return stop;
}
constexpr StopTable kUrlNormalizerStops = urlStops(true);
constexpr StopTable kUrlEscaperStops = urlStops(false);
static_assert(scan::runsOf(kHtmlStops).fits && scan::runsOf(kUnquotedStops).fits &&
                  scan::runsOf(kUrlNormalizerStops).fits && scan::runsOf(kUrlEscaperStops).fits,
              "the block scan takes every scanning step's stops");

// ---- The escapers ------------------------------------------------------------------------------

string_view escapeUnquoted(std::pmr::memory_resource* arena, string_view s) {
    if (s.empty()) return kUnsafe;
    size_t i = scan::firstStop<kUnquotedStops>(s);
    if (i == s.size()) return s;
    Rewriter r(arena, s);
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {  // every ASCII stop has a replacement
            r.replace(i, 1, kUnquotedTable[b]);
            i = scan::nextStop<kUnquotedStops>(s, i + 1);
            continue;
        }
        // Above ASCII: an invalid byte and the noncharacters are written as references.
        const tmpl::Decoded rune = tmpl::decodeUtf8(s.substr(i));
        if (!rune.valid) {
            r.replace(i, 1, "&#xfffd;");
        } else if ((rune.c >= 0xFDD0 && rune.c <= 0xFDEF) || (rune.c >= 0xFFF0 && rune.c <= 0xFFFF)) {
            char buf[16];
            int n = std::snprintf(buf, sizeof buf, "&#x%x;", static_cast<unsigned>(rune.c));
            r.replace(i, rune.size, string_view(buf, n));
        }
        i = scan::nextStop<kUnquotedStops>(s, i + rune.size);
    }
    return r.finish();
}

// U+2028 and U+2029 are line terminators in scripts; everything else above ASCII is kept.
bool isScriptLineSeparator(string_view s, size_t i) {
    // The bytes are E2 80 A8 for U+2028 and E2 80 A9 for U+2029. The length test comes before the
    // two later reads, so a text cut off after E2 is not read past its end.
    return static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
           static_cast<unsigned char>(s[i + 1]) == 0x80 &&
           (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9);
}

string_view escapeScript(std::pmr::memory_resource* arena, string_view s, const AsciiTable& table,
                         const StopTable& stops) {
    return tmpl::text::escapeAscii(
        arena, s, table, stops, [](string_view s, size_t i, Rewriter& r) -> size_t {
            // Other characters led by 0xE2, such as the euro sign (E2 82 AC), advance by one byte;
            // their remaining bytes are not stops and are kept as they are.
            if (!isScriptLineSeparator(s, i)) return 1;
            r.replace(i, 3, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
            return 3;
        });
}

// Replaces bytes by CSS escapes and separates an escape from what follows when the two could be
// read together. Text without a table entry, including everything above ASCII, is kept.
string_view escapeStyle(std::pmr::memory_resource* arena, string_view s) {
    size_t i = firstStop(s, kStyleStops);
    if (i == s.size()) return s;
    Rewriter r(arena, s);
    for (; i < s.size(); ++i) {
        unsigned char b = s[i];
        // The test for 0x80 must come first, since the table covers ASCII only.
        if (b >= 0x80 || kStyleTable[b].empty()) continue;
        r.replace(i, 1, kStyleTable[b]);
        // A doubled backslash is complete in itself and no hex escape, so nothing after it can be
        // absorbed.
        if (b == '\\') continue;
        // CSS reads up to six hex digits and then swallows one whitespace character. "<a" must
        // become "\3c a", because "\3ca" would be U+03CA, while "<z" can be "\3cz". At the end of
        // the text the next character is unknown, so a space is added there too.
        if (i + 1 == s.size() || isHexDigit(s[i + 1]) || s[i + 1] == ' ' || s[i + 1] == '\t' ||
            s[i + 1] == '\n' || s[i + 1] == '\f' || s[i + 1] == '\r') {
            r.out.push(' ');
        }
    }
    return r.finish();
}

// kKeepReserved: the normalizer (keeps reserved bytes and existing %XX escapes). Every byte the
// scan stops at is encoded, but for the normalizer's "%" with two hex digits.
template <bool kKeepReserved>
string_view escapeUrl(std::pmr::memory_resource* arena, string_view s) {
    constexpr const StopTable& kStops = kKeepReserved ? kUrlNormalizerStops : kUrlEscaperStops;
    size_t i = scan::firstStop<kStops>(s);
    if (i == s.size()) return s;
    Rewriter r(arena, s);
    for (; i < s.size(); i = scan::nextStop<kStops>(s, i + 1)) {
        unsigned char b = s[i];
        if (b == '%' && kKeepReserved && i + 2 < s.size() && isHexDigit(s[i + 1]) && isHexDigit(s[i + 2]))
            continue;
        r.replace(i, 1, string_view(kPercent[b].data(), 3));
    }
    return r.finish();
}

string_view filterSrcset(std::pmr::memory_resource* arena, string_view s) {
    Rewriter r(arena, s);
    size_t left = 0;
    while (left <= s.size()) {
        size_t right = std::min(s.find(',', left), s.size());
        size_t start = left;
        while (start < right && isHtmlSpace(s[start])) ++start;
        size_t end = start;
        while (end < right && !isHtmlSpace(s[end])) ++end;
        string_view url = s.substr(start, end - start);
        bool ok = urlSchemeAllowed(url);
        for (size_t i = end; ok && i < right; ++i) ok = isHtmlSpace(s[i]) || isAsciiAlnum(s[i]);
        if (!ok) {
            r.replace(left, right - left, kUnsafeUrl);
        } else {
            string_view normalized = escapeUrl<true>(arena, url);
            if (normalized.data() != url.data()) r.replace(start, url.size(), normalized);
        }
        left = right + 1;
    }
    return r.finish();
}

// The attribute-name filter's lowercasing: by code point, as the character tables say.
string_view filterAttrName(std::pmr::memory_resource* arena, string_view s) {
    if (s.empty()) return kUnsafe;
    Rewriter r(arena, s);
    for (size_t i = 0; i < s.size();) {
        const tmpl::Decoded rune = tmpl::decodeUtf8(s.substr(i));
        if (!rune.valid) return kUnsafe;
        const char32_t lower = tmpl::lowerToAscii(rune.c);
        if (lower >= 0x80 || !(isAsciiDigit(lower) || (lower >= 'a' && lower <= 'z'))) return kUnsafe;
        if (lower != rune.c) {
            char ch = static_cast<char>(lower);
            r.replace(i, rune.size, string_view(&ch, 1));
        }
        i += rune.size;
    }
    string_view lowered = r.finish();
    if (classifyAttr(lowered) != AttrClass::Plain) return kUnsafe;
    return lowered;
}

string_view filterStyleValue(std::pmr::memory_resource* arena, string_view s) {
    // The checks run on the text with its CSS escapes decoded, so an escaped character is judged
    // like a plain one. The decoded text is also what is returned, which keeps the checked and the
    // printed value the same.
    std::string decodedStore;
    string_view decoded = s;
    if (s.find('\\') != string_view::npos) {
        decodedStore = decodeStyle(s);
        decoded = decodedStore;
    }
    std::pmr::string word(arena);  // in the arena: a long value costs no heap allocation
    for (size_t i = 0; i < decoded.size(); ++i) {
        unsigned char b = decoded[i];
        switch (b) {
            case 0:
            case '"':
            case '\'':
            case '(':
            case ')':
            case '/':
            case ';':
            case '@':
            case '[':
            case '\\':
            case ']':
            case '`':
            case '{':
            case '}':
            case '<':
            case '>':
                return kUnsafe;
            case '-':
                // Refuses two hyphens in a row, while single ones, as in "-1px" or "inline-block",
                // pass.
                if (i > 0 && decoded[i - 1] == '-') return kUnsafe;
                break;
            default:
                // Collects only letters, digits and underscores, in lower case, so separators
                // cannot hide a word: "-moz-binding" is gathered as "mozbinding" and refused
                // below.
                if (isAsciiAlnum(b) || b == '_') word += asciiLower(static_cast<char>(b));
                break;
        }
    }
    if (word.find("expression") != std::string::npos || word.find("mozbinding") != std::string::npos)
        return kUnsafe;
    // decodedStore dies on return, so decoded text needs a copy in the arena; an input without a
    // backslash is returned as it is.
    return decoded.data() == s.data() ? s : copyToArena(arena, decoded);
}

// ---- JSON form ---------------------------------------------------------------------------------

constexpr AsciiTable kJsonTable = [] {
    AsciiTable t{};
    for (int i = 0; i < 32; ++i) t[i] = string_view(kControlEscapes[i].data(), 6);
    t['\n'] = "\\n";
    t['\r'] = "\\r";
    t['\t'] = "\\t";
    t['"'] = "\\\"";
    t['\\'] = "\\\\";
    t['<'] = "\\u003c";
    t['>'] = "\\u003e";
    t['&'] = "\\u0026";
    return t;
}();

constexpr StopTable kJsonStops = stopsOf(kJsonTable, true);

void appendJsonString(tmpl::text::ArenaText& out, string_view s) {
    out.push('"');
    // Bytes before written are already in out. Unchanged runs are copied whole when the next
    // replacement or the end is reached, so valid characters above ASCII need no work beyond
    // advancing i.
    size_t written = 0;
    auto flush = [&](size_t upTo, string_view with, size_t skip) {
        out.append(s.substr(written, upTo - written));
        out.append(with);
        written = upTo + skip;
    };
    for (size_t i = 0;;) {
        i += firstStop(s.substr(i), kJsonStops);
        if (i >= s.size()) break;
        unsigned char b = s[i];
        if (b < 0x80) {
            flush(i, kJsonTable[b], 1);
            ++i;
            continue;
        }
        const tmpl::Decoded r = tmpl::decodeUtf8(s.substr(i));
        if (!r.valid) {
            // The skip must match the bytes consumed: one for an invalid byte, three for either
            // separator in UTF-8.
            flush(i, "\\ufffd", 1);
        } else if (r.c == 0x2028 || r.c == 0x2029) {
            flush(i, r.c == 0x2028 ? "\\u2028" : "\\u2029", 3);
        }
        i += r.size;
    }
    out.append(s.substr(written));
    out.push('"');
}

// The shortest digits that read back as f, in plain notation, or with an exponent (without
// leading zeros: 1e-7, 1e+21) when |f| is not 0 and below 1e-6 or at least 1e21. Plain notation
// pads the shortest digits with zeros: 2^60 is 1152921504606847000, not its exact digits.
void appendJsonFloat(tmpl::text::ArenaText& out, double f) {
    // Uses the sign bit rather than f < 0, so negative zero keeps its sign and prints as "-0". The
    // digits are then made from the absolute value.
    if (std::signbit(f)) out.push('-');
    const double a = std::fabs(f);
    const tmpl::text::ShortestDigits digits = tmpl::text::shortestDigits(a);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        tmpl::text::appendExponentForm(out, digits, 'e', 1);
    } else {
        tmpl::text::appendPlain(out, digits);
    }
}

// Appends the JSON text of v; false (with `error` set) when v has none.
bool appendJson(tmpl::text::ArenaText& out, const Value& v, std::string& error) {
    // Recurses into records and lists. On failure out keeps the part already written, so a caller
    // must drop it, as scriptValue does.
    switch (v.kind()) {
        case Kind::Absent:
            out.append("null");
            return true;
        case Kind::Text:
            appendJsonString(out, v.asText());
            return true;
        case Kind::Bool:
            out.append(v.asBool() ? "true" : "false");
            return true;
        case Kind::Int:
        case Kind::Byte: {
            // Room for any 64-bit integer: the longest has 19 digits and a sign. to_chars writes
            // no terminator, so the length comes from the returned pointer.
            char buf[24];
            int64_t n = v.kind() == Kind::Int ? v.asInt() : v.asByte();
            auto res = std::to_chars(buf, buf + sizeof buf, n);
            out.append(string_view(buf, res.ptr - buf));
            return true;
        }
        case Kind::Float: {
            double f = v.asFloat();
            // JSON has no form for NaN or the infinities, so a single one anywhere inside a record
            // or list makes the whole value fail.
            if (std::isnan(f) || std::isinf(f)) {
                error = std::isnan(f) ? "unsupported value: NaN"
                        : f > 0       ? "unsupported value: +Inf"
                                      : "unsupported value: -Inf";
                return false;
            }
            appendJsonFloat(out, f);
            return true;
        }
        case Kind::Complex:
            error = "unsupported type: complex128";
            return false;
        case Kind::Record: {
            out.push('{');
            const auto& fields = v.recordType()->fields;
            for (size_t i = 0; i < fields.size(); ++i) {
                if (i) out.push(',');
                appendJsonString(out, fields[i].name);
                out.push(':');
                if (!appendJson(out, v.field(i), error)) return false;
            }
            out.push('}');
            return true;
        }
        case Kind::List: {
            // A list without data becomes null; one that has data but no items becomes [].
            if (v.listData() == nullptr) {
                out.append("null");
                return true;
            }
            out.push('[');
            for (uint32_t i = 0; i < v.listLength(); ++i) {
                if (i) out.push(',');
                if (!appendJson(out, v.listItem(i), error)) return false;
            }
            out.push(']');
            return true;
        }
    }
    return true;
}

constexpr bool isIdentByte(unsigned char b) {
    return isAsciiAlnum(b) || b == '_' || b == '$';
}

Value scriptValue(CallContext& ctx, std::span<const Value> args) {
    Value v;
    std::pmr::string joined(ctx.arena);
    if (args.size() == 1) {
        // A single argument keeps its kind, so the number 5 prints as a number and the text "5" as
        // a quoted string. Any other count is joined and becomes one string.
        v = args[0];
    } else {
        v = Value::text(tmpl::text::joinOperands(args, tmpl::text::Absent::Nil, joined));
    }
    tmpl::text::ArenaText json(ctx.arena);
    // Two extra bytes for the quotes. Escapes can make the text longer, so this is a starting size
    // and not a limit.
    json.start(v.kind() == Kind::Text ? v.asText().size() + 2 : 16);
    std::string error;
    if (!appendJson(json, v, error)) {
        for (size_t at = error.find("*/"); at != std::string::npos; at = error.find("*/", at))
            error.replace(at, 2, "* /");
        tmpl::text::ArenaText out(ctx.arena);
        out.start(error.size() + 16);
        out.append(" /* ");
        out.append(error);
        out.append(" */null ");
        return Value::text(out.view());
    }
    string_view text = json.view();
    if (text.empty()) return Value::text(" null ");
    // Pads a value that starts or ends like an identifier, so that it cannot fuse with a
    // neighbouring word: 42 becomes " 42 ". Strings, lists and records are delimited by their own
    // punctuation and need no padding.
    if (!isIdentByte(text.front()) && !isIdentByte(text.back())) return Value::text(text);
    tmpl::text::ArenaText out(ctx.arena);
    out.start(text.size() + 2);
    out.push(' ');
    out.append(text);
    out.push(' ');
    return Value::text(out.view());
}

// ---- The functions -----------------------------------------------------------------------------

// The arguments joined, then mapped by f. Out of line, so that the common case of textStep keeps a
// small frame.
[[gnu::noinline]] Value joinThenMap(CallContext& ctx, std::span<const Value> args,
                                    string_view (*f)(std::pmr::memory_resource*, string_view)) {
    Joined in(ctx, args);
    return in.result(ctx, f(ctx.arena, in.text()));
}

template <string_view (*F)(std::pmr::memory_resource*, string_view)>
Status textStep(CallContext& ctx, std::span<const Value> args, Value& result) {
    // The result may view the argument's own text here, which outlives the call, so the copy made
    // by Joined::result is not needed.
    if (args.size() == 1 && args[0].kind() == Kind::Text) {  // the common case, without joining
        result = Value::text(F(ctx.arena, args[0].asText()));
        return {};
    }
    result = joinThenMap(ctx, args, F);
    return {};
}

size_t nextHtmlStop(string_view s) {
    return scan::nextStop<kHtmlStops>(s, 0);
}
string_view htmlText(std::pmr::memory_resource* a, string_view s) {
    const size_t i = scan::firstStop<kHtmlStops>(s);
    if (i == s.size()) return s;
    return tmpl::text::rewriteBytes(a, s, i, kHtmlTable, kHtmlStops, nextHtmlStop);
}
string_view urlFilter(std::pmr::memory_resource*, string_view s) {
    return urlSchemeAllowed(s) ? s : kUnsafeUrl;
}
string_view urlNormalize(std::pmr::memory_resource* a, string_view s) {
    return escapeUrl<true>(a, s);
}
string_view urlEscape(std::pmr::memory_resource* a, string_view s) {
    return escapeUrl<false>(a, s);
}
string_view scriptString(std::pmr::memory_resource* a, string_view s) {
    return escapeScript(a, s, kScriptStringTable, kScriptStringStops);
}
string_view scriptRegexp(std::pmr::memory_resource* a, string_view s) {
    string_view out = escapeScript(a, s, kScriptRegexpTable, kScriptRegexpStops);
    return out.empty() ? "(?:)" : out;
}

Status commentEraser(CallContext&, std::span<const Value>, Value& result) {
    result = Value::text("");
    return {};
}

Status scriptValueStep(CallContext& ctx, std::span<const Value> args, Value& result) {
    result = scriptValue(ctx, args);
    return {};
}

Status joinArgs(CallContext& ctx, std::span<const Value> args, Value& result) {
    // Only joins and escapes nothing, so the functions placed after it must do the escaping.
    Joined in(ctx, args, /*keepAbsent=*/true);
    result = in.result(ctx, in.text());
    return {};
}

constexpr tmpl::Function step(string_view name,
                              Status (*call)(CallContext&, std::span<const Value>, Value&)) {
    return tmpl::Function{name, 0, true, tmpl::Param::Any, tmpl::Lazy::No, call};
}
// A step that maps a single text with F, which the evaluator may call directly (also on the
// printed form of a single integer or boolean, which textStep joins to the same text).
// `byPieces`: F decides each byte, or each character, without looking past it (and treats an
// empty text alone specially), so a large text may be mapped piece by piece. `stops`: F returns a
// text that is not empty and holds none of these bytes as it is (its scan found no stop).
template <string_view (*F)(std::pmr::memory_resource*, string_view)>
constexpr tmpl::Function mapStep(string_view name, bool byPieces = false, const StopTable* stops = nullptr) {
    return tmpl::Function{name,        0, true, tmpl::Param::Any,    tmpl::Lazy::No,
                          textStep<F>, F, true, tmpl::Escaper::None, byPieces,
                          stops};
}
constexpr bool kByPieces = true;

// Names with a dot, which no layout can write as a function name.
// One step a line:
// clang-format off
constexpr std::array<tmpl::Function, kStepCount> kSteps = {
    mapStep<htmlText>("escape.htmlText", kByPieces, &kHtmlStops),
    mapStep<htmlText>("escape.rcdata", kByPieces, &kHtmlStops),
    mapStep<htmlText>("escape.quotedAttr", kByPieces, &kHtmlStops),
    mapStep<escapeUnquoted>("escape.unquotedAttr", kByPieces, &kUnquotedStops),
    mapStep<filterAttrName>("escape.attrName"),
    step("escape.commentEraser", commentEraser),
    mapStep<urlFilter>("escape.urlFilter"),
    mapStep<urlNormalize>("escape.urlNormalizer", false, &kUrlNormalizerStops),
    mapStep<urlEscape>("escape.urlEscaper", kByPieces, &kUrlEscaperStops),
    mapStep<filterSrcset>("escape.srcsetFilter"),
    step("escape.scriptValue", scriptValueStep),
    mapStep<scriptString>("escape.scriptString", kByPieces, &kScriptStringStops),
    mapStep<scriptRegexp>("escape.scriptRegexp", kByPieces, &kScriptRegexpStops),
    mapStep<escapeStyle>("escape.styleEscaper", false, &kStyleStops),
    mapStep<filterStyleValue>("escape.styleValue"),
    step("escape.joinArgs", joinArgs),
};
// clang-format on
static_assert(
    [] {
        // stepFunction indexes the table by enum value, so an entry out of order would apply the
        // wrong escaping without any other sign. Comparing the names turns that into a compile
        // error.
        for (size_t i = 0; i < kSteps.size(); ++i) {
            if (kSteps[i].name != kStepNames[i]) return false;
        }
        return true;
    }(),
    "the step table follows the list of steps");
static_assert(std::all_of(kSteps.begin(), kSteps.end(),
                          [](const tmpl::Function& f) {
                              return f.onText == nullptr ||
                                     (f.variadic && f.fixed <= 1 && f.lazy == tmpl::Lazy::No);
                          }),
              "a step with a text shortcut must accept a single argument");

}  // namespace

const tmpl::Function& stepFunction(Step s) {
    return kSteps[static_cast<size_t>(s)];
}

}  // namespace escape
