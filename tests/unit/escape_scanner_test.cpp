/*
 * Drives the scanner that reads literal template text and works out the escaping context at each
 * point, comparing its results with tables of expected ones. contextAfter takes a single step:
 * from a context and a piece of text it gives the next context and the number of bytes used, or an
 * Error context and a filled Failure. scanText covers a whole text element and adds the rewritten
 * text, while decodeReferences is tested by itself on character references. Rows share no state,
 * since the loops build a new Failure or TextScan for each one. Context fields left out of a row
 * keep their defaults, so an omission is an expectation too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "template/escape/context.h"
#include "template/escape/text_rules.h"

namespace escape {

// Contexts by name in failure output.
void PrintTo(const Context& c, std::ostream* os) {
    *os << toString(c);
}

namespace {

using D = Delim;
using E = Element;
using S = State;

// One row of the single-step table: reading `text` from context `from` must stop after `n` bytes
// in context `to`. The step ends at a change of context, so the rest of `text` is often there only
// to show that it is left alone.
struct Step1 {
    Context from;
    // A view with its own length, because one style row holds a NUL byte in the middle. Built from
    // a plain literal, that text would end at the NUL and lose its closing parenthesis.
    std::string_view text;
    // Compared as a whole. Writing only {.state = S::Script} therefore also demands that no
    // delimiter, URL part, attribute or element remains and that a following "/" starts a regexp,
    // the default meaning.
    Context to;
    size_t n;
};

// One step of the scanner over a piece, for every state: where it stops and what it becomes.
TEST(ContextAfter, Transitions) {
    // Two rows traced. In "1 < 2 <a-b:c>" the "<" at offset 2 has no name after it and is passed
    // over as text; the one at offset 6 opens a tag whose name ends at offset 12, before the ">".
    // In " href=" the space and the name make 5 bytes, and the "=" stays for the AfterAttrName
    // step. Inside an attribute value one call may pass several inner states: in "f(&#34;x&#x22;"
    // the decoded quotes open and close a script string, yet all 14 raw bytes are counted.
    const Step1 cases[] = {
        // element content
        {{}, "abc", {}, 3},
        {{}, "a<b c", {.state = S::Tag}, 3},
        {{}, "x<", {}, 2},
        {{}, "a<!-- c", {.state = S::HtmlComment}, 5},
        {{}, "</", {}, 2},
        {{}, "</script>", {.state = S::Tag}, 8},
        {{}, "<script>", {.state = S::Tag, .element = E::Script}, 7},
        {{}, "<TextArea x", {.state = S::Tag, .element = E::Textarea}, 9},
        {{}, "1 < 2 <a-b:c>", {.state = S::Tag}, 12},
        {{}, "<a- ", {.state = S::Tag}, 2},
        {{}, "<script-x>", {.state = S::Tag}, 9},
        {{}, "<!DOCTYPE html>", {}, 15},
        // tags and attribute names
        {{.state = S::Tag}, "  >", {}, 3},
        {{.state = S::Tag, .element = E::Script}, ">x", {.state = S::Script, .element = E::Script}, 1},
        {{.state = S::Tag, .element = E::Title}, ">", {.state = S::Rcdata, .element = E::Title}, 1},
        {{.state = S::Tag, .element = E::Style}, ">", {.state = S::Style, .element = E::Style}, 1},
        {{.state = S::Tag}, " href=", {.state = S::AfterAttrName, .attr = Attr::Url}, 5},
        {{.state = S::Tag}, "onclick", {.state = S::AttrName, .attr = Attr::Script}, 7},
        {{.state = S::Tag}, "STYLE ", {.state = S::AfterAttrName, .attr = Attr::Style}, 5},
        {{.state = S::Tag}, "srcset>", {.state = S::AfterAttrName, .attr = Attr::Srcset}, 6},
        {{.state = S::Tag}, "type=", {.state = S::AfterAttrName}, 4},
        {{.state = S::Tag, .element = E::Script},
         "type=",
         {.state = S::AfterAttrName, .attr = Attr::ScriptType, .element = E::Script},
         4},
        {{.state = S::AttrName, .attr = Attr::Url}, "ef=", {.state = S::AfterAttrName, .attr = Attr::Url}, 2},
        {{.state = S::AttrName}, "abc", {.state = S::AttrName}, 3},
        {{.state = S::AttrName}, " x", {.state = S::AfterAttrName}, 0},
        {{.state = S::AfterAttrName}, " = ", {.state = S::BeforeValue}, 2},
        {{.state = S::AfterAttrName}, " x", {.state = S::Tag}, 1},
        {{.state = S::AfterAttrName}, "  ", {.state = S::AfterAttrName}, 2},
        {{.state = S::BeforeValue, .attr = Attr::Url},
         " 'x",
         {.state = S::Url, .delim = D::SingleQuote, .attr = Attr::Url},
         2},
        {{.state = S::BeforeValue, .attr = Attr::Style},
         "x",
         {.state = S::Style, .delim = D::SpaceOrTagEnd, .attr = Attr::Style},
         0},
        {{.state = S::BeforeValue}, "\"", {.state = S::AttrValue, .delim = D::DoubleQuote}, 1},
        {{.state = S::BeforeValue, .attr = Attr::ScriptType},
         "'",
         {.state = S::AttrValue, .delim = D::SingleQuote, .attr = Attr::ScriptType},
         1},
        // comments and RCDATA
        {{.state = S::HtmlComment}, "a --> b", {}, 5},
        {{.state = S::HtmlComment}, "a -- > b", {.state = S::HtmlComment}, 8},
        {{.state = S::Rcdata, .element = E::Textarea},
         "a<b></TEXTAREA >",
         {.state = S::Rcdata, .element = E::Textarea},
         4},
        {{.state = S::Rcdata, .element = E::Textarea}, "</textarea>", {}, 0},
        {{.state = S::Rcdata, .element = E::Textarea},
         "</textarea\r>",
         {.state = S::Rcdata, .element = E::Textarea},
         12},
        {{.state = S::Rcdata, .element = E::Title}, "x</title", {.state = S::Rcdata, .element = E::Title}, 8},
        {{.state = S::Rcdata, .element = E::Title},
         "x</titles>",
         {.state = S::Rcdata, .element = E::Title},
         10},
        {{.state = S::Style, .element = E::Style}, "</style/", {}, 0},
        {{.state = S::Script, .element = E::Script},
         "a</script>",
         {.state = S::Script, .slash = Slash::Division, .element = E::Script},
         1},
        // no end tag inside script literals and comments
        {{.state = S::ScriptDoubleString, .element = E::Script},
         "</script>",
         {.state = S::ScriptDoubleString, .element = E::Script},
         9},
        {{.state = S::ScriptLineComment, .element = E::Script},
         "</script>",
         {.state = S::ScriptLineComment, .element = E::Script},
         9},
        // attribute values end at their delimiter; the value's own state is dropped
        {{.state = S::AttrValue, .delim = D::SingleQuote}, "abc'>", {.state = S::Tag}, 4},
        {{.state = S::AttrValue, .delim = D::SpaceOrTagEnd}, "abc>", {.state = S::Tag}, 3},
        {{.state = S::AttrValue, .delim = D::SpaceOrTagEnd}, "abc\rx", {.state = S::Tag}, 3},
        {{.state = S::AttrValue, .delim = D::DoubleQuote},
         "a'b",
         {.state = S::AttrValue, .delim = D::DoubleQuote},
         3},
        {{.state = S::Script, .delim = D::DoubleQuote, .attr = Attr::Script, .element = E::Script},
         "'abc\" x",
         {.state = S::Tag, .element = E::Script},
         5},
        // decoded references inside attribute values
        {{.state = S::Script, .delim = D::SingleQuote, .attr = Attr::Script},
         "f(&quot;",
         {.state = S::ScriptDoubleString, .delim = D::SingleQuote, .attr = Attr::Script},
         8},
        {{.state = S::Script, .delim = D::SingleQuote, .attr = Attr::Script},
         "f(&#34;x&#x22;",
         {.state = S::Script, .delim = D::SingleQuote, .slash = Slash::Division, .attr = Attr::Script},
         14},
        {{.state = S::Url, .delim = D::DoubleQuote, .attr = Attr::Url},
         "/a&quest;b",
         {.state = S::Url, .delim = D::DoubleQuote, .urlPart = UrlPart::QueryOrFragment, .attr = Attr::Url},
         10},
        {{.state = S::Url, .delim = D::DoubleQuote, .attr = Attr::Url},
         "&Tab; &NewLine;",
         {.state = S::Url, .delim = D::DoubleQuote, .attr = Attr::Url},
         15},
        // URLs and srcset
        {{.state = S::Url, .attr = Attr::Url},
         "/a?b",
         {.state = S::Url, .urlPart = UrlPart::QueryOrFragment, .attr = Attr::Url},
         4},
        {{.state = S::Url}, " \t ", {.state = S::Url}, 3},
        {{.state = S::Url}, " x", {.state = S::Url, .urlPart = UrlPart::PreQuery}, 2},
        {{.state = S::Url, .urlPart = UrlPart::Unknown},
         "x",
         {.state = S::Url, .urlPart = UrlPart::Unknown},
         1},
        {{.state = S::Url, .urlPart = UrlPart::Unknown},
         "#",
         {.state = S::Url, .urlPart = UrlPart::QueryOrFragment},
         1},
        {{.state = S::Srcset}, "a.png", {.state = S::Srcset, .urlPart = UrlPart::PreQuery}, 5},
        // script code and the meaning of "/"
        {{.state = S::Script}, "a = b", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::Script, .slash = Slash::Division}, "return ", {.state = S::Script}, 7},
        {{.state = S::Script}, "x++", {.state = S::Script, .slash = Slash::Division}, 3},
        {{.state = S::Script}, "x+ ", {.state = S::Script}, 3},
        {{.state = S::Script}, "42.", {.state = S::Script, .slash = Slash::Division}, 3},
        {{.state = S::Script}, "x.", {.state = S::Script}, 2},
        {{.state = S::Script}, "f(a)", {.state = S::Script, .slash = Slash::Division}, 4},
        {{.state = S::Script}, "a[0]", {.state = S::Script, .slash = Slash::Division}, 4},
        {{.state = S::Script}, "x = typeof", {.state = S::Script}, 10},
        {{.state = S::Script}, "xin", {.state = S::Script, .slash = Slash::Division}, 3},
        {{.state = S::Script}, "a\u00a0\u3000", {.state = S::Script, .slash = Slash::Division}, 6},
        {{.state = S::Script, .slash = Slash::Division},
         " \u2028",
         {.state = S::Script, .slash = Slash::Division},
         4},
        {{.state = S::Script}, "\xc3\xa9", {.state = S::Script, .slash = Slash::Division}, 2},
        {{.state = S::Script, .slash = Slash::Division}, "/x", {.state = S::Script}, 1},
        {{.state = S::Script}, "/x", {.state = S::ScriptRegexp}, 1},
        {{.state = S::Script}, "a-", {.state = S::Script, .slash = Slash::Division}, 2},
        {{.state = S::Script}, "a<b", {.state = S::Script, .slash = Slash::Division}, 2},
        {{.state = S::Script}, "a#b", {.state = S::Script, .slash = Slash::Division}, 2},
        {{.state = S::Script, .slash = Slash::Division}, "\"", {.state = S::ScriptDoubleString}, 1},
        {{.state = S::Script}, "x='", {.state = S::ScriptSingleString}, 3},
        {{.state = S::Script}, "`", {.state = S::ScriptTemplate}, 1},
        {{.state = S::Script}, "a // c", {.state = S::ScriptLineComment, .slash = Slash::Division}, 4},
        {{.state = S::Script}, "/* c", {.state = S::ScriptBlockComment}, 2},
        {{.state = S::Script}, "x <!-- y", {.state = S::ScriptHtmlOpenComment, .slash = Slash::Division}, 6},
        {{.state = S::Script}, "x --> y", {.state = S::ScriptHtmlCloseComment, .slash = Slash::Division}, 5},
        {{.state = S::Script}, "#!x", {.state = S::ScriptLineComment}, 2},
        // script literals
        {{.state = S::ScriptDoubleString}, "a\\\"b\"c", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::ScriptDoubleString}, "a'b", {.state = S::ScriptDoubleString}, 3},
        {{.state = S::ScriptSingleString}, "it\"s'", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::ScriptTemplate}, "${x}`", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::ScriptRegexp}, "[/]x/g", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::ScriptRegexp}, "a\\/b/", {.state = S::Script, .slash = Slash::Division}, 5},
        {{.state = S::ScriptRegexp}, "a</SCRIPT>/", {.state = S::Script, .slash = Slash::Division}, 11},
        {{.state = S::ScriptRegexp}, "a[b]", {.state = S::ScriptRegexp}, 4},
        // script comments
        {{.state = S::ScriptBlockComment, .slash = Slash::Division},
         "x */ y",
         {.state = S::Script, .slash = Slash::Division},
         4},
        {{.state = S::ScriptBlockComment}, "x \n y", {.state = S::ScriptBlockComment}, 5},
        {{.state = S::ScriptLineComment}, "x\ny", {.state = S::Script}, 1},
        {{.state = S::ScriptLineComment}, "x\u2029y", {.state = S::Script}, 1},
        {{.state = S::ScriptHtmlOpenComment}, "x\ry", {.state = S::Script}, 1},
        {{.state = S::ScriptHtmlCloseComment}, "abc", {.state = S::ScriptHtmlCloseComment}, 3},
        // style code
        {{.state = S::Style}, "a { color: red }", {.state = S::Style}, 16},
        {{.state = S::Style}, "b: url( 'x", {.state = S::StyleSingleUrl}, 9},
        {{.state = S::Style}, "b: URL(\"", {.state = S::StyleDoubleUrl}, 8},
        {{.state = S::Style}, "b: url ( y", {.state = S::StyleUrl}, 9},
        {{.state = S::Style}, "b: url(", {.state = S::StyleUrl}, 7},
        {{.state = S::Style}, "b: myurl(x)", {.state = S::Style}, 11},
        {{.state = S::Style}, "b: -url(x)", {.state = S::Style}, 10},
        {{.state = S::Style}, "b:\xc3\xa9url(x)", {.state = S::Style}, 10},
        {{.state = S::Style}, "a /* b", {.state = S::StyleBlockComment}, 4},
        {{.state = S::Style}, "a // b", {.state = S::StyleLineComment}, 4},
        {{.state = S::Style}, "a / b", {.state = S::Style}, 5},
        {{.state = S::Style}, "content: 'a", {.state = S::StyleSingleString}, 10},
        {{.state = S::Style}, "x(\"", {.state = S::StyleDoubleString}, 3},
        // style strings and URLs: the URL part moves only by text before an escape or the piece's end
        {{.state = S::StyleDoubleString}, "a:b\" x", {.state = S::Style}, 4},
        {{.state = S::StyleDoubleString},
         "a?b",
         {.state = S::StyleDoubleString, .urlPart = UrlPart::QueryOrFragment},
         3},
        {{.state = S::StyleDoubleString},
         "x\\?",
         {.state = S::StyleDoubleString, .urlPart = UrlPart::QueryOrFragment},
         3},
        {{.state = S::StyleDoubleString},
         "a\\\"b",
         {.state = S::StyleDoubleString, .urlPart = UrlPart::PreQuery},
         4},
        {{.state = S::StyleSingleString}, "\"'", {.state = S::Style}, 2},
        {{.state = S::StyleDoubleUrl}, "x?\"", {.state = S::Style}, 3},
        {{.state = S::StyleUrl}, "a?b)", {.state = S::Style}, 4},
        {{.state = S::StyleUrl}, "a b", {.state = S::Style}, 2},
        {{.state = S::StyleUrl}, "ab", {.state = S::StyleUrl, .urlPart = UrlPart::PreQuery}, 2},
        {{.state = S::StyleUrl}, std::string_view("a\0b)", 4), {.state = S::Style}, 4},
        // style comments
        {{.state = S::StyleBlockComment}, "x*/y", {.state = S::Style}, 3},
        {{.state = S::StyleLineComment}, "a\fb", {.state = S::Style}, 1},
        {{.state = S::StyleLineComment}, "a\u2028b", {.state = S::StyleLineComment}, 5},
        {{.state = S::Error}, "<a href='", {.state = S::Error}, 9},
    };
    // End tags take two steps, which is why they have separate rows. From Rcdata, "a<b></TEXTAREA
    // >" first stops at 4, just before the end tag and still in Rcdata; a text that begins with
    // the end tag then gives 0 bytes and element content, so the tag itself is read as ordinary
    // markup.
    for (const Step1& c : cases) {
        // The starting context belongs in the trace because the same text appears with different
        // starts: "/x" is a division after an operand but opens a regexp otherwise, and
        // "</script>" is listed from three states.
        SCOPED_TRACE(toString(c.from) + " " + std::string(c.text));
        // contextAfter needs somewhere to put a failure, but this table doesn't look at it. Even
        // the row that starts in Error is judged by its result alone: the state stays Error and
        // the nine bytes are used up.
        Failure failure;
        Advance a = contextAfter(c.from, c.text, failure);
        // Comparing every field catches leftovers from an attribute value. After the closing quote
        // in "'abc\" x" the delimiter, the attribute kind and the open script string must be gone,
        // while the Script element stays, because the later ">" needs it to choose the state of
        // the content.
        EXPECT_EQ(a.context, c.to);
        // A right context with a wrong count would still make the next step skip or repeat bytes.
        // A closing quote belongs to the value, so "abc'>" gives 4; an unquoted value leaves its
        // end to the tag, so "abc>" gives 3 and the ">" is still there to be read.
        EXPECT_EQ(a.n, c.n);
    }
}

