/*
 * Writes texts in double-quoted, escaped form and characters in U+ notation. appendQuoted decodes
 * one character at a time and takes the first form that fits: a short escape, a hex escape or the
 * original bytes. appendCodePoint shares isPrintable with it, so both agree on what may appear
 * literally. Both append to the caller's string and keep what it already holds.
 */
#include "template/quote.h"

#include "template/unicode.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Digits go out highest first: 0xE9 with 4 digits uses shifts 12, 8, 4 and 0 and gives 00e9.
// Higher bits are dropped, so the caller must pick a width that holds v.
void appendHex(std::string& out, char prefix, uint32_t v, int digits) {
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

bool isPrintable(char32_t c) {
    return c == U' ' || isGraphic(c);
}

void appendQuoted(std::string& out, std::string_view s, bool asciiOnly) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    while (!s.empty()) {
        // The loop ends only if each pass removes at least one byte, so d.size must be nonzero for
        // invalid input too.
        const Decoded d = decodeUtf8(s);
        const std::string_view bytes = s.substr(0, d.size);
        s.remove_prefix(d.size);
        if (!d.valid) {
            appendHex(out, 'x', static_cast<uint8_t>(bytes[0]), 2);
            continue;
        }
        const char32_t c = d.c;
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            appendHex(out, 'x', c, 2);
        } else if (c < 0x80 || (!asciiOnly && isPrintable(c))) {
            out.append(bytes);
        } else if (c < 0x10000) {
            appendHex(out, 'u', c, 4);
        } else {
            appendHex(out, 'U', c, 8);
        }
    }
    out.push_back('"');
}

std::string quoted(std::string_view s) {
    std::string out;
    appendQuoted(out, s);
    return out;
}

void appendCodePoint(std::string& out, char32_t c) {
    constexpr char kUpper[] = "0123456789ABCDEF";
    out += "U+";
    // Four digits at least, more while higher bits remain: 0x1F600 takes 5. The bound of 8 keeps
    // the shift below 32.
    int digits = 4;
    while (digits < 8 && (static_cast<uint32_t>(c) >> (4 * digits)) != 0) ++digits;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out.push_back(kUpper[(c >> shift) & 0xF]);
    if (isPrintable(c)) {
        out += " '";
        appendUtf8(out, c);
        out.push_back('\'');
    }
}

}  // namespace tmpl
