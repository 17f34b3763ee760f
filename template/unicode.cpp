/*
 * Classifies characters and maps some of them to lower-case ASCII by binary search in constant
 * tables. The tables come from unicode_tables.inc, included after the two structs that their
 * entries use.
 */
#include "template/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace tmpl {
namespace {

struct CodeRange {
    char32_t first;
    char32_t last;
};

struct LowerAscii {
    char32_t c;
    char lower;
};

#include "unicode_tables.inc"

// Ranges must be sorted and must not overlap. Only the last range starting at or before c can hold
// it: with 10-20 and 30-40, 25 is checked against 20 and fails.
template <size_t N>
bool inRanges(const CodeRange (&ranges)[N], char32_t c) {
    const auto* after = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                         [](char32_t v, const CodeRange& r) { return v < r.first; });
    return after != std::begin(ranges) && c <= std::prev(after)->last;
}

}  // namespace

bool isLetterOrDigit(char32_t c) {
    return inRanges(kLetterOrDigit, c);
}

bool isGraphic(char32_t c) {
    return inRanges(kGraphic, c);
}

bool isWhiteSpace(char32_t c) {
    return inRanges(kWhiteSpace, c);
}

char32_t lowerToAscii(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    const auto* at = std::lower_bound(std::begin(kLowerAscii), std::end(kLowerAscii), c,
                                      [](const LowerAscii& e, char32_t v) { return e.c < v; });
    // lower_bound may stop at a larger entry, so equality is checked; a character without an entry
    // is returned unchanged.
    return at != std::end(kLowerAscii) && at->c == c ? static_cast<char32_t>(at->lower) : c;
}

}  // namespace tmpl
