/*
 * Runs the escaping steps on template values and compares the text they produce byte for byte.
 * StepTest::call passes arguments and an arena to the function behind a step and returns its Text
 * value, and run copies that into a string for comparison. A result may point into the arena or
 * straight at the input, so both have to live as long as it is used. CountingArena makes this
 * visible by counting requests, which lets one test prove that clean input costs none. The last
 * test looks at the step functions themselves, their names and argument rules.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <memory_resource>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/escape/steps.h"

namespace escape {
namespace {

using tmpl::Value;

// An arena that counts what is taken from it, to see that clean input costs nothing.
class CountingArena : public std::pmr::memory_resource {
  public:
    // Counts requests made by the steps, not the blocks that upstream_ fetches for itself. Nothing
    // resets it automatically, so a test that reads it has to clear it first.
    size_t allocations = 0;

  private:
    void* do_allocate(size_t bytes, size_t align) override {
        ++allocations;
        return upstream_.allocate(bytes, align);
    }
    // Does nothing on purpose: the memory goes back when upstream_ is destroyed with the fixture.
    // Results of earlier calls in the same test therefore stay readable.
    void do_deallocate(void*, size_t, size_t) override {}
    // Equal only to itself, since each arena owns its own upstream_ and memory from one can't be
    // returned to another.
    bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
    std::pmr::monotonic_buffer_resource upstream_;
};

class StepTest : public ::testing::Test {
  protected:
    // Uses EXPECT and not ASSERT because the ASSERT macros work only in functions that return
    // void. After a failed step the test therefore continues with whatever `out` holds.
    Value call(Step s, std::vector<Value> args) {
        // The call context lives only for this call, but it points to the fixture's arena, so the
        // returned value stays usable until the test ends.
        tmpl::CallContext ctx{&arena_};
        Value out;
        EXPECT_TRUE(stepFunction(s).call(ctx, args, out).ok());
        EXPECT_EQ(out.kind(), tmpl::Kind::Text);
        return out;
    }
    // Copies the result, which suits checks of content. Tests that care where the bytes are use
    // call() directly.
    std::string run(Step s, std::vector<Value> args) {
        return std::string(call(s, std::move(args)).asText());
    }
    std::string run(Step s, std::string_view text) { return run(s, std::vector<Value>{Value::text(text)}); }

    CountingArena arena_;
};

// A step, its input and the expected output. The clean-input test uses the same type with `out`
// left empty and unread, as the expected result there is the input itself.
struct Case {
    Step step;
    std::string_view in;
    std::string_view out;
};

TEST_F(StepTest, ReplacementTables) {
    using enum Step;
    // Filters replace a refused value with "ZunsafeZ" instead of failing. An empty unquoted
    // attribute value gets it too, since the browser would otherwise take the next thing in the
    // tag as the value. A normalizer keeps "%" only before two hex digits: "a%41b" is unchanged
    // and "a%4|" becomes "a%254%7c". A style escape needs a space when a hex digit or the end
    // follows: "a+b" gives "\2b b", while "\22x" needs none. When decoding, "\110000" stops after
    // five digits, because the sixth would pass U+10FFFF, and leaves a "0".
    const Case cases[] = {
        // the shared HTML table
        {HtmlText, "a<b>&'\"+", "a&lt;b&gt;&amp;&#39;&#34;&#43;"},
        {Rcdata, "a<b>&'\"+", "a&lt;b&gt;&amp;&#39;&#34;&#43;"},
        {QuotedAttr, "a<b>&'\"+", "a&lt;b&gt;&amp;&#39;&#34;&#43;"},
        {HtmlText, std::string_view("\0x", 2), "\xEF\xBF\xBDx"},
        {HtmlText, "\xc3\xa9\xff =`\t", "\xc3\xa9\xff =`\t"},
        // unquoted attribute values
        {UnquotedAttr, "My TODO list", "My&#32;TODO&#32;list"},
        {UnquotedAttr, "", "ZunsafeZ"},
        {UnquotedAttr, "\t\n\v\f\r =`", "&#9;&#10;&#11;&#12;&#13;&#32;&#61;&#96;"},
        {UnquotedAttr, "a<b>&'\"+", "a&lt;b&gt;&amp;&#39;&#34;&#43;"},
        {UnquotedAttr, std::string_view("\0", 1), "&#xfffd;"},
        {UnquotedAttr, "\xef\xb7\x90|\xef\xb7\xaf|\xef\xbf\xbe|\xef\xbf\xbd",
         "&#xfdd0;|&#xfdef;|&#xfffe;|&#xfffd;"},
        {UnquotedAttr, "\xef\xb7\xb0\xc3\xa9", "\xef\xb7\xb0\xc3\xa9"},
        {UnquotedAttr, "a\xffz\xe2\x82", "a&#xfffd;z&#xfffd;&#xfffd;"},
        // attribute names
        {AttrName, "ID", "id"},
        {AttrName, "Checked", "checked"},
        {AttrName, "x1", "x1"},
        {AttrName, "\xe2\x84\xaaind", "kind"},
        {AttrName, "href", "ZunsafeZ"},
        {AttrName, "onclick", "ZunsafeZ"},
        {AttrName, "value", "ZunsafeZ"},
        {AttrName, "srcdoc", "ZunsafeZ"},
        {AttrName, "data-x", "ZunsafeZ"},
        {AttrName, "xsrc", "ZunsafeZ"},
        {AttrName, "a b", "ZunsafeZ"},
        {AttrName, "\xc3\xa9", "ZunsafeZ"},
        {AttrName, "", "ZunsafeZ"},
        {CommentEraser, "<b>", ""},
        // URL schemes
        {UrlFilter, "javascript:alert(1)", "#ZunsafeZ"},
        {UrlFilter, " javascript:x", "#ZunsafeZ"},
        {UrlFilter, "data:text/html,x", "#ZunsafeZ"},
        {UrlFilter, "?q=a:b", "#ZunsafeZ"},
        {UrlFilter, "MAILTO:x y", "MAILTO:x y"},
        {UrlFilter, "HTTPS://x", "HTTPS://x"},
        {UrlFilter, "/a:b", "/a:b"},
        {UrlFilter, "page", "page"},
        // URL normalizer and component escaper
        {UrlNormalizer, "MAILTO:x y", "MAILTO:x%20y"},
        {UrlNormalizer, "Task 1", "Task%201"},
        {UrlNormalizer, "\xc3\xa9", "%c3%a9"},
        {UrlNormalizer, "a%41b", "a%41b"},
        {UrlNormalizer, "a%4|a%zz|%", "a%254%7ca%25zz%7c%25"},
        {UrlNormalizer, "!#$&*+,/:;=?@[]-._~", "!#$&*+,/:;=?@[]-._~"},
        {UrlNormalizer, "\"'()<>\\^`{|}\x7f\x01", "%22%27%28%29%3c%3e%5c%5e%60%7b%7c%7d%7f%01"},
        {UrlEscaper, "a&b c/d", "a%26b%20c%2fd"},
        {UrlEscaper, "a%41", "a%2541"},
        {UrlEscaper, "!#$&*+,/:;=?@[]", "%21%23%24%26%2a%2b%2c%2f%3a%3b%3d%3f%40%5b%5d"},
        {UrlEscaper, "AZaz09-._~", "AZaz09-._~"},
        // srcset
        {SrcsetFilter, "a.png 1x, b.png 2x", "a.png 1x, b.png 2x"},
        {SrcsetFilter, "a.png 1.5x", "#ZunsafeZ"},
        {SrcsetFilter, "a.png 1x, javascript:x 2x", "a.png 1x,#ZunsafeZ"},
        {SrcsetFilter, " /\xc3\xa4.png 2x,\t/b c.png", " /%c3%a4.png 2x,#ZunsafeZ"},
        {SrcsetFilter, "a.png 100w,,b.png", "a.png 100w,,b.png"},
        // script strings and regexps
        {ScriptString, "</script><b>", "\\u003c\\/script\\u003e\\u003cb\\u003e"},
        {ScriptString, "it's", "it\\u0027s"},
        {ScriptString, "\t\n\f\r\x01\x0b\x08", "\\t\\n\\f\\r\\u0001\\u000b\\u0008"},
        {ScriptString, "a+b&\"\\`", "a\\u002bb\\u0026\\u0022\\\\\\u0060"},
        {ScriptString, "\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        {ScriptString, "$()*-.?[]^{|}\xc3\xa9\xff", "$()*-.?[]^{|}\xc3\xa9\xff"},
        {ScriptRegexp, "", "(?:)"},
        {ScriptRegexp, "a.b*", "a\\.b\\*"},
        {ScriptRegexp, "$()*+-.?[]^{|}", "\\$\\(\\)\\*\\u002b\\-\\.\\?\\[\\]\\^\\{\\|\\}"},
        {ScriptRegexp, "`/'\n", "`\\/\\u0027\\n"},
        // style strings
        {StyleEscaper, "a+b", "a\\2b b"},
        {StyleEscaper, "x<", "x\\3c "},
        {StyleEscaper, "a\\b", "a\\\\b"},
        {StyleEscaper, "\"x(a", "\\22x\\28 a"},
        {StyleEscaper, "a:\t", "a\\3a \\9 "},
        {StyleEscaper, "\xc3\xa9;&'/>{}\n\f\r", "\xc3\xa9\\3b\\26\\27\\2f\\3e\\7b\\7d \\a \\c \\d "},
        {StyleEscaper, std::string_view("\0", 1), "\\0 "},
        // style values
        {StyleValue, "red", "red"},
        {StyleValue, "10px", "10px"},
        {StyleValue, "#ff8800", "#ff8800"},
        {StyleValue, "bold italic", "bold italic"},
        {StyleValue, "\\72 ed", "red"},
        {StyleValue, "\\000072ed", "red"},
        {StyleValue, "\\72\r\ned \\72\red\\72\ted", "red redred"},
        {StyleValue, "\\110000",
         "\xf0\x91\x80\x80"
         "0"},
        {StyleValue, "\\d800x\\110000000",
         "\xef\xbf\xbdx\xf0\x91\x80\x80"
         "0000"},
        {StyleValue, "\\\xc3\xa9t\\e9 \\zz", "\xc3\xa9t\xc3\xa9zz"},
        {StyleValue, "red\\", "red"},
        {StyleValue, "expression(x)", "ZunsafeZ"},
        {StyleValue, "e x p r e s s i o n", "ZunsafeZ"},
        {StyleValue, "\\65 xpression", "ZunsafeZ"},
        {StyleValue, "-moz-binding", "ZunsafeZ"},
        {StyleValue, "red;background:url(x)", "ZunsafeZ"},
        {StyleValue, "a--b", "ZunsafeZ"},
        {StyleValue, "\\28", "ZunsafeZ"},
        {StyleValue, "a/b", "ZunsafeZ"},
        {StyleValue, "\\\\", "ZunsafeZ"},
        {StyleValue, "a@b", "ZunsafeZ"},
    };
    for (const Case& c : cases) {
        // The step name is needed because several rows give the same input to different steps.
        SCOPED_TRACE(std::string(stepFunction(c.step).name) + " " + std::string(c.in));
        EXPECT_EQ(run(c.step, c.in), c.out);
    }
}

// Clean text comes back as the very input, and nothing is taken from the arena.
TEST_F(StepTest, CleanInputIsReturnedWithoutCopying) {
    using enum Step;
    const Case cases[] = {
        {HtmlText, "My TODO list", ""},  {Rcdata, "plain", ""},     {QuotedAttr, "a b", ""},
        {UnquotedAttr, "abc", ""},       {AttrName, "id", ""},      {UrlFilter, "/a?b=c", ""},
        {UrlNormalizer, "/a?b=%41", ""}, {UrlEscaper, "abc", ""},   {SrcsetFilter, "a.png 1x, b.png 2x", ""},
        {ScriptString, "abc", ""},       {ScriptRegexp, "abc", ""}, {StyleEscaper, "abc", ""},
        {StyleValue, "red", ""},         {JoinArgs, "any <b>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stepFunction(c.step).name));
        // Cleared for each row so that a failure points to the step that caused it and not to an
        // earlier one.
        arena_.allocations = 0;
        Value out = call(c.step, {Value::text(c.in)});
        // Compares addresses, not content: equal text in another place would still be a copy. This
        // works because Value::text refers to the caller's bytes.
        EXPECT_EQ(out.asText().data(), c.in.data());
        EXPECT_EQ(out.asText().size(), c.in.size());
        EXPECT_EQ(arena_.allocations, 0u);
    }
}

TEST_F(StepTest, ResultsLiveInTheArena) {
    std::string in = "a<b";
    Value out = call(Step::HtmlText, {Value::text(in)});
    // The new content has the same length, so it lands in the same buffer. A result that still
    // pointed at the input would now read "xxx".
    in.assign("xxx");
    EXPECT_EQ(out.asText(), "a&lt;b");
    // A joined text that needs no escaping must outlive the step too.
    Value joined = call(Step::HtmlText, {Value::integer(12), Value::integer(34)});
    EXPECT_EQ(joined.asText(), "12 34");
}

// How arguments become one text before a step escapes it.
TEST_F(StepTest, ValuesBecomeTextFirst) {
    EXPECT_EQ(run(Step::HtmlText, {Value::boolean(true)}), "true");
    EXPECT_EQ(run(Step::HtmlText, {Value::integer(-3)}), "-3");
    EXPECT_EQ(run(Step::HtmlText, {Value(), Value::text("a<")}), "a&lt;");
    // Absent values are dropped before joining, which leaves 1 and 2 side by side. A space is put
    // between two neighbours when neither is text; the two texts in the next check get none.
    EXPECT_EQ(run(Step::HtmlText, {Value::integer(1), Value(), Value::integer(2)}), "1 2");
    EXPECT_EQ(run(Step::HtmlText, {Value::text("a"), Value::text("b")}), "ab");
    EXPECT_EQ(run(Step::HtmlText, {Value()}), "");
    // With the absent value dropped the text is empty, and an unquoted attribute turns an empty
    // text into the filter word, where HtmlText returns it empty.
    EXPECT_EQ(run(Step::UnquotedAttr, {Value()}), "ZunsafeZ");
    EXPECT_EQ(run(Step::UrlEscaper, {Value::floating(1.5)}), "1.5");

    // makePageData fills this array, so it has to run before the record below reads the first item
    // directly.
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    // The record is printed first and escaped afterwards, which is why even the spaces between its
    // fields become references.
    EXPECT_EQ(run(Step::UnquotedAttr, {Value::record(&app::kTodoType, items.data())}),
              "{Task&#32;1&#32;false}");
    EXPECT_EQ(run(Step::HtmlText, {app::pageValue(page)}),
              "{My TODO list [{Task 1 false} {Task 2 true} {Task 3 true}]}");

    // The argument-joining function keeps absent values, as print prints them.
    EXPECT_EQ(run(Step::JoinArgs, {Value()}), "<nil>");
    EXPECT_EQ(run(Step::JoinArgs, {Value(), Value::integer(1)}), "<nil> 1");
    EXPECT_EQ(run(Step::JoinArgs, {Value::text("a"), Value::integer(1)}), "a1");
    // Joining doesn't escape: markup passes through unchanged.
    EXPECT_EQ(run(Step::JoinArgs, {Value::text("<b>")}), "<b>");
}

// Numbers, booleans and null come out with a space on both sides, so that they can't run together
// with a neighbouring word or operator in the script. Strings, objects and arrays start and end
// with their own marks and get no spaces.
TEST_F(StepTest, ScriptValueIsJson) {
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    const double inf = std::numeric_limits<double>::infinity();
    // Numbers use the fewest digits that read back as the same value, filled up with zeros:
    // 1152921504606846976 becomes 1152921504606847000. Exponents start at 1e21 and below 1e-6, so
    // 1e20 and 0.000001 are written out. An empty list that has storage is "[]", but one with a
    // null pointer is null.
    const struct {
        Value in;
        std::string_view out;
    } cases[] = {
        {app::pageValue(page),
         R"({"PageTitle":"My TODO list","Todos":[{"Title":"Task 1","Done":false},{"Title":"Task 2","Done":true},)"
         R"({"Title":"Task 3","Done":true}]})"},
        {Value::text("My TODO list"), R"("My TODO list")"},
        {Value::text("</script>"), R"("\u003c/script\u003e")"},
        {Value::text("\t\n\r\x01\x08\x0c<>&\xe2\x80\xa8\xe2\x80\xa9\xff\"\\'\xc3\xa9"),
         R"("\t\n\r\u0001\u0008\u000c\u003c\u003e\u0026\u2028\u2029\ufffd\"\\')"
         "\xc3\xa9\""},
        {Value::text(""), R"("")"},
        {Value::boolean(true), " true "},
        {Value::integer(3), " 3 "},
        {Value::integer(-5), " -5 "},
        {Value::byte(77), " 77 "},
        {Value(), " null "},
        {Value::floating(1.5), " 1.5 "},
        {Value::floating(-0.0), " -0 "},
        {Value::floating(1e20), " 100000000000000000000 "},
        {Value::floating(1152921504606846976.0), " 1152921504606847000 "},
        {Value::floating(12345678901234567890.0), " 12345678901234567000 "},
        {Value::floating(123456789012345678901.0), " 123456789012345680000 "},
        {Value::floating(0.1), " 0.1 "},
        {Value::floating(-123.456), " -123.456 "},
        {Value::floating(0.00012), " 0.00012 "},
        {Value::floating(3), " 3 "},
        {Value::floating(0), " 0 "},
        {Value::floating(5e-324), " 5e-324 "},
        {Value::floating(1e21), " 1e+21 "},
        {Value::floating(0.000001), " 0.000001 "},
        {Value::floating(1e-7), " 1e-7 "},
        {Value::floating(-1.5e-10), " -1.5e-10 "},
        {Value::floating(1.5e300), " 1.5e+300 "},
        {Value::list(&app::kTodoType, items.data(), 0, 3), "[]"},
        {Value::list(&app::kTodoType, nullptr, 0, 0), " null "},
        {Value::list(&app::kTodoType, items.data() + 1, 1, 2), R"([{"Title":"Task 2","Done":true}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.out));
        EXPECT_EQ(run(Step::ScriptValue, {c.in}), c.out);
    }
    // Several arguments are printed and joined first.
    EXPECT_EQ(run(Step::ScriptValue, {Value::integer(1), Value::integer(2)}), R"("1 2")");
    // A lone absent value is null, but next to another argument it is printed as "<nil>" and the
    // joined text becomes one JSON string, with its angle brackets escaped.
    EXPECT_EQ(run(Step::ScriptValue, {Value(), Value::text("x")}), R"("\u003cnil\u003ex")");

    // Values without a JSON form become a comment and null.
    for (Value v : {Value::complex({1, 2}), Value::floating(std::nan("")), Value::floating(inf),
                    Value::floating(-inf)}) {
        std::string out = run(Step::ScriptValue, {v});
        SCOPED_TRACE(out);
        EXPECT_TRUE(out.starts_with(" /* "));
        EXPECT_TRUE(out.ends_with(" */null "));
        EXPECT_EQ(out.find("*/"), out.size() - 7);
    }
}

TEST(StepFunctions, DistinctNamesNoLayoutCanWrite) {
    std::set<std::string_view> names;
    // Casting the index to Step relies on the steps being numbered from 0 to kStepCount - 1
    // without gaps.
    for (int i = 0; i < kStepCount; ++i) {
        const tmpl::Function& f = stepFunction(static_cast<Step>(i));
        SCOPED_TRACE(std::string(f.name));
        // insert reports false for a name already in the set, so two steps with the same name fail
        // here.
        EXPECT_TRUE(names.insert(f.name).second);
        EXPECT_EQ(std::find(tmpl::kBuiltinNames.begin(), tmpl::kBuiltinNames.end(), f.name),
                  tmpl::kBuiltinNames.end());
        // Together with no fixed arguments this means that a step accepts any number of values, as
        // the joining tests need. Not being lazy, it receives them already evaluated.
        EXPECT_TRUE(f.variadic);
        EXPECT_EQ(f.fixed, 0);
        EXPECT_EQ(f.lazy, tmpl::Lazy::No);
    }
}

}  // namespace
}  // namespace escape
