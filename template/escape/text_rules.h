#pragma once
// Rules shared by the context scanner and the escaping steps: byte classes (UTF-8 decoding is
// template/utf8.h's), attribute classification, the URL scheme rule and style decoding. Internal
// to this folder. Pure functions; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace escape::rules {

/// Space, tab, line feed, form feed and carriage return.
constexpr bool isHtmlSpace(unsigned char b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}
constexpr bool isAsciiAlpha(unsigned char b) {
    return (b | 0x20) >= 'a' && (b | 0x20) <= 'z';
}
constexpr bool isAsciiDigit(unsigned char b) {
    return b >= '0' && b <= '9';
}
constexpr bool isAsciiAlnum(unsigned char b) {
    return isAsciiAlpha(b) || isAsciiDigit(b);
}
constexpr bool isHexDigit(unsigned char b) {
    return isAsciiDigit(b) || ((b | 0x20) >= 'a' && (b | 0x20) <= 'f');
}
constexpr char asciiLower(char b) {
    return b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : b;
}
std::string asciiLowered(std::string_view s);
/// ASCII case-insensitive prefix test.
bool startsWithFold(std::string_view s, std::string_view prefix);

/// Classes of attribute names.
enum class AttrClass : uint8_t { Plain, Url, Style, Srcset, Html, Restricted, Script };
/// Classifies a lowercased attribute name.
AttrClass classifyAttr(std::string_view n);

/// Whether a URL may pass the scheme filter: no scheme, or http, https or mailto.
bool urlSchemeAllowed(std::string_view url);

/// The text with its style backslash escapes decoded.
std::string decodeStyle(std::string_view s);

/// The text with its HTML character references (named and numeric) decoded.
std::string decodeReferences(std::string_view s);

}  // namespace escape::rules
