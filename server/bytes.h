#pragma once
// Byte classes and small text helpers shared by the head reader, the chunked decoder and the
// response writer: each byte rule is written here once.
// Everything here is constexpr or inline, allocation-free and thread-safe.

#include <algorithm>
#include <array>
#include <string_view>

namespace server {

namespace detail {
template <typename Pred>
constexpr std::array<bool, 256> makeTable(Pred pred) {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = pred(static_cast<unsigned char>(c));
    return t;
}
constexpr bool isAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool inSet(unsigned char c, std::string_view set) {
    return std::ranges::any_of(set, [c](char s) { return static_cast<unsigned char>(s) == c; });
}
}  // namespace detail

/// Token bytes: method names and field names.
inline constexpr auto kTokenByte = detail::makeTable(
    [](unsigned char c) { return detail::isAlnum(c) || detail::inSet(c, "!#$%&'*+-.^_`|~"); });

/// Bytes allowed in a Host field value.
inline constexpr auto kHostByte = detail::makeTable(
    [](unsigned char c) { return detail::isAlnum(c) || detail::inSet(c, "!$%&'()*+,-.:;=[]_~"); });

/// Control bytes: 00-1F and 7F.
inline constexpr auto kControlByte = detail::makeTable([](unsigned char c) { return c < 0x20 || c == 0x7f; });

/// 1 when `c` may not stand in a field value (a control byte other than tab), else 0. Written
/// without a branch or a table, so that a loop or-ing it over a value runs over many bytes at a
/// time.
inline constexpr unsigned valueControlBit(unsigned char c) {
    return (static_cast<unsigned>(c < 0x20) & static_cast<unsigned>(c != '\t')) |
           static_cast<unsigned>(c == 0x7f);
}

/// Whether `c` may not stand in a field value: a control byte other than tab.
inline constexpr bool isValueControl(unsigned char c) {
    return valueControlBit(c) != 0;
}

/// The value of the hexadecimal digit `c` (either case), or -1 when `c` is not one.
inline constexpr int hexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// Whether every byte of `s` is a token byte (true for an empty `s`).
inline constexpr bool allTokenBytes(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return kTokenByte[static_cast<unsigned char>(c)]; });
}

/// Bytes a URL path keeps as they are; every other byte is written as %XX.
inline constexpr auto kPathKeepByte = detail::makeTable(
    [](unsigned char c) { return detail::isAlnum(c) || detail::inSet(c, "-_.~$&+,/:;=@"); });

inline constexpr unsigned char lowerAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + 32 : c;
}

/// ASCII case-insensitive equality.
inline constexpr bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

inline constexpr bool isSpaceTab(char c) {
    return c == ' ' || c == '\t';
}

/// `s` without leading and trailing spaces and tabs.
inline constexpr std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && isSpaceTab(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpaceTab(s.back())) s.remove_suffix(1);
    return s;
}

/// `s` without leading and trailing spaces, tabs, CRs and LFs: the bytes a length value may
/// carry around it.
inline constexpr std::string_view trimWhiteSpace(std::string_view s) {
    auto white = [](char c) { return isSpaceTab(c) || c == '\n' || c == '\r'; };
    while (!s.empty() && white(s.front())) s.remove_prefix(1);
    while (!s.empty() && white(s.back())) s.remove_suffix(1);
    return s;
}

/// Whether the comma-separated list `v` holds `token` (lower case), ignoring case and the spaces
/// and tabs around each element.
inline constexpr bool listHasToken(std::string_view v, std::string_view token) {
    while (true) {
        size_t comma = v.find(',');
        if (equalFold(trimSpaceTab(v.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) return false;
        v.remove_prefix(comma + 1);
    }
}

/// Whether `token` (lower case) occurs in `v`, ignoring case, bounded on each side by the text's
/// edge, a space, a comma or a tab. Used on the first value of a field.
inline constexpr bool hasToken(std::string_view v, std::string_view token) {
    if (token.empty() || token.size() > v.size()) return false;
    auto boundary = [](char c) { return isSpaceTab(c) || c == ','; };
    for (size_t sp = 0; sp + token.size() <= v.size(); ++sp) {
        if (sp > 0 && !boundary(v[sp - 1])) continue;
        size_t end = sp + token.size();
        if (end != v.size() && !boundary(v[end])) continue;
        if (equalFold(v.substr(sp, token.size()), token)) return true;
    }
    return false;
}

}  // namespace server
