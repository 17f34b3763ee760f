/*
 * Runs tables of cases through UTF-8 decoding and encoding, table-driven escaping, operand joining
 * and the layout of floating-point digits. The byte-escaping tests share kTable and kStops, the
 * second computed from the first at compile time, so the two must be passed together. Results come
 * back as string views that point either at the input or at storage from an arena, so the arenas
 * and buffers have to outlive them. Several tests compare data() pointers as well as contents,
 * which shows whether text was copied.
 */
#include "template/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/utf8.h"

namespace tmpl {
namespace {

// Empty input has its own expected outcome, size 0 with c 0, which keeps it apart from an invalid
// byte, where size is 1.
struct DecodeCase {
    std::string_view in;
    char32_t c;
    uint8_t size;
    bool valid;
};

void expectDecoded(const Decoded& d, const DecodeCase& want) {
    EXPECT_EQ(d.c, want.c);
    EXPECT_EQ(d.size, want.size);
    EXPECT_EQ(d.valid, want.valid);
}

// One convention everywhere: an invalid sequence is the single byte at its start, decoded as
// U+FFFD with the flag cleared, so that it stays apart from an encoded U+FFFD.
TEST(Utf8, DecodesTheFirstCharacter) {
    // Size counts only the bytes of the first character: in the second case C3 gives 3 and A9
    // gives 0x29, so 3 * 64 + 0x29 = 0xE9 with size 2, and the x is left unread.
    const DecodeCase cases[] = {
        {"a", 'a', 1, true},
        {"\xC3\xA9x", 0xE9, 2, true},
        {"\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
        {"\xEF\xBF\xBD", 0xFFFD, 3, true},
        {"\xC0\x80", 0xFFFD, 1, false},          // overlong
        {"\xE0\x80\x80", 0xFFFD, 1, false},      // overlong
        {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
        {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // past U+10FFFF
        {"\xE2\x82", 0xFFFD, 1, false},          // cut short
        {"\xE2\x28\xA1", 0xFFFD, 1, false},      // not a continuation
        {"\x80", 0xFFFD, 1, false},
        {"\xFF", 0xFFFD, 1, false},
        {"", 0, 0, false},
    };
    for (const DecodeCase& c : cases) {
        // PrintToString escapes unprintable bytes, so a failing case can still be identified when
        // its input is malformed.
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        expectDecoded(decodeUtf8(c.in), c);
    }
}

TEST(Utf8, DecodesTheLastCharacter) {
    // Failure at the end also has size 1, covering just the final byte. In E2 82 AC 80 the first
    // three bytes form a complete character, yet the stray 80 is what gets reported.
    const DecodeCase cases[] = {
        {"ab", 'b', 1, true},
        {"a\xE2\x82\xAC", 0x20AC, 3, true},
        {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
        {"a\xE2\x82", 0xFFFD, 1, false},          // a sequence cut short at the end
        {"\xE2\x82\xAC\x80", 0xFFFD, 1, false},   // one continuation too many
        {"\xED\xA0\x80", 0xFFFD, 1, false},       // surrogate
        {"x\x80\x80\x80\x80", 0xFFFD, 1, false},  // longer than any sequence
        {"", 0, 0, false},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
        expectDecoded(decodeLastUtf8(c.in), c);
    }
}

TEST(Utf8, EncodesScalarValuesAndReplacesTheRest) {
    // The last three rows are the edges of the rejected ranges: both ends of the surrogates and
    // the first value past U+10FFFF. Each is written as the three bytes of U+FFFD.
    const std::pair<char32_t, std::string_view> cases[] = {
        {'a', "a"},
        {0xE9, "\xC3\xA9"},
        {0x20AC, "\xE2\x82\xAC"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const auto& [c, want] : cases) {
        std::string out;
        appendUtf8(out, c);
        EXPECT_EQ(out, want) << std::hex << static_cast<uint32_t>(c);
    }
}

// ---- Byte tables ----

constexpr text::ByteTable kTable = [] {
    // Value initialization leaves the other entries empty, and an empty entry means the byte is
    // kept as it is. The entry at 0xFF exercises the highest index.
    text::ByteTable t{};
    t['<'] = "&lt;";
    t['&'] = "&amp;";
    t[0xFF] = "?";
    return t;
}();
constexpr text::StopTable kStops = text::stopsOf(kTable);

TEST(TextKernel, EscapesByTableAndKeepsACleanTextInPlace) {
    std::pmr::monotonic_buffer_resource arena;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"<", "&lt;"},
        {"a<b&c", "a&lt;b&amp;c"},
        {"long clean prefix<", "long clean prefix&lt;"},
        {"\xFF"
         "x<<",
         "?x&lt;&lt;"},
    };
    for (const auto& [in, want] : cases) {
        const std::string_view out = text::escapeBytes(&arena, in, kTable, kStops);
        EXPECT_EQ(out, want) << in;
        // Works as a test because no replacement in kTable equals the byte it replaces, so equal
        // contents mean that no stop was met.
        EXPECT_EQ(out.data() == in.data(), in == want) << in;  // a copy only when something changed
    }
}

// Short and long rewrites take different paths: every length around the switch, with stops side
// by side, far apart and at both ends, gives what replacing byte by byte gives.
TEST(TextKernel, RewritesLongAndShortTextsAlike) {
    std::pmr::monotonic_buffer_resource arena;
    // Reference result for the comparison below. The loop variable is unsigned so that byte 0xFF
    // indexes entry 255 instead of becoming a negative index where char is signed.
    const auto naive = [](std::string_view in) {
        std::string out;
        for (unsigned char c : in)
            out += kTable[c].empty() ? std::string(1, static_cast<char>(c)) : std::string(kTable[c]);
        return out;
    };
    const std::string_view patterns[] = {"<", "<<&", "ab<cdefgh&",
                                         "\xFF"
                                         "xyz"};
    for (size_t length : {1, 2, 100, 255, 256, 257, 258, 300, 1000, 5000}) {
        for (std::string_view pattern : patterns) {
            for (bool cleanRun : {false, true}) {
                // The prefix is 5 bytes, hence length + 5 below. Whole patterns are appended, so
                // the input may overshoot: length 1 with the ten-byte pattern gives 15 bytes.
                std::string in = "head ";
                while (in.size() < length + 5) in += pattern;
                // Adds a long stretch without stops, a single stop, and a tail that ends without
                // one.
                if (cleanRun) in += std::string(length, 'z') + "&" + std::string(length, 'y');
                const std::string_view out = text::escapeBytes(&arena, in, kTable, kStops);
                EXPECT_EQ(out, naive(in)) << length << " " << pattern << " " << cleanRun;
            }
        }
    }
}

TEST(TextKernel, EscapesAboveAsciiByCharacter) {
    std::pmr::monotonic_buffer_resource arena;
    constexpr text::AsciiTable kAscii = [] {
        text::AsciiTable t{};
        t['"'] = "\\\"";
        return t;
    }();
    constexpr text::StopTable kAsciiStops = text::stopsOf(kAscii, true);
    // Every character above ASCII becomes "#"; an invalid byte "!".
    const auto above = [](std::string_view s, size_t i, text::Rewriter& r) -> size_t {
        // Decoding starts at i, so an invalid sequence is consumed byte by byte: E2 82 x fails at
        // E2, then at 82, and gives "!!x".
        const Decoded d = decodeUtf8(s.substr(i));
        r.replace(i, d.size, d.valid ? "#" : "!");
        // Must match the length passed to replace, so that scanning resumes right after the
        // rewritten bytes.
        return d.size;
    };
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"abc", "abc"},
        {"a\"b", "a\\\"b"},
        {"\xC3\xA9\"\xE2\x82\xAC", "#\\\"#"},
        {"\xE2\x82x", "!!x"},
    };
    for (const auto& [in, want] : cases) {
        const std::string_view out = text::escapeAscii(&arena, in, kAscii, kAsciiStops, above);
        EXPECT_EQ(out, want) << in;
        EXPECT_EQ(out.data() == in.data(), in == want) << in;
    }
}

TEST(TextKernel, ScratchTextOutlivesItsBuilderAtAnySize) {
    std::pmr::monotonic_buffer_resource arena;
    std::vector<std::string_view> made;
    for (size_t n : {0, 5, 600, 5000}) {
        // The builder is destroyed at the end of each pass while its view is read after the loop,
        // so the finished characters must live in the arena.
        text::ScratchText b(&arena, 0);
        b.text().assign(n, 'x');
        made.push_back(b.finish());
    }
    EXPECT_EQ(made[0], "");
    EXPECT_EQ(made[1], std::string(5, 'x'));
    EXPECT_EQ(made[2], std::string(600, 'x'));
    EXPECT_EQ(made[3], std::string(5000, 'x'));
}

// ---- Joining operands ----

TEST(TextKernel, JoinsOperandsWithEachTreatmentOfAbsentOnes) {
    const Value a = Value::text("a"), one = Value::integer(1), two = Value::integer(2), nil;
    struct Case {
        std::vector<Value> args;
        text::Absent absent;
        std::string_view want;
        bool view;  ///< the result is the lone text operand's own view
    };
    // A space separates two neighbours only when neither is a text: 1 and 2 give "1 2", but a and
    // 1 give "a1". A skipped operand leaves no extra space behind.
    const Case cases[] = {
        {{a}, text::Absent::NoValue, "a", true},
        {{a}, text::Absent::Skipped, "a", true},
        {{one, two}, text::Absent::Nil, "1 2", false},
        {{a, one}, text::Absent::Nil, "a1", false},
        {{}, text::Absent::NoValue, "", false},
        {{nil}, text::Absent::NoValue, "<no value>", false},
        {{nil, one}, text::Absent::NoValue, "<no value>1", false},  // "<no value>" spaces as a text
        {{nil, one}, text::Absent::Nil, "<nil> 1", false},
        {{nil}, text::Absent::Nil, "<nil>", false},
        {{nil, a}, text::Absent::Skipped, "a", true},
        {{one, nil, two}, text::Absent::Skipped, "1 2", false},
        {{nil}, text::Absent::Skipped, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.want));
        std::pmr::monotonic_buffer_resource arena;
        // Declared inside the loop so that each case starts with an empty buffer, and before the
        // result, which may point into it.
        std::pmr::string buf(&arena);
        const std::string_view out = text::joinOperands(c.args, c.absent, buf);
        EXPECT_EQ(out, c.want);
        // The args hold copies of a, so this also relies on a copied Value keeping the same text
        // pointer.
        EXPECT_EQ(out.data() == a.asText().data(), c.view);
    }
}

// ---- Digit placement ----

struct Sink {
    // Collects what the digit functions emit through the two operations below.
    std::string s;
    void push(char c) { s.push_back(c); }
    void append(std::string_view v) { s.append(v); }
};

TEST(TextKernel, PlacesShortestDigits) {
    struct Case {
        double v;
        // Left empty to skip the plain check for that row.
        std::string_view plain;
        std::string_view exponent2;  ///< with at least two exponent digits
        std::string_view exponent1;
    };
    // The exponent width is a minimum: 3 gives e+00 or e+0, while 300 keeps its three digits in
    // both forms. For 1152921504606846976 the shortest digits are 1152921504606847, so plain form
    // pads three zeros to restore the magnitude.
    const Case cases[] = {
        {0, "0", "0e+00", "0e+0"},
        {3, "3", "3e+00", "3e+0"},
        {0.1, "0.1", "1e-01", "1e-1"},
        {0.00012, "0.00012", "1.2e-04", "1.2e-4"},
        {123.456, "123.456", "1.23456e+02", "1.23456e+2"},
        {1e20, "100000000000000000000", "1e+20", "1e+20"},
        {1152921504606846976.0, "1152921504606847000", "1.152921504606847e+18", "1.152921504606847e+18"},
        {5e-324, "", "5e-324", "5e-324"},
        {1.5e300, "", "1.5e+300", "1.5e+300"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exponent2);
        const text::ShortestDigits d = text::shortestDigits(c.v);
        if (!c.plain.empty()) {
            Sink plain;
            text::appendPlain(plain, d);
            EXPECT_EQ(plain.s, c.plain);
        }
        Sink e2, e1;
        text::appendExponentForm(e2, d, 'e', 2);
        text::appendExponentForm(e1, d, 'e', 1);
        EXPECT_EQ(e2.s, c.exponent2);
        EXPECT_EQ(e1.s, c.exponent1);
    }
    // The smallest positive double has the single digit 5 in the 324th decimal place, hence 323
    // zeros after the point.
    Sink tiny;
    text::appendPlain(tiny, text::shortestDigits(5e-324));
    EXPECT_EQ(tiny.s, "0." + std::string(323, '0') + "5");
}

}  // namespace
}  // namespace tmpl