// One row of the failure table: a start and a text that can't be continued, with the kind and the
// exact message that must come out. Since messages are matched in full, a change of wording in the
// scanner has to be repeated here.
struct Failing {
    Context from;
    std::string_view text;
    FailureKind kind;
    // The excerpt inside a message is itself quoted and escaped, so the input a"b is reported as
    // "a\"b". Raw string literals keep these expected messages readable.
    std::string_view description;
};

// A failing step reports in two places: the returned context has state Error, and the Failure
// passed in receives the kind and the message. Both are needed, as the context alone doesn't say
// what went wrong.
TEST(ContextAfter, FailuresCarryKindAndDescription) {
    // The rows also fix what the excerpt covers. Leading space is left out, so " x<y" is shown as
    // "x<y", and an unquoted value is cut where it would end, so "a=b>" is shown as "a=b". A long
    // name is limited to 32 bytes: the alphabet and "012345" appear, though the bad quote comes
    // only at offset 36. A text that ends in the middle of an escape or a regexp charset fails as
    // well, because the state after it would depend on what follows.
    const Failing cases[] = {
        {{.state = S::Tag}, "a\"b", FailureKind::BadHtml, R"("\"" in attribute name: "a\"b")"},
        {{.state = S::Tag}, " x<y", FailureKind::BadHtml, R"("<" in attribute name: "x<y")"},
        {{.state = S::Tag},
         "abcdefghijklmnopqrstuvwxyz0123456789'",
         FailureKind::BadHtml,
         R"("'" in attribute name: "abcdefghijklmnopqrstuvwxyz012345")"},
        {{.state = S::AttrName}, "b'", FailureKind::BadHtml, R"("'" in attribute name: "b'")"},
        {{.state = S::Tag},
         " =x>",
         FailureKind::BadHtml,
         R"(expected space, attr name, or end of tag, but got "=x>")"},
        {{.state = S::AttrValue, .delim = D::SpaceOrTagEnd},
         "a=b>",
         FailureKind::BadHtml,
         R"("=" in unquoted attr: "a=b")"},
        {{.state = S::Url, .delim = D::SpaceOrTagEnd, .attr = Attr::Url},
         "a`b c",
         FailureKind::BadHtml,
         R"("`" in unquoted attr: "a`b")"},
        {{.state = S::Script, .slash = Slash::Unknown},
         " /x/",
         FailureKind::AmbiguousSlash,
         R"('/' could start a division or regexp: "/x/")"},
        {{.state = S::ScriptSingleString},
         "a\\",
         FailureKind::PartialEscape,
         R"(unfinished escape sequence in JS string: "a\\")"},
        {{.state = S::ScriptTemplate},
         "\\",
         FailureKind::PartialEscape,
         R"(unfinished escape sequence in JS string: "\\")"},
        {{.state = S::ScriptRegexp},
         "[a",
         FailureKind::PartialCharset,
         R"(unfinished JS regexp charset: "[a")"},
        {{.state = S::StyleSingleUrl},
         "x\\",
         FailureKind::PartialEscape,
         R"(unfinished escape sequence in CSS string: "x\\")"},
    };
    for (const Failing& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        Failure failure;
        Advance a = contextAfter(c.from, c.text, failure);
        // Only the state is checked here. The other context fields and the byte count of a failed
        // step aren't part of what this test promises.
        EXPECT_EQ(a.context.state, S::Error);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.description, c.description);
    }
}

// The value of a script tag's type attribute decides whether its content is read as script. When
// the value ends, the tag either keeps Element::Script or falls back to Element::None, and in the
// second case the ">" leads to plain element content, as for any unknown tag.
TEST(ContextAfter, ScriptTypeAttributeDecidesTheContent) {
    // Starts right after the opening quote. The ScriptType kind is given to a "type" attribute
    // only when the tag's element is Script, as the transition table shows, so the two fields are
    // set together.
    const Context inType{
        .state = S::AttrValue, .delim = D::DoubleQuote, .attr = Attr::ScriptType, .element = E::Script};
    // The rows show that letter case, surrounding space (U+00A0 included) and parameters after ";"
    // don't matter. The type must match as a whole: "text/javascript1.5" counts and
    // "text/javascript1.6" doesn't, so a test for a common prefix would be wrong. An empty value
    // turns script off, unlike a tag with no type attribute, which keeps its Script element.
    const struct {
        std::string_view value;
        bool script;
    } cases[] = {
        {"text/javascript", true},
        {"Text/JavaScript; charset=utf-8", true},
        {" module ", true},
        {"application/ld+json", true},
        {"text/javascript1.5", true},
        {"\xc2\xa0module", true},
        {"text/plain", false},
        {"", false},
        {"text/javascript1.6", false},
        {"javascript", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        Failure failure;
        // The closing quote is needed because the decision is taken when the value ends. The ">"
        // after it shows that the step stops there instead of running on into the content.
        std::string text = std::string(c.value) + "\">";
        Advance a = contextAfter(inType, text, failure);
        // Delimiter and attribute kind must be back at their defaults whichever way the decision
        // goes; the element is the only trace the value leaves.
        EXPECT_EQ(a.context, (Context{.state = S::Tag, .element = c.script ? E::Script : E::None}));
        // The extra byte is the closing quote. For "\xc2\xa0module" that makes 8 + 1 = 9, with the
        // no-break space counting as two bytes.
        EXPECT_EQ(a.n, c.value.size() + 1);
    }
}

// Attribute kinds, seen through the context after a name in a tag.
TEST(ContextAfter, AttributeClassification) {
    // Names are matched by rule as well as by list. "curious" is a Url because it contains "uri",
    // and "one" is Script because it begins with "on". Known names come before such guesses:
    // "srclang" and "srcdoc" contain "src" and are still None. A "data-" or namespace prefix is
    // dropped first, so "data-onclick" is Script and "svg:style" is Style, but not both prefixes
    // together: "xlink:href" is a Url and "data-xlink:href" is None.
    const struct {
        std::string_view name;
        Attr attr;
    } cases[] = {
        {"href", Attr::Url},
        {"curious", Attr::Url},
        {"one", Attr::Script},
        {"onfoo", Attr::Script},
        {"srclang", Attr::None},
        {"data-url", Attr::Url},
        {"data-foo", Attr::None},
        {"xmlns:x", Attr::Url},
        {"xlink:href", Attr::Url},
        {"data-xlink:href", Attr::None},
        {"srcdoc", Attr::None},
        {"value", Attr::None},
        {"data-style", Attr::Style},
        {"svg:style", Attr::Style},
        {"imgsrc", Attr::Url},
        {"SRCSET", Attr::Srcset},
        {"on", Attr::Script},
        {"title", Attr::None},
        {"formaction", Attr::Url},
        {"xmlns", Attr::Url},
        {"data-onclick", Attr::Script},
        {"accept-charset", Attr::None},
        {"sandbox", Attr::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        Failure failure;
        // The "=" proves that the name is complete. A name that runs to the end of the piece would
        // leave the scanner in AttrName, ready for more of it, and not in the AfterAttrName state
        // expected below.
        std::string text = std::string(c.name) + "=";
        // The tag has no element here, so the result depends on the name alone. The one kind that
        // also depends on the element, ScriptType, is covered by the transition table.
        Advance a = contextAfter(Context{.state = S::Tag}, text, failure);
        EXPECT_EQ(a.context, (Context{.state = S::AfterAttrName, .attr = c.attr}));
    }
}

// One row for scanText: the context a text element starts in, the one it ends in, and the text
// that reaches the page. Where `page` equals `text`, the row also claims that no rewriting took
// place.
struct Whole {
    // Not always element content: a text may begin inside a comment or a string that an earlier
    // text left open, and the scan has to pick up from there.
    Context from;
    std::string_view text;
    Context end;
    std::string_view page;  ///< the text as the page gets it
};

// Whole text elements: the end context and the literal text after the rewriting rules.
TEST(ScanText, RewritesLiteralText) {
    // The start of script content, before any token. It serves as the starting context of some
    // rows and as the expected end of the one that opens a module script.
    const Context script{.state = S::Script, .element = E::Script};
    const Whole cases[] = {
        {{}, "<p>1 < 2</p>", {}, "<p>1 &lt; 2</p>"},
        {{}, "<!DOCTYPE html><p>", {}, "<!DOCTYPE html><p>"},
        {{}, "<!doctype html>", {}, "<!doctype html>"},
        {{}, "a < b <b>c", {}, "a &lt; b <b>c"},
        {{}, "<3 <", {}, "&lt;3 &lt;"},
        {{}, "x</", {}, "x&lt;/"},
        {{}, "a<!-- note -->b", {}, "ab"},
        {{}, "a < b<!-- x", {.state = S::HtmlComment}, "a &lt; b"},
        {{.state = S::HtmlComment}, " x --> y <", {}, " y &lt;"},
        {{}, "<textarea><b></TEXTAREA >", {}, "<textarea>&lt;b></TEXTAREA >"},
        {{},
         "<textarea>x</textarea\r>y",
         {.state = S::Rcdata, .element = E::Textarea},
         "<textarea>x&lt;/textarea\r>y"},
        {{}, "<title>a<b</title>", {}, "<title>a&lt;b</title>"},
        {{}, "<script>a(); // note\nb();</script>", {}, "<script>a(); \nb();</script>"},
        {{}, "<script>a/* x */b</script>", {}, "<script>a b</script>"},
        {{}, "<script>a/* x\ny */b</script>", {}, "<script>a\nb</script>"},
        {{}, "<script>a/* x\xe2\x80\xa8y */b</script>", {}, "<script>a\nb</script>"},
        {{}, "<script>\n<!-- hide\nx\n--> end\n</script>", {}, "<script>\n\nx\n\n</script>"},
        {{}, "<script>#!x\ny</script>", {}, "<script>\ny</script>"},
        {{}, "<script>var s = '</script>';</script>", {}, "<script>var s = '\\x3C/script>';</script>"},
        {{}, "<script>r = /<script>|<!--/;</script>", {}, "<script>r = /\\x3Cscript>|\\x3C!--/;</script>"},
        {script,
         "x = 1 // end",
         {.state = S::ScriptLineComment, .slash = Slash::Division, .element = E::Script},
         "x = 1 "},
        {script, "/* a", {.state = S::ScriptBlockComment, .element = E::Script}, " "},
        {{.state = S::ScriptBlockComment, .element = E::Script},
         " a */x",
         {.state = S::Script, .slash = Slash::Division, .element = E::Script},
         " x"},
        {{}, "<style>p { /* c */ color: red }</style>", {}, "<style>p {   color: red }</style>"},
        {{}, "<style>p { // c\ncolor: red }</style>", {}, "<style>p { \ncolor: red }</style>"},
        // comments inside attribute values are kept; the "<script" rule applies there too
        {{}, "<a onclick=\"/* c */ f() // d\">", {}, "<a onclick=\"/* c */ f() // d\">"},
        {{.state = S::ScriptSingleString, .delim = D::DoubleQuote, .attr = Attr::Script},
         "<script>'\">",
         {},
         "\\x3Cscript>'\">"},
        // nothing to rewrite
        {{},
         "<a href='/x?",
         {.state = S::Url, .delim = D::SingleQuote, .urlPart = UrlPart::QueryOrFragment, .attr = Attr::Url},
         "<a href='/x?"},
        {{}, "<script type='text/plain'>", {}, "<script type='text/plain'>"},
        {{}, "<script type=module>", script, "<script type=module>"},
        {{}, "<p title=x id=", {.state = S::BeforeValue}, "<p title=x id="},
    };
    for (const Whole& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        TextScan scan = scanText(c.from, c.text);
        EXPECT_EQ(scan.end, c.end);
        // The flag must be set exactly when the text differs, in both directions. Setting it for
        // an unchanged text fails the row just as forgetting it after a change does.
        EXPECT_EQ(scan.rewritten, c.page != c.text);
        // scan.text counts only when `rewritten` is set. Otherwise the caller goes on using its
        // own input, and the expression here follows the same rule.
        EXPECT_EQ(scan.rewritten ? std::string_view(scan.text) : c.text, c.page);
    }
}

// An error ends the scan, and rewriting done before it is thrown away. In "1 < 2 <a 'x'>" the
// first "<" would have become "&lt;", but the bad attribute name comes later, so no changed text
// may be reported.
TEST(ScanText, FailureStopsTheScanAndDropsTheRewriting) {
    const struct {
        std::string_view text;
        FailureKind kind;
        // The excerpt is taken from the piece being read when the error occurs, not from the whole
        // text: "<p class=a'b>" is reported as "a'b".
        std::string_view description;
    } cases[] = {
        {"1 < 2 <a 'x'>", FailureKind::BadHtml, R"("'" in attribute name: "'x'>")"},
        {"<p class=a'b>", FailureKind::BadHtml, R"("'" in unquoted attr: "a'b")"},
        {"<a href=x=y>", FailureKind::BadHtml, R"("=" in unquoted attr: "x=y")"},
        {"<a =x>", FailureKind::BadHtml, R"(expected space, attr name, or end of tag, but got "=x>")"},
        {"<!-- c --><script>var r = /[", FailureKind::PartialCharset, R"(unfinished JS regexp charset: "[")"},
        {"<script>var s = 'a\\", FailureKind::PartialEscape,
         R"(unfinished escape sequence in JS string: "a\\")"},
        {"<style>p { content: 'a\\", FailureKind::PartialEscape,
         R"(unfinished escape sequence in CSS string: "a\\")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        TextScan scan = scanText(Context{}, c.text);
        // The failure travels inside the TextScan, while contextAfter fills an argument. The Error
        // state in `end` is what marks scan.failure as meaningful.
        EXPECT_EQ(scan.end.state, S::Error);
        EXPECT_EQ(scan.failure.kind, c.kind);
        EXPECT_EQ(scan.failure.description, c.description);
        // The rows with a "<" in text or a comment before the error give this check its force; in
        // the others there was nothing to rewrite.
        EXPECT_FALSE(scan.rewritten);
    }
}

// Character references in attribute values decode as in element content.
TEST(DecodeReferences, NamedAndNumeric) {
    // The longest known name wins: "&notin;" is one character, while "&notit;" falls back to
    // "&not" and keeps "it;". Older names work without a semicolon, so "&ampx" gives "&x". Numbers
    // 128 to 159 go through the Windows-1252 table of the HTML standard: 150 becomes U+2013, but
    // 0x81 has no entry and stays U+0081. Zero, surrogates and values above U+10FFFF, even ones
    // too large for 32 bits, become U+FFFD. Text that isn't a reference is kept as it stands.
    const struct {
        std::string_view in, out;
    } cases[] = {
        {"a&quot;b&amp;c", "a\"b&c"},
        {"&lt&gt;&AMP;", "<>&"},
        {"&ampx &amp", "&x &"},
        {"&notit; &notin;", "\xc2\xacit; \xe2\x88\x89"},
        {"&NotNestedGreaterGreater;", "\xe2\xaa\xa2\xcc\xb8"},
        {"&unknown; &; & &#; &#x; &#xg", "&unknown; &; & &#; &#x; &#xg"},
        {"&#34;&#x27;&#X3c;&#0039", "\"'<'"},
        {"&#150;&#x80;&#x81;", "\xe2\x80\x93\xe2\x82\xac\xc2\x81"},
        {"&#0;&#xD800;&#x110000;&#99999999999;", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"&#x1F600;", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // Compared byte by byte. Output is UTF-8, and one reference can give two code points, as
        // "&NotNestedGreaterGreater;" does.
        EXPECT_EQ(rules::decodeReferences(c.in), c.out);
    }
}

// The order in the output is state, delimiter, URL part, slash, attribute, element. Failure
// messages of the tests above print contexts in this form, so it helps to know the positions.
TEST(ContextToString, NamesEveryField) {
    // This also pins the defaults on which the tables above rely whenever they leave a field out,
    // among them "regexp" as the meaning of a slash.
    EXPECT_EQ(toString(Context{}), "{text none none regexp none none}");
    // All six fields are away from their defaults here, so a field that toString forgot or printed
    // as a constant would show up.
    EXPECT_EQ(toString(Context{.state = S::Url,
                               .delim = D::SingleQuote,
                               .urlPart = UrlPart::QueryOrFragment,
                               .slash = Slash::Division,
                               .attr = Attr::Url,
                               .element = E::Script}),
              "{url singleQuote queryOrFragment division url script}");
}

}  // namespace
}  // namespace escape
