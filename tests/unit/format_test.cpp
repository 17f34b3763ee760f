/*
 * Checks the text writers of template/format.h by comparing their output with literal expected
 * strings. A fixture builds one page record over three items and wraps the append functions, so a
 * test passes operands in and gets a plain string back. The first tests cover plain text forms,
 * joining and type names. The later ones run tables of printf formats by operand kind, then list
 * addresses and the limits on width and precision. Many tables lean on rules that earlier ones pin
 * down, such as the default verb matching the plain text form.
 */
#include "template/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include "app/page.h"
#include "tests/unit/value_shorthands.h"

namespace tmpl {
namespace {

// The expected text is an owned string because some rows build it by concatenation, and a view of
// such a temporary would dangle once the table is built. The format can stay a view, since the
// rows pass string literals.
struct PrintfCase {
    std::string_view format;
    std::vector<Value> args;
    std::string want;
};

/// The page record and its items, plus shorthands for operands.
class FormatTest : public ::testing::Test {
  protected:
    // Members are initialized in declaration order, not in the order written here. items_
    // therefore has to stay declared above page_, or makePageData would be handed an array that
    // does not exist yet.
    FormatTest() : page_(app::makePageData(items_)) {}

    Value page() const { return app::pageValue(page_); }
    // Field 1 is the item list and field 0 the page title, as the %+v row for the page shows.
    // Reordering the record's fields would break this index and, through it, item().
    Value todos() const { return page().field(1); }
    Value item(uint32_t i) const { return todos().listItem(i); }

    // The writer appends to an arena-backed string, and the result is copied into an ordinary one,
    // so callers hold nothing that depends on the arena.
    std::string text(const Value& v) {
        std::pmr::string out(&arena_);
        appendText(out, v);
        return std::string(out);
    }
    std::string printf(std::string_view format, std::vector<Value> args) {
        std::pmr::string out(&arena_);
        appendPrintf(out, format, args);
        return std::string(out);
    }

    // Uses a non-fatal expectation, so one wrong row does not hide the rows after it.
    void expectAll(const std::vector<PrintfCase>& cases) {
        for (const auto& c : cases) {
            // All rows fail at the same source line, so the trace with the format is what tells
            // them apart in the test log.
            SCOPED_TRACE(testing::Message() << "format " << c.format);
            EXPECT_EQ(printf(c.format, c.args), c.want);
        }
    }

