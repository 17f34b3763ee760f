/*
 * Checks four character functions in two passes: a short table of boundary and odd characters with
 * hand-written answers, then a sweep of U+0000 to U+10FFFF against ICU. The passes share no state
 * and can run in either order. Values above U+10FFFF are tested only in the table, since the sweep
 * stops there.
 */
#include "template/unicode.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>

namespace tmpl {
namespace {

struct PropertyCase {
    char32_t c;
    bool letterOrDigit;
    bool graphic;
    bool whiteSpace;
    // The expected lowerToAscii() result: the input itself unless its lower case is ASCII. U+212A
    // gives 'k', but U+00C9 stays 0xC9 because its lower case, U+00E9, is outside ASCII.
    char32_t lower;
    const char* note;
};

TEST(Unicode, PropertiesOfChosenCharacters) {
    const PropertyCase cases[] = {
        {U'a', true, true, false, U'a', "ASCII letter"},
        {U'Z', true, true, false, U'z', "ASCII capital lowers to ASCII"},
        {U'7', true, true, false, U'7', "ASCII digit"},
        {U' ', false, false, true, U' ', "the ASCII space is white space, not graphic"},
        {U'\t', false, false, true, U'\t', "tab"},
        {U'_', false, true, false, U'_', "connector punctuation"},
        {0x00, false, false, false, 0x00, "NUL, the first code point"},
        {0x85, false, false, true, 0x85, "next line: a control that is white space"},
        {0xA0, false, false, true, 0xA0, "no-break space"},
        {0xB2, false, true, false, 0xB2, "superscript two: a number, not a decimal digit"},
        {0xC9, true, true, false, 0xC9, "capital E acute lowers outside ASCII"},
        {0x130, true, true, false, U'i', "capital I with dot above lowers to ASCII i"},
        {0x212A, true, true, false, U'k', "Kelvin sign lowers to ASCII k"},
        {0x0301, false, true, false, 0x0301, "combining mark"},
        {0x0663, true, true, false, 0x0663, "Arabic-Indic digit three"},
        {0x1680, false, false, true, 0x1680, "ogham space mark"},
        {0x200B, false, false, false, 0x200B, "zero width space: a format character"},
        {0x2028, false, false, true, 0x2028, "line separator"},
        {0x3000, false, false, true, 0x3000, "ideographic space"},
        {0x4E00, true, true, false, 0x4E00, "CJK ideograph"},
        {0xD800, false, false, false, 0xD800, "surrogate"},
        {0xE000, false, false, false, 0xE000, "private use"},
        {0xFFFD, false, true, false, 0xFFFD, "replacement character"},
        {0x1F600, false, true, false, 0x1F600, "emoji outside the BMP"},
        {0xE0001, false, false, false, 0xE0001, "language tag: format"},
        {0x10FFFF, false, false, false, 0x10FFFF, "the last code point, a noncharacter"},
        {0x110000, false, false, false, 0x110000, "past the last code point"},
        {0xFFFFFFFF, false, false, false, 0xFFFFFFFF, "the largest value"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message, which would otherwise show only the compared values.
        SCOPED_TRACE(c.note);
        EXPECT_EQ(isLetterOrDigit(c.c), c.letterOrDigit);
        EXPECT_EQ(isGraphic(c.c), c.graphic);
        EXPECT_EQ(isWhiteSpace(c.c), c.whiteSpace);
        EXPECT_EQ(lowerToAscii(c.c), c.lower);
    }
}

// The tables are made from the character database this build links the test against: every code
// point must get the answer the database gives, so a range lost, merged or cut short shows here.
TEST(Unicode, EveryCodePointAgreesWithTheCharacterDatabase) {
    // Only decimal digits (Nd) count here, while the graphic mask takes every number category:
    // U+00B2 is category No, so it is graphic but not a letter or digit. Separators and the
    // control, format, surrogate, private-use and unassigned categories are in neither mask.
    constexpr uint32_t kNameMask = U_GC_L_MASK | U_GC_ND_MASK;
    constexpr uint32_t kGraphicMask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
    int wrong = 0;
    // Surrogates are visited too. The sweep stops at the tenth mismatch, so a badly broken table
    // does not flood the log.
    for (UChar32 c = 0; c <= 0x10FFFF && wrong < 10; ++c) {
        const auto ch = static_cast<char32_t>(c);
        const uint32_t mask = U_GET_GC_MASK(c);
        const UChar32 lower = u_tolower(c);
        const char32_t expectedLower = lower < 0x80 ? static_cast<char32_t>(lower) : ch;
        // U_GET_GC_MASK sets the single bit of the character's category, so a nonzero AND means
        // membership. u_isUWhiteSpace follows the White_Space property; u_isWhitespace would
        // reject no-break spaces such as U+00A0.
        const bool ok = isLetterOrDigit(ch) == ((mask & kNameMask) != 0) &&
                        isGraphic(ch) == ((mask & kGraphicMask) != 0) &&
                        isWhiteSpace(ch) == (u_isUWhiteSpace(c) != 0) && lowerToAscii(ch) == expectedLower;
        if (!ok) {
            ++wrong;
            ADD_FAILURE() << "U+" << std::hex << c;
        }
    }
    // A count of 10 means at least ten, as the loop ends there.
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tmpl
