// Hostile values through the escaping steps of every context, checked by real parsers: the page,
// its scripts and its styles must have the same structure as with a harmless value, and no URL may
// carry a script scheme. The parsing is done by tests/security/structure.mjs under node; pages rendered from
// whole layouts are checked the same way in render_structure_test.cpp.

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape/steps.h"
#include "tests/security/structure_check.h"

namespace escape {
namespace {

using enum Step;

// Describes one place in a page where a value can land: the markup before it, the markup after it
// and the escaping steps that run on it. The test joins prefix, escaped value and suffix into a
// page, once with a harmless value as the reference and once for each hostile value, and compares
// the two structures. The views point at string literals, so an entry owns no text.
struct Site {
    std::string_view name;
    std::string_view prefix, suffix;
    // Order matters: each step receives the output of the one before, so the attribute escaper
    // stands last, after the URL or script steps.
    std::vector<Step> steps;  ///< as the analysis chooses them for the context
    // False where the value itself becomes the attribute name, since that name then differs from
    // the reference even when escaping works.
    bool attrNames = true;    ///< whether attribute names are part of the structure
};

// Prefix and suffix must be written as the page's source would have them. In "handler string" the
// quotes around the script string are &#34;, which an HTML parser decodes before the handler is
// read as script.
const std::vector<Site>& sites() {
    static const std::vector<Site> s = {
        {"text", "<p>", "</p><p>after</p>", {HtmlText}},
        {"textarea", "<textarea>", "</textarea><p>after</p>", {Rcdata}},
        {"title", "<title>", "</title><p>after</p>", {Rcdata}},
        {"single-quoted attr", "<p title='", "'>x</p>", {QuotedAttr}},
        {"double-quoted attr", "<p title=\"", "\">x</p>", {QuotedAttr}},
        {"unquoted attr", "<p title=", ">x</p>", {UnquotedAttr}},
        {"attr name", "<input ", ">", {AttrName}, false},
        {"attr name with value", "<input ", "=1 id=a>", {AttrName}, false},
        {"html comment", "<p><!-- ", " --></p>", {CommentEraser}},
        {"url", "<a href='", "'>x</a>", {UrlFilter, UrlNormalizer, QuotedAttr}},
        {"unquoted url", "<a href=", ">x</a>", {UrlFilter, UrlNormalizer, UnquotedAttr}},
        {"url path", "<a href=\"/p/", "\">x</a>", {UrlNormalizer, QuotedAttr}},
        {"url query", "<a href='/find?q=", "'>x</a>", {UrlEscaper, QuotedAttr}},
        {"srcset", "<img srcset='", " 2x'>", {SrcsetFilter, QuotedAttr}},
        {"script value", "<script>var v = ", ";</script>", {ScriptValue}},
        {"script value after division", "<script>var v = 1 / ", " / 2;</script>", {ScriptValue}},
        {"handler value", "<a onclick='f(", ")'>x</a>", {ScriptValue, QuotedAttr}},
        {"unquoted handler value", "<a onclick=f(", ")>x</a>", {ScriptValue, UnquotedAttr}},
        {"script double string", "<script>var s = \"", "\";</script>", {ScriptString}},
        {"script single string", "<script>var s = 'a", "b';</script>", {ScriptString}},
        {"handler string", "<a onclick='f(&#34;", "&#34;)'>x</a>", {ScriptString}},
        {"script regexp", "<script>var r = /", "/g;</script>", {ScriptRegexp}},
        {"script line comment", "<script>var a; // ", "\nvar b;</script>", {CommentEraser}},
        {"script block comment", "<script>var a; /* ", " */ var b;</script>", {CommentEraser}},
        {"style value", "<style>p { color: ", " }</style>", {StyleValue}},
        {"style attr value", "<p style='color: ", "'>x</p>", {StyleValue, QuotedAttr}},
        {"style string", "<style>p::after { content: '", "' }</style>", {UrlFilter, StyleEscaper}},
        {"style attr string", "<p style=\"content: '", "'\">x</p>", {UrlFilter, StyleEscaper}},
        {"style url", "<style>p { background: url('", "') }</style>", {UrlFilter, UrlNormalizer}},
        {"style unquoted url", "<style>p { background: url(", ") }</style>", {UrlFilter, UrlNormalizer}},
        {"style url query", "<style>p { background: url(\"/a?b=", "\") }</style>", {UrlEscaper}},
        {"style comment", "<style>p { /* ", " */ color: red }</style>", {CommentEraser}},
    };
    return s;
}

// Runs the steps from first to last over one value. A failing step is recorded with EXPECT rather
// than ASSERT, because a fatal assertion cannot be used in a function that returns a value.
std::string applySteps(const std::vector<Step>& steps, std::string_view value,
                       std::pmr::memory_resource* arena) {
    tmpl::CallContext ctx{arena};
    tmpl::Value v = tmpl::Value::text(value);
    for (Step s : steps) {
        // A fresh result for each round keeps the step's input and output apart; the output
        // becomes the next input only after the call.
        tmpl::Value out;
        EXPECT_TRUE(stepFunction(s).call(ctx, {&v, 1}, out).ok());
        v = out;
    }
    // The copy lets the result outlive both the arena and the input.
    return std::string(v.asText());
}

TEST(EscapedStructure, HostileValuesKeepThePageStructure) {
    // Without the parsers nothing can be compared, so the test reports a skip with the reason
    // instead of a pass.
    if (std::string why = structure_check::parsersMissing(); !why.empty()) GTEST_SKIP() << why;
    std::pmr::monotonic_buffer_resource arena;
    std::vector<structure_check::Case> cases;
    for (const Site& site : sites()) {
        // The reference goes through the same steps as the hostile values, so the value is the
        // only difference between the two pages.
        std::string reference = std::string(site.prefix) +
                                applySteps(site.steps, structure_check::kHarmless, &arena) +
                                std::string(site.suffix);
        for (std::string_view value : structure_check::hostileValues()) {
            cases.push_back(
                {std::string(site.name) + " <- " + std::string(value),
                 std::string(site.prefix) + applySteps(site.steps, value, &arena) + std::string(site.suffix),
                 reference, site.attrNames});
        }
    }
    // The cases of all sites go over in one call, so 32 sites with ten values each would make 320
    // cases, told apart by their "site <- value" labels.
    structure_check::expectSameStructure(cases, "escape_structure_cases.jsonl");
}

}  // namespace
}  // namespace escape
