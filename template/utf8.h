#pragma once
// Decoding one UTF-8 character, strictly: overlong forms, surrogates and values past U+10FFFF
// are invalid, and an invalid sequence counts as the single byte at its start. The one decoder of
// the language and of every library built on it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tmpl {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Decoded {
    char32_t c;    ///< the character, or kReplacementChar when the byte is invalid
    uint8_t size;  ///< bytes consumed: 1 to 4 (1 for an invalid byte; 0 only at the end)
    bool valid;    ///< false for an invalid byte
};

/// Decodes the character at the start of s. An empty s gives {0, 0, false}.
inline Decoded decodeUtf8(std::string_view s) {
    if (s.empty()) return {0, 0, false};
    const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t b0 = b(0);
    if (b0 < 0x80) return {b0, 1, true};
    const Decoded bad{kReplacementChar, 1, false};
    int need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    char32_t c = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return bad;
    }
    if (s.size() < static_cast<size_t>(need) + 1) return bad;
    for (int i = 1; i <= need; ++i) {
        const uint8_t x = b(i);
        if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) return bad;
        c = (c << 6) | (x & 0x3F);
    }
    return {c, static_cast<uint8_t>(need + 1), true};
}

/// Decodes the last character of s: the sequence that ends s, or its last byte as invalid when
/// no valid sequence ends it. An empty s gives {0, 0, false}.
inline Decoded decodeLastUtf8(std::string_view s) {
    if (s.empty()) return {0, 0, false};
    size_t start = s.size() - 1;
    const size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decodeUtf8(s.substr(start));
    if (start + d.size != s.size()) return {kReplacementChar, 1, false};
    return d;
}

/// Appends the UTF-8 encoding of c; a value that is no scalar value (a surrogate, or past
/// U+10FFFF) is written as U+FFFD.
template <typename String>
void appendUtf8(String& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace tmpl