    std::array<app::Todo, 3> items_;
    app::TodoPageData page_;
    // A monotonic buffer frees nothing until it is destroyed, so the strings built in one test add
    // up. Each test gets a new fixture and with it an empty arena.
    std::pmr::monotonic_buffer_resource arena_;
};

using namespace shorthand;

// Pins the shortest text that still identifies the value, which is why 0.1 + 0.2 shows seventeen
// digits. The switch to exponent form is tested on both sides: 999999 has exponent 5 and stays
// plain, 1e6 has exponent 6 and becomes 1e+06; 0.0001 stays plain, 0.00001 becomes 1e-05. An
// infinite imaginary part keeps a single plus sign, and a NaN one gains a plus.
TEST_F(FormatTest, TextFormOfScalars) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        Value v;
        std::string_view want;
    } cases[] = {
        {S("Task 1"), "Task 1"},
        {S(""), ""},
        {B(true), "true"},
        {B(false), "false"},
        {I(0), "0"},
        {I(-42), "-42"},
        {I(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {U8(77), "77"},
        {U8(255), "255"},
        {kNil, "<nil>"},
        // Floating: shortest digits; exponent form when the exponent is below -4 or at least 6.
        {F(0), "0"},
        {F(-0.0), "-0"},
        {F(3), "3"},
        {F(0.5), "0.5"},
        {F(-2.5), "-2.5"},
        {F(1000), "1000"},
        {F(123456), "123456"},
        {F(999999), "999999"},
        {F(1e6), "1e+06"},
        {F(1234567), "1.234567e+06"},
        {F(0.0001), "0.0001"},
        {F(0.00012), "0.00012"},
        {F(0.00001), "1e-05"},
        {F(1.5e-7), "1.5e-07"},
        {F(1e21), "1e+21"},
        {F(1e100), "1e+100"},
        {F(0.1 + 0.2), "0.30000000000000004"},
        {F(5e-324), "5e-324"},
        {F(inf), "+Inf"},
        {F(-inf), "-Inf"},
        {F(std::nan("")), "NaN"},
        // Complex: the imaginary part always with its sign.
        {C(1, 2), "(1+2i)"},
        {C(0, 2), "(0+2i)"},
        {C(1.5, -0.5), "(1.5-0.5i)"},
        {C(1e6, 1e-5), "(1e+06+1e-05i)"},
        {C(0, inf), "(0+Infi)"},
        {C(0, std::nan("")), "(0+NaNi)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(text(c.v), c.want);
        // The default verb of printf writes the same text.
        EXPECT_EQ(printf("%v", {c.v}), c.want);
    }
}

TEST_F(FormatTest, TextFormOfRecordsAndLists) {
    EXPECT_EQ(text(item(0)), "{Task 1 false}");
    EXPECT_EQ(text(todos()), "[{Task 1 false} {Task 2 true} {Task 3 true}]");
    EXPECT_EQ(text(page()), "{My TODO list [{Task 1 false} {Task 2 true} {Task 3 true}]}");
    // The last two arguments are length and capacity, so this list has room for three items but
    // holds none, and nothing of the backing array may be printed.
    EXPECT_EQ(text(Value::list(&app::kTodoType, items_.data(), 0, 3)), "[]");
    // A list shows its length, not its capacity.
    EXPECT_EQ(text(Value::list(&app::kTodoType, items_.data() + 1, 1, 2)), "[{Task 2 true}]");
    EXPECT_EQ(printf("%v", {todos()}), text(todos()));
}

// The print form puts a space only where neither neighbour is a text: a, 1, 2, b gives "a1 2b",
// with one space between the numbers. Nil counts as a non-text. The println form puts a space
// between all operands and ends with a newline, even with no operands.
TEST_F(FormatTest, PrintJoinsWithSpacesBetweenNonTexts) {
    struct Case {
        std::vector<Value> args;
        std::string_view print, println;
    } cases[] = {
        {{I(1), I(2)}, "1 2", "1 2\n"},
        {{S("a"), I(1), I(2), S("b")}, "a1 2b", "a 1 2 b\n"},
        {{S("Task 1"), B(false)}, "Task 1false", "Task 1 false\n"},
        {{B(false), B(false)}, "false false", "false false\n"},
        {{kNil, I(1)}, "<nil> 1", "<nil> 1\n"},
        {{kNil, S("x"), kNil}, "<nil>x<nil>", "<nil> x <nil>\n"},
        {{S("a"), S("b")}, "ab", "a b\n"},
        {{}, "", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.print);
        std::pmr::string out(&arena_);
        appendPrint(out, c.args);
        EXPECT_EQ(out, c.print);
        // Both functions append, so without clearing, the second comparison would see the first
        // result in front of its own.
        out.clear();
        appendPrintln(out, c.args);
        EXPECT_EQ(out, c.println);
    }
}

// A record's name carries its "main." prefix, and a list's name is its item type's name after
// "[]". Nil has no type name and gives the same "<nil>" as its text form.
TEST_F(FormatTest, TypeNames) {
    EXPECT_EQ(typeName(S("")), "string");
    EXPECT_EQ(typeName(B(true)), "bool");
    EXPECT_EQ(typeName(I(1)), "int");
    EXPECT_EQ(typeName(U8(1)), "uint8");
    EXPECT_EQ(typeName(F(1)), "float64");
    EXPECT_EQ(typeName(C(1, 1)), "complex128");
    EXPECT_EQ(typeName(page()), "main.TodoPageData");
    EXPECT_EQ(typeName(item(0)), "main.Todo");
    EXPECT_EQ(typeName(todos()), "[]main.Todo");
    EXPECT_EQ(typeName(kNil), "<nil>");
}

// A bad directive leaves an error note in the output and formatting goes on, except where a
// directive ends without a verb, which ends the format. That ending consumes no operand, so "%5"
// with one operand also reports it as EXTRA. Using an explicit index turns the EXTRA report off:
// "%[2]d" with three operands prints just "2".
TEST_F(FormatTest, PrintfErrorForms) {
    // An index moves the position for what follows. In "%[2]*d" with two operands the second
    // becomes the width, the position moves to a third, and the result is MISSING. A bad index
    // leaves the position alone, so "%[3]d %d" still prints 1 for its second directive. A rejected
    // width operand is consumed all the same: "x" and 42 give BADWIDTH followed by 42. A negative
    // width operand means left alignment, and a negative precision operand means no precision.
    expectAll({
        {"%d", {}, "%!d(MISSING)"},
        {"%d %d", {I(1)}, "1 %!d(MISSING)"},
        {"%d", {S("x")}, "%!d(string=x)"},
        {"%d", {I(1), I(2)}, "1%!(EXTRA int=2)"},
        {"x", {I(1), S("a"), kNil}, "x%!(EXTRA int=1, string=a, <nil>)"},
        {"%d", {I(1), F(2.5)}, "1%!(EXTRA float64=2.5)"},
        {"%!", {}, "%!!(MISSING)"},
        {"%!", {I(1)}, "%!!(int=1)"},
        {"%", {}, "%!(NOVERB)"},
        {"abc%-", {}, "abc%!(NOVERB)"},
        {"%d", {kNil}, "%!d(<nil>)"},
        {"%s", {kNil}, "%!s(<nil>)"},
        {"%v|%T", {kNil, kNil}, "<nil>|<nil>"},
        {"%w", {I(1)}, "%!w(int=1)"},
        {"%t", {I(1)}, "%!t(int=1)"},
        {"%s", {F(1.5)}, "%!s(float64=1.5)"},
        {"%d", {B(true)}, "%!d(bool=true)"},
        {"%e", {I(1)}, "%!e(int=1)"},
        {"%c", {S("a")}, "%!c(string=a)"},
        {"%z", {C(1, 2)}, "%!z(complex128=(1+2i))"},
        {"%p", {I(1)}, "%!p(int=1)"},
        {"%\xc3\xa9", {I(1)}, "%!\xc3\xa9(int=1)"},
        // The bad operand is shown with the directive's flags, width and precision.
        {"%5d", {S("ab")}, "%!d(string=   ab)"},
        {"%.1d", {S("ab")}, "%!d(string=a)"},
        {"%+s", {I(5)}, "%!s(int=+5)"},
        // Operand indexes.
        {"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
        {"%[3]d", {I(1), I(2)}, "%!d(BADINDEX)"},
        {"%[0]d", {I(1)}, "%!d(BADINDEX)"},
        {"%[x]d", {I(1)}, "%!d(BADINDEX)"},
        {"%[1d", {I(1)}, "%!d(BADINDEX)"},
        {"%[]d", {I(1)}, "%!d(BADINDEX)"},
        {"%[1]2d", {I(1)}, "%!d(BADINDEX)"},
        {"%[1].2d", {I(1)}, "%!d(BADINDEX)"},
        {"%[2]d", {I(1), I(2), I(3)}, "2"},
        {"%[1]d %d", {I(1), I(2)}, "1 2"},
        {"%[2]d %d", {I(1), I(2), I(3)}, "2 3"},
        {"%[3]d %d", {I(1)}, "%!d(BADINDEX) 1"},
        {"%[1]d %[1]v %[1]x", {I(10)}, "10 10 a"},
        // Width and precision from operands.
        {"%*d", {I(5), I(42)}, "   42"},
        {"%*d", {U8(3), I(4)}, "  4"},
        {"%*d", {I(-4), I(7)}, "7   "},
        {"%*d", {S("x"), I(42)}, "%!(BADWIDTH)42"},
        {"%*d", {}, "%!(BADWIDTH)%!d(MISSING)"},
        {"%*d", {I(1000001), I(1)}, "%!(BADWIDTH)1"},
        {"%-*d|", {I(1000000), I(1)}, "1" + std::string(999999, ' ') + "|"},
        {"%.*d", {I(3), I(7)}, "007"},
        {"%.*d", {F(3), I(7)}, "%!(BADPREC)7"},
        {"%.*d", {I(-1), I(7)}, "7"},
        {"%[2]*[1]d", {I(12), I(5)}, "   12"},
        {"%.[2]*[1]d", {I(7), I(3)}, "007"},
        {"%[2]*d", {I(12), I(5)}, "%!d(MISSING)"},
        // Numbers that would exceed the cap end the directive and the format.
        {"%100000000d|%d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
        {"%.100000000d", {}, "%!(NOVERB)"},
        {"%.", {I(1)}, "%!.(int=1)"},
        {"%5", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
        {"%%", {}, "%"},
        {"%d%%", {I(5)}, "5%"},
        {"100%% of %d", {I(3)}, "100% of 3"},
    });
}

// The sign takes part in the width, so "%+05d" of 5 is "+0005". A precision or the minus flag
// switches zero filling off, which is why "%08.3d" pads with spaces. The 0x prefix comes on top of
// a zero-filled width: "%#08x" of 255 has eight digits and ten characters.
TEST_F(FormatTest, PrintfIntegers) {
    // Negative numbers print as a sign and a magnitude in every base, and the smallest int64 is
    // included because its magnitude does not fit the signed type. Zero with precision 0 prints no
    // digits at all. Code points outside Unicode's range, surrogates and negative numbers become
    // U+FFFD under %c, while %U shows the raw 64-bit value.
    expectAll({
        {"%d", {I(-5)}, "-5"},
        {"%05d", {I(-5)}, "-0005"},
        {"%8.3d", {I(5)}, "     005"},
        {"%08.3d", {I(5)}, "     005"},
        {"%+d", {I(5)}, "+5"},
        {"% d", {I(5)}, " 5"},
        {"%+05d", {I(5)}, "+0005"},
        {"%-4d|", {I(7)}, "7   |"},
        {"%-04d|", {I(7)}, "7   |"},
        {"%0-4d|", {I(7)}, "7   |"},
        {"%.0d", {I(0)}, ""},
        {"%3.0d|", {I(0)}, "   |"},
        {"%.0d", {I(3)}, "3"},
        {"%x", {I(-255)}, "-ff"},
        {"%X", {I(255)}, "FF"},
        {"%#x", {I(255)}, "0xff"},
        {"%#X", {I(255)}, "0XFF"},
        {"%#08x", {I(255)}, "0x000000ff"},
        {"%o", {I(8)}, "10"},
        {"%#o", {I(8)}, "010"},
        {"%#o", {I(0)}, "0"},
        {"%#.3o", {I(8)}, "010"},
        {"%O", {I(8)}, "0o10"},
        {"%b", {I(5)}, "101"},
        {"%#b", {I(5)}, "0b101"},
        {"%b", {I(-5)}, "-101"},
        {"%d", {I(std::numeric_limits<int64_t>::min())}, "-9223372036854775808"},
        {"%x", {I(std::numeric_limits<int64_t>::min())}, "-8000000000000000"},
        {"%d|%x|%v", {U8(77), U8(77), U8(77)}, "77|4d|77"},
        {"%#v", {U8(77)}, "0x4d"},
        {"%#v", {I(77)}, "77"},
        {"%+v", {I(5)}, "5"},
        {"%c", {I(77)}, "M"},
        {"%c", {I(0x20AC)}, "\u20ac"},
        {"%3c|", {I(77)}, "  M|"},
        {"%c", {I(0x110000)}, "\ufffd"},
        {"%c", {I(0xD800)}, "\ufffd"},
        {"%c", {I(-1)}, "\ufffd"},
        {"%c", {U8(77)}, "M"},
        {"%q", {I(77)}, "'M'"},
        {"%q", {I('\'')}, R"('\'')"},
        {"%q", {I('"')}, "'\"'"},
        {"%q", {I('\n')}, R"('\n')"},
        {"%q", {I(0xE9)}, "'\u00e9'"},
        {"%+q", {I(0xE9)}, R"('\u00e9')"},
        {"%q", {I(0x110000)}, "'\ufffd'"},
        {"%U", {I(77)}, "U+004D"},
        {"%U", {I(0x1F600)}, "U+1F600"},
        {"%#U", {I(77)}, "U+004D 'M'"},
        {"%#U", {I(10)}, "U+000A"},
        {"%.6U", {I(77)}, "U+00004D"},
        {"%8U|", {I(77)}, "  U+004D|"},
        // The quoted character counts as four characters of the width: space, quote, it, quote.
        {"%#10U|", {I(77)}, "U+004D 'M'|"},
        {"%#-12U|", {I(0xE9)}, "U+00E9 '\u00e9'  |"},
        {"%U", {I(-1)}, "U+FFFFFFFFFFFFFFFF"},
    });
}

// Exact ties round to even: 2.5 with "%.0f" gives 2, and 1.5 with "%.0x" rounds its leading digit
// up to 2, written as 0x1p+01. Infinities are padded with spaces even when the zero flag is set.
// For a complex value, flags, width and precision apply to each part separately, so "%5v" makes
// both numbers five wide inside one pair of parentheses.
TEST_F(FormatTest, PrintfFloatsAndComplex) {
    const double inf = std::numeric_limits<double>::infinity();
    // The %b rows show an integer mantissa and a power of two: 4503599627370496 is 2 to the 52nd,
    // so with p-52 it equals 1. Precision 0 under %g acts as 1, turning 26 into 3e+01. The # flag
    // keeps trailing zeros, giving 1 six significant digits.
    expectAll({
        {"%.2f", {F(3.14159)}, "3.14"},
        {"%08.3f", {F(-3.14159)}, "-003.142"},
        {"%08.3f", {F(3.14159)}, "0003.142"},
        {"%+08.3f", {F(3.14159)}, "+003.142"},
        {"%-8.3f|", {F(3.14159)}, "3.142   |"},
        {"% .1f", {F(2)}, " 2.0"},
        {"%f", {F(3)}, "3.000000"},
        {"%F", {F(3)}, "3.000000"},
        {"%.0f", {F(2.5)}, "2"},
        {"%#.0f", {F(2)}, "2."},
        {"%e", {F(3.14159)}, "3.141590e+00"},
        {"%e", {F(1e6)}, "1.000000e+06"},
        {"%E", {F(1e-10)}, "1.000000E-10"},
        {"%.1e", {F(12345)}, "1.2e+04"},
        {"%+.1e", {F(12345)}, "+1.2e+04"},
        {"%e", {F(1e300)}, "1.000000e+300"},
        {"%g", {F(3.14159)}, "3.14159"},
        {"%g", {F(1e6)}, "1e+06"},
        {"%g", {F(100000)}, "100000"},
        {"%G", {F(1e-7)}, "1E-07"},
        {"%.3g", {F(1234)}, "1.23e+03"},
        {"%.3g", {F(100)}, "100"},
        {"%.2g", {F(0.0001234)}, "0.00012"},
        {"%.0g", {F(26)}, "3e+01"},
        {"%#g", {F(1)}, "1.00000"},
        {"%#.3g", {F(1)}, "1.00"},
        {"%#g", {F(1e6)}, "1.00000e+06"},
        {"%.2v", {F(3.14159)}, "3.1"},
        {"%#v", {F(1)}, "1"},
        {"%+v", {F(1.5)}, "1.5"},
        {"%+g", {F(1.5)}, "+1.5"},
        {"%6.2f|", {F(3.14159)}, "  3.14|"},
        {"%b", {F(1)}, "4503599627370496p-52"},
        {"%b", {F(0)}, "0p-1074"},
        {"%b", {F(-2)}, "-4503599627370496p-51"},
        {"%x", {F(1)}, "0x1p+00"},
        {"%x", {F(3)}, "0x1.8p+01"},
        {"%X", {F(-0.5)}, "-0X1P-01"},
        {"%x", {F(0)}, "0x0p+00"},
        {"%.1x", {F(1.9375)}, "0x1.fp+00"},
        {"%.0x", {F(1.5)}, "0x1p+01"},
        {"%x", {F(1e300)}, "0x1.7e43c8800759cp+996"},
        {"%f", {F(inf)}, "+Inf"},
        {"%v", {F(-inf)}, "-Inf"},
        {"%07f|", {F(-inf)}, "   -Inf|"},
        {"%f", {F(std::nan(""))}, "NaN"},
        {"%+f", {F(std::nan(""))}, "+NaN"},
        {"% f", {F(std::nan(""))}, " NaN"},
        {"%v", {C(1, 2)}, "(1+2i)"},
        {"%.1f", {C(1.26, -2)}, "(1.3-2.0i)"},
        {"%+.1f", {C(1, 2)}, "(+1.0+2.0i)"},
        {"%5v", {C(1, 2)}, "(    1   +2i)"},
        {"%e", {C(0, 1)}, "(0.000000e+00+1.000000e+00i)"},
        {"%d", {C(1, 2)}, "%!d(complex128=(1+2i))"},
    });
}

// Precision cuts the operand before quoting, so "%.2q" of abc is "ab" in quotes, whereas width
// counts the quotes too. An invalid byte counts as one character. With #, %q prefers backquotes
// and falls back to escaped double quotes when the text holds a backquote, a newline, an invalid
// byte or a byte order mark; a tab is allowed.
TEST_F(FormatTest, PrintfTexts) {
    expectAll({
        {"%s", {S("Task 1")}, "Task 1"},
        {"%5s", {S("ab")}, "   ab"},
        {"%05s", {S("ab")}, "000ab"},
        {"%-5s|", {S("ab")}, "ab   |"},
        {"%.1s", {S("ab")}, "a"},
        {"%5.1s", {S("ab")}, "    a"},
        // Widths and precisions count characters, not bytes.
        {"%3s", {S("\u00e9")}, "  \u00e9"},
        {"%.1s", {S("\u00e9t\u00e9")}, "\u00e9"},
        {"%.2s", {S("\xff\xfe\xfd")}, "\xff\xfe"},
        {"%x", {S("hi")}, "6869"},
        {"%X", {S("\xff")}, "FF"},
        {"% x", {S("hi")}, "68 69"},
        {"%#x", {S("hi")}, "0x6869"},
        {"%# x", {S("hi")}, "0x68 0x69"},
        {"%.1x", {S("hi")}, "68"},
        {"%6x|", {S("hi")}, "  6869|"},
        {"%-6x|", {S("hi")}, "6869  |"},
        {"%4x|", {S("")}, "    |"},
        {"%q", {S("Task 1")}, "\"Task 1\""},
        {"%q", {S("a\"b\\\n")}, R"("a\"b\\\n")"},
        {"%q", {S("\u00e9")}, "\"\u00e9\""},
        {"%+q", {S("\u00e9")}, R"("\u00e9")"},
        {"%#q", {S("ab")}, "`ab`"},
        {"%#q", {S("a`b")}, "\"a`b\""},
        {"%#q", {S("a\tb")}, "`a\tb`"},
        {"%#q", {S("a\nb")}, R"("a\nb")"},
        {"%#q", {S("\xff")}, R"("\xff")"},
        {"%#q", {S("\ufeff")}, R"("\ufeff")"},
        {"%.2q", {S("abc")}, "\"ab\""},
        {"%6q|", {S("ab")}, "  \"ab\"|"},
        {"%#v", {S("Task 1")}, "\"Task 1\""},
        {"%#v", {S("a`b")}, "\"a`b\""},
        {"%v", {S("x")}, "x"},
        {"%t|%5t|%-6t|", {B(true), B(false), B(true)}, "true|false|true  |"},
        {"%05t", {B(true)}, "0true"},
        {"%T %T %T", {S(""), I(1), U8(1)}, "string int uint8"},
        {"%.3T", {S("")}, "str"},
        {"%8T|", {B(true)}, "    bool|"},
    });
}

// The verb and its flags go down to each field, so a field that does not fit the verb gets its own
// error note and the rest still print. Width works the same way: "%6v" leaves "Task 1", already
// six wide, and pads false to six, which makes two spaces between them.
TEST_F(FormatTest, PrintfRecordsAndLists) {
    // The source form of the first item, which recurs inside the expected list and page texts
    // below.
    const std::string todoSource = R"(main.Todo{Title:"Task 1", Done:false})";
    expectAll({
        {"%d", {item(0)}, "{%!d(string=Task 1) %!d(bool=false)}"},
        {"%v", {item(0)}, "{Task 1 false}"},
        {"%+v", {item(0)}, "{Title:Task 1 Done:false}"},
        {"%#v", {item(0)}, todoSource},
        {"%s", {item(1)}, "{Task 2 %!s(bool=true)}"},
        {"%6v", {item(0)}, "{Task 1  false}"},
        {"%x", {item(0)}, "{5461736b2031 %!x(bool=false)}"},
        {"%q",
         {todos()},
         "[{\"Task 1\" %!q(bool=false)} {\"Task 2\" %!q(bool=true)} "
         "{\"Task 3\" %!q(bool=true)}]"},
        {"%+v",
         {page()},
         "{PageTitle:My TODO list Todos:[{Title:Task 1 Done:false} {Title:Task 2 Done:true} "
         "{Title:Task 3 Done:true}]}"},
        {"%#v",
         {todos()},
         "[]main.Todo{" + todoSource + R"(, main.Todo{Title:"Task 2", Done:true}, )" +
             R"(main.Todo{Title:"Task 3", Done:true}})"},
        {"%#v",
         {page()},
         R"(main.TodoPageData{PageTitle:"My TODO list", Todos:[]main.Todo{)" + todoSource +
             R"(, main.Todo{Title:"Task 2", Done:true}, main.Todo{Title:"Task 3", Done:true}}})"},
        {"%#v", {Value::list(&app::kTodoType, items_.data(), 0, 3)}, "[]main.Todo{}"},
        {"%T", {page()}, "main.TodoPageData"},
        {"%T|%T", {item(0), todos()}, "main.Todo|[]main.Todo"},
        {"%p", {item(0)}, "%!p(main.Todo={Task 1 false})"},
        {"%d", {I(1), item(0)}, "1%!(EXTRA main.Todo={Task 1 false})"},
    });
}

TEST_F(FormatTest, PointerOfListIsItsFirstItemsAddress) {
    char hex[32];
    // Sixteen hex digits and the terminator are the most a 64-bit address needs, well within the
    // buffer. The cast matches the argument to %lx.
    std::snprintf(hex, sizeof hex, "%lx",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(items_.data() + 1)));
    // Starting at the second item tells the list's own first item apart from the start of the
    // backing array.
    Value tail = Value::list(&app::kTodoType, items_.data() + 1, 2, 2);
    EXPECT_EQ(printf("%p", {tail}), std::string("0x") + hex);
    // For pointers the # flag removes the 0x prefix, the reverse of what it does for %x on
    // integers.
    EXPECT_EQ(printf("%#p", {tail}), hex);
    std::string wide = printf("%30p", {tail});
    EXPECT_EQ(wide.size(), 30u);
    // Steps back by the digits plus two for "0x", so a 12-digit address is compared from position
    // 16, which proves the padding is on the left.
    EXPECT_EQ(wide.substr(wide.size() - std::string_view(hex).size() - 2), std::string("0x") + hex);
}

TEST_F(FormatTest, HugeWidthsAndPrecisionsStayWithinTheCap) {
    // Digits are read while the number so far is at most a million, so the largest usable
    // number is 10000009; the next one ends the format.
    EXPECT_EQ(printf("%1000000d", {I(1)}).size(), 1000000u);
    // Before the last digit the number is 1000000, still allowed, so the 9 is taken and gives
    // 10000009.
    EXPECT_EQ(printf("%10000009d", {I(1)}).size(), 10000009u);
    // Here the number is already 1000001 before the last digit, so reading stops. The rest of the
    // format, including the d, is dropped and the unused operand is reported.
    EXPECT_EQ(printf("%10000010d", {I(1)}), "%!(NOVERB)%!(EXTRA int=1)");
    EXPECT_EQ(printf("%.10000009d", {I(1)}).size(), 10000009u);
    EXPECT_EQ(printf("%.10000010d", {I(1)}), "%!(NOVERB)%!(EXTRA int=1)");
    EXPECT_EQ(printf("%.1000000d", {I(1)}).size(), 1000000u);
    std::string f = printf("%.1000000f", {F(1)});
    // One digit, the point and a million zeros make 1000002 characters. The assertion ends the
    // test here if the size is wrong.
    ASSERT_EQ(f.size(), 1000002u);
    EXPECT_EQ(f.substr(0, 4), "1.00");
    // Precision counts significant digits under %g, so the leading 1 is one of the million and
    // only the point is added.
    std::string e = printf("%#.1000000g", {F(1)});
    EXPECT_EQ(e.size(), 1000001u);
    // A precision taken from an operand has the tighter limit of one million. Past it the note is
    // written and the number falls back to the default six decimals.
    EXPECT_EQ(printf("%.*f", {I(1000001), F(1)}), "%!(BADPREC)1.000000");
}

}  // namespace
}  // namespace tmpl
