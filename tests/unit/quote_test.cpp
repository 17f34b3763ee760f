/*
 * Checks how template text is turned into quoted literals and code point labels, and which
 * characters count as printable. One table drives both quoting modes: the default leaves printable
 * characters outside ASCII as they are, and the ASCII mode writes them as lowercase hex escapes.
 * Bytes that are not valid UTF-8 are escaped one at a time in both modes, so no input byte is
 * lost.
 */
#include "template/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tmpl {
namespace {

// One input with its expected literal in each mode, surrounding quotes included. The note only
// labels a failure.
struct QuoteCase {
    std::string_view input;
    std::string_view plain;
    std::string_view ascii;
    const char* note;
};

TEST(Quote, EscapesByCharacterClass) {
    const QuoteCase cases[] = {
        {"", R"("")", R"("")", "empty"},
        {"a b", R"("a b")", R"("a b")", "plain ASCII with a space"},
        {"\"\\", R"("\"\\")", R"("\"\\")", "quote and backslash"},
        {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")", "named controls"},
        {std::string_view("\0\x1f\x7f", 3), R"("\x00\x1f\x7f")", R"("\x00\x1f\x7f")", "other controls"},
        {"\xff", R"("\xff")", R"("\xff")", "invalid byte"},
        {"\xc3", R"("\xc3")", R"("\xc3")", "truncated sequence"},
        {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")", "overlong form is two invalid bytes"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")", "encoded surrogate"},
        {"é", "\"é\"", R"("\u00e9")", "printable letter"},
        {"\u00a0", R"("\u00a0")", R"("\u00a0")", "no-break space is not printable"},
        {"\u0085", R"("\u0085")", R"("\u0085")", "C1 control"},
        {"\u200b", R"("\u200b")", R"("\u200b")", "format character"},
        {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")", "symbol outside the BMP"},
        {"\U000E0001", R"("\U000e0001")", R"("\U000e0001")", "unprintable outside the BMP"},
        {"\u0301", "\"\u0301\"", R"("\u0301")", "combining mark"},
        {"\uFFFD", "\"\uFFFD\"", R"("\ufffd")", "the replacement character itself is printable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(quoted(c.input), c.plain);
        // The existing text must still be there afterwards, which shows that appendQuoted adds to
        // the string and does not replace it.
        std::string ascii = "prefix:";
        appendQuoted(ascii, c.input, true);
        EXPECT_EQ(ascii, "prefix:" + std::string(c.ascii));
    }
}

// The number is uppercase hex padded to at least four digits, so 0x7F gives U+007F and 0x1F600
// keeps its five. The character follows in single quotes only when it is printable. 0x110000, one
// past the last Unicode code point, still gets its number.
TEST(Quote, CodePointForm) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {U'#', "U+0023 '#'"},
        {U'\f', "U+000C"},
        {U'=', "U+003D '='"},
        {0x7F, "U+007F"},
        {U'é', "U+00E9 'é'"},
        {0xFFFD, "U+FFFD '\uFFFD'"},
        {0x1F600, "U+1F600 '\U0001F600'"},
        {0xE0001, "U+E0001"},
        {0x110000, "U+110000"},
        {U' ', "U+0020 ' '"},
    };
    for (const auto& [c, want] : cases) {
        std::string out;
        appendCodePoint(out, c);
        // The cast makes a failure show the code point as a number.
        EXPECT_EQ(out, want) << static_cast<uint32_t>(c);
    }
}

// Being a space does not decide the result: U+0020 is printable, but the ideographic space is not.
// A lone surrogate such as 0xD800 is rejected as well.
TEST(Quote, PrintableClasses) {
    EXPECT_TRUE(isPrintable(U'a'));
    EXPECT_TRUE(isPrintable(U'٣'));  // Arabic-Indic digit
    EXPECT_TRUE(isPrintable(U'€'));
    EXPECT_TRUE(isPrintable(U' '));
    EXPECT_FALSE(isPrintable(U'\t'));
    EXPECT_FALSE(isPrintable(0x2028));  // line separator
    EXPECT_FALSE(isPrintable(0x3000));  // ideographic space
    EXPECT_FALSE(isPrintable(0xD800));
    EXPECT_FALSE(isPrintable(0xE000));  // private use
    EXPECT_FALSE(isPrintable(0x0378));  // unassigned
}

}  // namespace
}  // namespace tmpl
