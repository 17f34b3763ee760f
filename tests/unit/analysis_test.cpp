// The escaping analysis, seen through the render operation: which steps each printing action
// gets, what the page then looks like, and how and where each kind of failure is reported.

#include "template/escape/analysis.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "template/escape/render.h"
#include "template/set.h"
#include "template/tree_print.h"
#include "tests/unit/recording_output.h"

namespace {

using escape::FailureKind;
using tmpl::Value;
using tmpl::test_support::Recorder;

// ---- A small record to render: one level of fields, a list, and a link to another record ----

struct Item {
    // A view, not a copy, so the text it points at has to outlive the record. The sample uses
    // string literals, which live as long as the program.
    std::string_view T;
    bool C = false;
};

// The root record of the tests. Layouts reach its members through the names in kRecFields, so a
// member added here stays invisible to a layout until that table lists it too.
struct Rec {
    std::string_view X, Y;
    bool C = false;
    std::vector<Item> items;
    // Null ends the chain. The accessor turns it into an empty Value, which is what sends {{with
    // .Kid}} to its else part and stops the recursive template in the page tests.
    const Rec* kid = nullptr;
};

// Declared ahead of their definitions because the tables and the types refer to each other: the
// accessors for Items and Kid take the address of a type whose own table is defined further down.
// Without extern, these lines would themselves be definitions.
extern const tmpl::RecordType kItemType;
extern const tmpl::RecordType kRecType;

// Each accessor gets an untyped pointer and casts it to Item, so this table may be attached only
// to a type whose records are Items. Nothing checks the cast.
const tmpl::FieldType kItemFields[] = {
    {"T", [](const void* r) { return Value::text(static_cast<const Item*>(r)->T); }},
    {"C", [](const void* r) { return Value::boolean(static_cast<const Item*>(r)->C); }},
};
const tmpl::FieldType kRecFields[] = {
    {"X", [](const void* r) { return Value::text(static_cast<const Rec*>(r)->X); }},
    {"Y", [](const void* r) { return Value::text(static_cast<const Rec*>(r)->Y); }},
    {"C", [](const void* r) { return Value::boolean(static_cast<const Rec*>(r)->C); }},
    {"Items",
     [](const void* r) {
         // Bound by reference on purpose: data() below then points into the record's own vector. A
         // copy would be destroyed when the accessor returns and leave that pointer dangling.
         const auto& items = static_cast<const Rec*>(r)->items;
         auto n = static_cast<uint32_t>(items.size());
         return Value::list(&kItemType, items.data(), n, n);
     }},
    {"Kid",
     [](const void* r) {
         // The null check has to come before a record value is made, so that a missing kid reads
         // as no value rather than as a record at address null.
         const Rec* kid = static_cast<const Rec*>(r)->kid;
         return kid ? Value::record(&kRecType, kid) : Value();
     }},
};
const tmpl::RecordType kItemType{"main.Item", "[]main.Item", kItemFields, sizeof(Item), false};
const tmpl::RecordType kRecType{"main.Rec", "[]main.Rec", kRecFields, sizeof(Rec), true};

// The printed form of a pipeline with every command and operand, as a test reads it.
std::string show(const tmpl::Pipeline& p) {
    std::string out;
    tmpl::appendPipeline(out, p);
    return out;
}

// The output actions of a body, depth first.
void collectActions(const tmpl::Body& body, std::vector<const tmpl::Node*>& out) {
    // A node is taken before its body, and its body before its else part, so the result follows
    // the order of the source and index 0 is the first action written. The target of a template
    // call is not entered. The pointers lead into the tree and hold only while the set lives and
    // its bodies stay unchanged.
    for (const tmpl::Node& n : body) {
        if (n.kind == tmpl::NodeKind::Action) out.push_back(&n);
        collectActions(n.body, out);
        collectActions(n.elseBody, out);
    }
}

// The outcome of one render, copied into strings because the set, the renderer and the arena are
// all gone when render() returns.
struct Rendered {
    bool ok = false;
    std::string page;
    std::string message;
    // Kept apart from message, which is what the render call returned. A test can thus ask for the
    // kind, line and description of the analysis failure and also check that the returned message
    // carries that description.
    tmpl::Status failure;              ///< the analysis failure; success when none
    std::vector<std::string> actions;  ///< pipelines of the layout's actions after the render
};

// The records are static because values and views made from them point back here. The kid comes
// first, since rec stores its address, and has no kid itself, so recursion over Kid goes two
// levels deep: "a b", then "k<1>". The items have C false, then true, so a break on C leaves one
// item and a continue on not C leaves the other.
const Rec& sample() {
    static const Rec kid{"k<1>", "", false, {}, nullptr};
    static const Rec rec{"a b", "<y>+", true, {{"one", false}, {"two", true}}, &kid};
    return rec;
}

/// Renders `layout` with `data`; `own`, when given, joins the set's own function table first.
Rendered render(const std::string& layout, const Rec& data = sample(), const tmpl::Function* own = nullptr) {
    // The whole path of one layout: parse it, add the test's function, render once, then read back
    // both the page and the rewritten pipelines. A fresh set per call matters because the analysis
    // changes the tree it works on.
    std::unique_ptr<tmpl::Set> set;
    tmpl::Status parsed = tmpl::Set::parse("layout.html", layout, set);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    Rendered r;
    // An ASSERT cannot be used in a function that returns a value, so a failed parse is recorded
    // above and the default result, with ok false and no actions, goes back to the test.
    if (!parsed.ok()) return r;
    // Has to happen before the render: the analysis runs there, and which steps it picks depends
    // on whether a name such as html belongs to the set or is the built-in.
    if (own != nullptr) set->addFunction(own);
    escape::Renderer renderer(*set, "layout.html");
    Recorder out;
    // Outlives the render call, because results of functions may lie in it, as those of
    // bracketed() do.
    std::pmr::monotonic_buffer_resource arena;
    tmpl::Status s = renderer.render(out, Value::record(&kRecType, &data), &arena);
    r.ok = s.ok();
    r.page = out.text();
    r.message = std::string(s.message());
    r.failure = renderer.failure();
    // Read after the render, since the analysis adds its steps to the parsed pipelines in place.
    // Before the render the same walk would show the pipelines as written.
    if (const tmpl::Template* t = set->find("layout.html")) {
        std::vector<const tmpl::Node*> actions;
        collectActions(t->body, actions);
        for (const tmpl::Node* n : actions) r.actions.push_back(show(*n->pipeline));
    }
    return r;
}

// ---- Steps chosen for an action ----

struct PipelineCase {
    const char* layout;
    const char* pipeline;  ///< the first action's pipeline after the analysis
};

// An html or urlquery that ends the pipeline takes the place of the step it equals, and the other
// steps go around it. In href='/find?q={{.X | html}}' the place needs a URL escape and then an
// attribute escape; html serves as the second, so urlEscaper is put before it and quotedAttr is
// left out. A call with arguments, html .X .Y, is first split into joinArgs and html. An html
// inside parentheses is an operand and does not count.
TEST(AnalysisPipelines, StepsByContext) {
    const PipelineCase cases[] = {
        {"<p>{{.X}}</p>", ".X | escape.htmlText"},
        {"<p>{{.X | html}}</p>", ".X | html"},
        {"<p>{{html .X}}</p>", "escape.joinArgs .X | html"},
        {"<p>{{.X | urlquery}}</p>", ".X | urlquery | escape.htmlText"},
        {"<p>{{urlquery .X .Y}}</p>", "escape.joinArgs .X .Y | urlquery | escape.htmlText"},
        {"<p>{{js .X .Y}}</p>", "js .X .Y | escape.htmlText"},
        {"<p>{{printf \"%s\" (html .X)}}</p>", "printf \"%s\" (html .X) | escape.htmlText"},
        {"<a title='{{.X}}'>", ".X | escape.quotedAttr"},
        {"<a title=\"{{.X | html}}\">", ".X | html"},
        {"<a title={{.X}}>", ".X | escape.unquotedAttr"},
        {"<a title={{.X | urlquery}}>", ".X | urlquery | escape.unquotedAttr"},
        {"<a href='{{.X}}'>", ".X | escape.urlFilter | escape.urlNormalizer | escape.quotedAttr"},
        {"<a href='{{.X | urlquery}}'>", ".X | escape.urlFilter | urlquery | escape.quotedAttr"},
        // The second pass over a loop body (from the query part) only checks; its steps are not kept.
        {"<a href=\"{{range .Items}}{{.T}}/{{end}}\">",
         ".T | escape.urlFilter | escape.urlNormalizer | escape.quotedAttr"},
        {"<a href='/p/{{.X}}'>", ".X | escape.urlNormalizer | escape.quotedAttr"},
        {"<a href='/find?q={{.X}}'>", ".X | escape.urlEscaper | escape.quotedAttr"},
        {"<a href='/find?q={{.X | html}}'>", ".X | escape.urlEscaper | html"},
        {"<a href={{.X}}>", ".X | escape.urlFilter | escape.urlNormalizer | escape.unquotedAttr"},
        {"<a onclick='f(&#34;{{.X}}&#34;)'>", ".X | escape.scriptString"},
        {"<a onclick=\"f({{.X}})\">", ".X | escape.scriptValue | escape.quotedAttr"},
        {"<a onclick='/* {{.X}} */'>", ".X | escape.commentEraser"},
        {"<script>var v = {{.X}};</script>", ".X | escape.scriptValue"},
        {"<script>var v = '{{.X}}';</script>", ".X | escape.scriptString"},
        {"<script>var v = /{{.X}}/;</script>", ".X | escape.scriptRegexp"},
        {"<script>/* {{.X}} */</script>", ".X | escape.commentEraser"},
        {"<!-- {{.X}} -->", ".X | escape.commentEraser"},
        {"<title>{{.X}}</title>", ".X | escape.rcdata"},
        {"<textarea>{{.X | html}}</textarea>", ".X | html"},
        {"<p {{.X}}>", ".X | escape.attrName"},
        {"<p title {{.X}}>", ".X | escape.attrName"},
        {"<img srcset='{{.X}}'>", ".X | escape.srcsetFilter | escape.quotedAttr"},
        {"<style>p { color: {{.X}} }</style>", ".X | escape.styleValue"},
        {"<style>p { font: \"{{.X}}\" }</style>", ".X | escape.urlFilter | escape.styleEscaper"},
        {"<a style='font: \"{{.X}}\"'>", ".X | escape.urlFilter | escape.styleEscaper"},
        {"<style>p { background: url('{{.X}}') }</style>", ".X | escape.urlFilter | escape.urlNormalizer"},
        {"{{$t := .X}}<p>{{$t}}</p>", "$t := .X"},
        {"<p>{{.X | printf \"%s\"}}</p>", ".X | printf \"%s\" | escape.htmlText"},
    };
    for (const PipelineCase& c : cases) {
        // Adds the layout to the text of a failed expectation; the line number alone would not
        // tell which row of the table failed.
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout);
        EXPECT_TRUE(r.ok) << r.message;
        // An ASSERT because the next line indexes the list. It leaves the whole test, so the rows
        // after a failing one are not run.
        ASSERT_FALSE(r.actions.empty());
        EXPECT_EQ(r.actions[0], c.pipeline);
    }
}

// A function of the set's own table that takes the name of an escaping built-in is that
// function for the analysis as for the evaluation: it escapes nothing, so the steps the place
// needs follow it, and the page shows what it returned, escaped.
tmpl::Status bracketed(tmpl::CallContext& ctx, std::span<const Value> args, Value& result) {
    // Both the string object and its characters come from the arena, so the text stays valid after
    // the function returns and goes away with the arena. That is also why no destructor is called:
    // nothing is held outside the arena.
    auto* s = new (ctx.arena->allocate(sizeof(std::pmr::string))) std::pmr::string(ctx.arena);
    // The brackets mark the page as made by this function, which the built-in would not do. For "a
    // b" and "<y>+" it returns "[a b][<y>+]", with the markup left as it is. A value that is not
    // text shows as "[?]".
    for (const Value& a : args) {
        *s += '[';
        *s += a.kind() == tmpl::Kind::Text ? a.asText() : "?";
        *s += ']';
    }
    result = Value::text(*s);
    return {};
}
// The name is the point of the test: it is the one the analysis knows as an escaper, so choosing
// by name alone would take this function for the built-in.
const tmpl::Function kOwnHtml{"html", 0, true, tmpl::Param::Any, tmpl::Lazy::No, bracketed};

// The counterpart of the html rows in StepsByContext. With the built-in, .X | html in a paragraph
// gets no further step; here htmlText follows. With html .X .Y the arguments are not joined first,
// because both must reach this function. In the last row "a b" becomes "[a b]", and urlEscaper
// turns that into "%5ba%20b%5d".
TEST(AnalysisPipelines, SetsOwnFunctionNamedLikeAnEscaperIsNoEscaper) {
    const struct {
        const char* layout;
        const char* pipeline;
        const char* page;
    } cases[] = {
        {"<p>{{.Y | html}}</p>", ".Y | html | escape.htmlText", "<p>[&lt;y&gt;&#43;]</p>"},
        {"<p title='{{.Y | html}}'>", ".Y | html | escape.quotedAttr", "<p title='[&lt;y&gt;&#43;]'>"},
        {"<p>{{html .X .Y}}</p>", "html .X .Y | escape.htmlText", "<p>[a b][&lt;y&gt;&#43;]</p>"},
        {"<a href='/find?q={{.X | html}}'>", ".X | html | escape.urlEscaper | escape.quotedAttr",
         "<a href='/find?q=%5ba%20b%5d'>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout, sample(), &kOwnHtml);
        EXPECT_TRUE(r.ok) << r.message;
        ASSERT_FALSE(r.actions.empty());
        EXPECT_EQ(r.actions[0], c.pipeline);
        // The pipeline shows just the name html, which either function could stand behind. The
        // brackets in the page prove that the evaluation called the set's own one, as the analysis
        // assumed.
        EXPECT_EQ(r.page, c.page);
    }
}

// ---- The report a reviewer reads: per action its context in words and its steps ----

/// The report of analysing `layout`: each action as "TEXT CONTEXT-WORDS: STEP, STEP", or the
/// failure's branch contexts in words.
std::vector<std::string> reported(const std::string& layout) {
    // Runs the analysis alone, with no data and no output, so what it returns depends on the
    // layout only.
    std::unique_ptr<tmpl::Set> set;
    EXPECT_TRUE(tmpl::Set::parse("layout.html", layout, set).ok());
    std::vector<std::string> out;
    // Gives an empty list, just as a failure without branch contexts does. The expectation on the
    // parse above is what tells the two apart.
    if (!set) return out;
    escape::Report report;
    tmpl::Status failure = escape::analyse(*set, "layout.html", &report);
    if (!failure.ok()) {
        // Set when two paths meet in different contexts. The actions collected before the failure
        // are left out, so a row for a failing layout expects one line or none.
        if (report.branches) {
            out.push_back(escape::describe(report.branches->first) + " / " +
                          escape::describe(report.branches->second));
        }
        return out;
    }
    for (const escape::ActionReport& a : report.actions) {
        std::string line = a.text + " " + escape::describe(a.context) + ":";
        // The conditional is evaluated first: step 0 is preceded by a space after the colon, later
        // ones by a comma and a space. An action without steps would leave the line ending in the
        // colon.
        for (size_t i = 0; i < a.steps.size(); ++i) (line += i ? ", " : " ") += escape::describe(a.steps[i]);
        out.push_back(line);
    }
    return out;
}

// Whole lists are compared, so an action reported twice, left out or in another order fails as
// surely as a wrong word does.
TEST(AnalysisReport, ContextsInWordsAndSteps) {
    const struct {
        std::string layout;
        std::vector<std::string> lines;
    } cases[] = {
        {"<p>{{.X}}</p>", {"{{.X}} in element content: HTML escape"}},
        {"<title>{{.X}}</title><textarea>{{.Y}}</textarea>",
         {"{{.X}} in the text of a <title> element: HTML escape for element text",
          "{{.Y}} in the text of a <textarea> element: HTML escape for element text"}},
        {"<a href='{{.X}}' title=\"{{.Y}}\" class={{.X}}>",
         {"{{.X}} inside a single-quoted URL attribute value: URL scheme filter, URL normalizer, attribute "
          "value escape",
          "{{.Y}} inside a double-quoted attribute value: attribute value escape",
          "{{.X}} inside an unquoted attribute value: unquoted attribute value escape"}},
        {"<a href='/p?q={{.X}}'>",
         {"{{.X}} inside a single-quoted URL attribute value, in its query or fragment: URL component "
          "escape, "
          "attribute value escape"}},
        {"<p {{.X}}>", {"{{.X}} in an attribute name: attribute name filter"}},
        {"<script>var a = {{.X}}, b = '{{.Y}}';</script>",
         {"{{.X}} in script code, in a <script> element: script value (JSON)",
          "{{.Y}} inside a single-quoted string in script, in a <script> element: script string escape"}},
        {"<button onclick=\"go({{.X}})\">",
         {"{{.X}} in script code, within a double-quoted event-handler attribute value: script value (JSON), "
          "attribute value escape"}},
        {"<style>p { color: {{.X}} }</style>",
         {"{{.X}} in style code, in a <style> element: style value filter"}},
        {"<!-- {{.X}} -->", {"{{.X}} inside an HTML comment: dropped (comments print nothing)"}},
        // A template called from two contexts: its action is reported in each (in the order of
        // the contexts' fields: element content first).
        {"{{define \"t\"}}{{.X}}{{end}}<p>{{template \"t\" .}}</p><a title='{{template \"t\" .}}'>",
         {"{{.X}} in element content: HTML escape",
          "{{.X}} inside a single-quoted attribute value: attribute value escape"}},
        // Declarations print nothing and are not reported.
        {"{{$v := .X}}<p>{{$v}}</p>", {"{{$v}} in element content: HTML escape"}},
        // A branch mismatch reports its two contexts instead.
        {"{{if .C}}<a href='{{end}}x", {"inside a single-quoted URL attribute value / in element content"}},
        {"{{range .Items}}<p title=\"{{.T}}{{end}}\">",
         {"inside a double-quoted attribute value / in an attribute name"}},
        // Other failures have none.
        {"<a href='{{.X}}", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reported(c.layout), c.lines) << c.layout;
    }
}

// Positions are byte offsets into the layout. The first text has 9 bytes and {{.X}} has 6, so the
// second starts at 15; that text has 7 bytes and {{if .C}} has 9, which puts <b> at 31. The
// context is the one before the text is scanned, so the second text still starts inside the URL
// value. Its third word is none because a printed value does not move the URL part on, whereas
// literal text does.
TEST(AnalysisReport, TextsWithTheirStartingContexts) {
    std::unique_ptr<tmpl::Set> set;
    // The if has no else, so its body is joined with the context before it. <b> is complete and
    // both are element content, which lets the analysis succeed.
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<a href=\"{{.X}}\">x</a>{{if .C}}<b>{{end}}", set).ok());
    escape::Report report;
    ASSERT_TRUE(escape::analyse(*set, "layout.html", &report).ok());
    std::vector<std::string> got;
    for (const escape::TextReport& t : report.texts)
        got.push_back(std::to_string(t.pos) + " " + std::string(t.text) + " " + escape::toString(t.context));
    const std::vector<std::string> want = {
        "0 <a href=\" {text none none regexp none none}",
        "15 \">x</a> {url doubleQuote none regexp url none}",
        "31 <b> {text none none regexp none none}",
    };
    EXPECT_EQ(got, want);
}

TEST(AnalysisPipelines, ActionAfterScriptValueSeesDivision) {
    // A value in script code is followed by a division, not a regexp.
    Rendered r = render("<script>var v = {{.X}}/{{.Y}}/2;</script>");
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.actions.size(), 2u);
    // Were the slash after .X taken for the start of a regexp, .Y would lie inside it and get
    // escape.scriptRegexp, as the slash directly after = does in StepsByContext.
    EXPECT_EQ(r.actions[1], ".Y | escape.scriptValue");
}

TEST(AnalysisPipelines, NothingAfterBreakIsAnalysed) {
    Rendered r = render("{{range .Items}}{{break}}{{.T}}{{end}}");
    ASSERT_TRUE(r.ok) << r.message;
    ASSERT_EQ(r.actions.size(), 1u);
    // The action is still in the tree and still found by the walk, but it keeps its parsed form.
    // No steps are needed, as the evaluation leaves the loop before it too.
    EXPECT_EQ(r.actions[0], ".T");
}

// ---- Pages ----

struct PageCase {
    const char* layout;
    const char* page;
};

// Checks the steps by their effect. "a b" through urlquery is "a+b", and htmlText then writes the
// plus as &#43;. In an unquoted attribute the space becomes &#32;, since a plain one would end the
// value. With the built-in html as last step the plus of .Y stays as it is, which shows that no
// second escape was added.
TEST(AnalysisPages, RenderedThroughChosenSteps) {
    // The sample record: X "a b", Y "<y>+", C true, Items "one" (open) and "two" (done), Kid with
    // X "k<1>".
    const PageCase cases[] = {
        {"<p>{{html nil 1}}</p>", "<p>&lt;nil&gt; 1</p>"},
        {"<p>{{html nil}}</p>", "<p>&lt;nil&gt;</p>"},
        {"<p>{{.X | urlquery}}</p>", "<p>a&#43;b</p>"},
        {"<p title={{.X}}>", "<p title=a&#32;b>"},
        {"<p title={{if .C}}{{.X}}{{end}}>", "<p title=a&#32;b>"},
        {"<p>{{.Y}} < 1</p>", "<p>&lt;y&gt;&#43; &lt; 1</p>"},
        {"<p title='{{.Y}}'>", "<p title='&lt;y&gt;&#43;'>"},
        {"<p title='{{.Y | html}}'>", "<p title='&lt;y&gt;+'>"},
        {"<p>a<!-- {{.X}} -->b</p>", "<p>ab</p>"},
        {"{{$t := .X}}<b>{{$t}}</b>", "<b>a b</b>"},
        {"<ul>{{range .Items}}<li>{{.T}}</li>{{end}}</ul>", "<ul><li>one</li><li>two</li></ul>"},
        {"{{range .Items}}{{if .C}}{{break}}{{end}}<i>{{.T}}</i>{{end}}", "<i>one</i>"},
        {"{{range .Items}}{{if not .C}}{{continue}}{{end}}<i>{{.T}}</i>{{end}}", "<i>two</i>"},
        // What follows a break is never reached, so it is not scanned.
        {"{{range .Items}}{{if .C}}{{break}}<a href='{{end}}{{end}}x", "x"},
        {"{{range .Items}}{{break}}{{template \"nope\"}}{{end}}ok", "ok"},
        // A template the page never calls is not analysed.
        {"{{define \"u\"}}<a href='{{end}}ok", "ok"},
        {"{{with .Kid}}<b>{{.X}}</b>{{else}}none{{end}}", "<b>k&lt;1&gt;</b>"},
        // The same template in element content and in an attribute value: each call gets its own
        // steps, the attribute's through a copy.
        {"{{define \"v\"}}{{.X}}{{end}}<p>{{template \"v\" .}}</p><a title={{template \"v\" .}}>",
         "<p>a b</p><a title=a&#32;b>"},
        // A user's name of the form the copy's name would take does not meet the copy.
        {"{{define \"v\"}}{{.X}}{{end}}{{define \"v$in$0400000\"}}USER{{end}}"
         "<a title={{template \"v\" .}}>{{template \"v$in$0400000\"}}",
         "<a title=a&#32;b>USER"},
        // A template that opens a script element leaves every caller in script code.
        {"{{define \"open\"}}<script>var a = {{end}}"
         "{{template \"open\"}}{{.X}};</script>{{template \"open\"}}{{.X}};</script>",
         "<script>var a = \"a b\";</script><script>var a = \"a b\";</script>"},
        // A template that is not recursive ends wherever its body ends.
        {"{{define \"t\"}}<a title='{{end}}{{template \"t\"}}x'>", "<a title='x'>"},
        // Recursion, in element content and in an unquoted attribute value.
        {"{{define \"r\"}}{{.X}}{{with .Kid}}|{{template \"r\" .}}{{end}}{{end}}"
         "<p>{{template \"r\" .}}</p><a title={{template \"r\" .}}>",
         "<p>a b|k&lt;1&gt;</p><a title=a&#32;b|k&lt;1&gt;>"},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(r.page, c.page);
    }
}

// ---- Failures ----

struct FailureCase {
    const char* layout;
    FailureKind kind;
    /// Exact; or, ending in "...", the part before it; or nullptr where only the kind and line
    /// are checked (the scanner words those).
    const char* description;
    // Counted from 1. It is 0 for a layout that ends outside element content, a failure that is
    // found after the last node and belongs to none.
    uint32_t line;
};

TEST(AnalysisFailures, KindDescriptionAndLine) {
    const FailureCase cases[] = {
        // Literal text the scanner rejects: the line is where the text element starts.
        {"{{.X}}\n<a b\"c>", FailureKind::BadHtml, nullptr, 1},
        {"x\n{{.X}}\n<a b\"c>", FailureKind::BadHtml, nullptr, 2},
        {"<script>/[{{.X}}]/</script>", FailureKind::PartialCharset, nullptr, 1},
        {"<script>\"\\{{.X}}\"</script>", FailureKind::PartialEscape, nullptr, 1},
        {"<script>{{if .C}}x{{else}}({{end}}/x/</script>", FailureKind::AmbiguousSlash, nullptr, 1},
        // Output actions.
        {"<a href='{{if .C}}/s?q={{else}}/p/{{end}}{{.X}}'>", FailureKind::AmbiguousUrl,
         "{{.X}} appears in an ambiguous context within a URL", 1},
        {"<style>p{font:\"{{if .C}}?{{end}}\n{{.X | printf \"%s\"}}\"}</style>", FailureKind::AmbiguousUrl,
         "{{.X | printf \"%s\"}} appears in an ambiguous context within a URL", 2},
        {"<script>var s = `{{.X}}`;</script>", FailureKind::TemplateLiteral,
         "{{.X}} appears in a JS template literal", 1},
        {"<p>{{.X | html | printf \"%s\"}}</p>", FailureKind::BuiltinEscaper,
         "predefined escaper \"html\" disallowed in template", 1},
        {"<p>{{.X | urlquery | len}}</p>", FailureKind::BuiltinEscaper,
         "predefined escaper \"urlquery\" disallowed in template", 1},
        {"<p title={{.X | html}}>", FailureKind::BuiltinEscaper,
         "predefined escaper \"html\" disallowed in template", 1},
        {"<p title={{html .X}}>", FailureKind::BuiltinEscaper,
         "predefined escaper \"html\" disallowed in template", 1},
        // Joins.
        {"{{if .C}}<a href='{{else}}<b>{{end}}", FailureKind::BranchEnd,
         "{{if}} branches end in different contexts: {url singleQuote none regexp url none}, "
         "{text none none regexp none none}",
         1},
        {"\n{{with .X}}<p title=\"{{end}}\">", FailureKind::BranchEnd,
         "{{with}} branches end in different contexts: {attrValue doubleQuote none regexp none none}, "
         "{text none none regexp none none}",
         2},
        {"{{range .Items}}\n{{if .C}}<a title='{{break}}{{end}}\n{{end}}", FailureKind::BranchEnd,
         "at range loop break: {{range}} branches end in different contexts: {text none none regexp none "
         "none}, "
         "{attrValue singleQuote none regexp none none}",
         2},
        {"{{range .Items}}\n\n{{if .C}}<a title='{{continue}}{{end}}\n{{end}}", FailureKind::BranchEnd,
         "at range loop continue: {{range}} branches end in different contexts: {text none none regexp none "
         "none}, "
         "{attrValue singleQuote none regexp none none}",
         3},
        {"{{range .Items}}<a title='{{.T}}{{end}}'>", FailureKind::BranchEnd,
         "on range loop re-entry: {{range}} branches end in different contexts: "
         "{attrValue singleQuote none regexp none none}, {attrName none none regexp none none}",
         1},
        // A failure inside the second pass is reported at the range.
        {"{{range .Items}}\n{{.T}}<a title={{.T}}{{end}}>", FailureKind::BadHtml,
         "on range loop re-entry: ...", 1},
        {"\n{{range .Items}}<a href=\"{{.T}}{{end}}\">", FailureKind::BranchEnd,
         "on range loop re-entry: {{range}} branches end in different contexts: "
         "{url doubleQuote none regexp url none}, {attrName none none regexp none none}",
         2},
        {"{{range .Items}}x{{else}}\n<a href='{{end}}'>", FailureKind::BranchEnd,
         "{{range}} branches end in different contexts: {text none none regexp none none}, "
         "{url singleQuote none regexp url none}",
         1},
        // The end of the layout.
        {"<a href='x", FailureKind::NonTextEnd,
         "ends in a non-text context: {url singleQuote preQuery regexp url none}", 0},
        {"<script>var a;", FailureKind::NonTextEnd,
         "ends in a non-text context: {script none none regexp none script}", 0},
        {"<!-- x", FailureKind::NonTextEnd,
         "ends in a non-text context: {htmlComment none none regexp none none}", 0},
        // Template calls.
        {"a\n{{template \"nope\"}}", FailureKind::NoSuchTemplate, "no such template \"nope\"", 2},
        {"<a title='{{template \"nope\"}}'>", FailureKind::NoSuchTemplate, "no such template \"nope\"", 1},
        {"{{define \"t\"}}{{if .C}}{{template \"t\" .}}{{end}}<b{{end}}{{template \"t\" .}}",
         FailureKind::OutputContext, "cannot compute output context for template t", 1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout);
        EXPECT_FALSE(r.ok);
        // Many of these layouts begin with output that would be fine by itself. None of it may be
        // written, because the analysis of the whole layout comes before the first byte.
        EXPECT_EQ(r.page, "");
        // The kind, description and line below mean something only for a failure, so the row stops
        // here if the analysis succeeded.
        ASSERT_FALSE(r.failure.ok());
        EXPECT_EQ(escape::failureKind(r.failure), c.kind);
        if (c.description) {
            std::string_view d = c.description;
            // The dots are a mark of the table and not part of the message, so they are cut before
            // the comparison: of the 27 characters of "on range loop re-entry: ..." the first 24
            // are compared.
            if (d.ends_with("...")) {
                EXPECT_TRUE(r.failure.description().starts_with(d.substr(0, d.size() - 3)))
                    << r.failure.description();
            } else {
                EXPECT_EQ(r.failure.description(), d);
            }
        }
        EXPECT_EQ(r.failure.line(), c.line);
        EXPECT_EQ(r.failure.templateName(), "layout.html");
        EXPECT_NE(r.message.find(r.failure.description()), std::string::npos) << r.message;
    }
}

TEST(AnalysisFailures, LaterBuiltinEscaperOrMissingTemplateTakesOver) {
    const FailureCase cases[] = {
        {"<a href='{{if .C}}/s?q={{else}}/p/{{end}}{{.X}}'>\n{{.Y | html | print}}",
         FailureKind::BuiltinEscaper, "predefined escaper \"html\" disallowed in template", 2},
        {"<a href='{{if .C}}/s?q={{else}}/p/{{end}}{{.X}}'>\n{{template \"gone\"}}",
         FailureKind::NoSuchTemplate, "no such template \"gone\"", 2},
        // Text and other actions leave the failure as it is.
        {"<a href='{{if .C}}/s?q={{else}}/p/{{end}}{{.X}}'>\n<a b\"c>{{.Y}}", FailureKind::AmbiguousUrl,
         "{{.X}} appears in an ambiguous context within a URL", 1},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout);
        ASSERT_FALSE(r.failure.ok());
        EXPECT_EQ(escape::failureKind(r.failure), c.kind);
        // Every row of this table gives a description, so it is compared without the null check
        // that the test above needs.
        EXPECT_EQ(r.failure.description(), c.description);
        EXPECT_EQ(r.failure.line(), c.line);
    }
}

TEST(AnalysisFailures, RenderedTemplateWithoutBody) {
    std::unique_ptr<tmpl::Set> set;
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<p>{{.X}}</p>", set).ok());
    // The set parsed well but has no template of this name. Creating the renderer reports nothing;
    // the failure comes from the render call.
    escape::Renderer renderer(*set, "missing.html");
    Recorder out;
    std::pmr::monotonic_buffer_resource arena;
    EXPECT_FALSE(renderer.render(out, Value::record(&kRecType, &sample()), &arena).ok());
    ASSERT_FALSE(renderer.failure().ok());
    // NoBody is for the template being rendered. A call to a template without a body gives
    // NoSuchTemplate instead, as the next test shows.
    EXPECT_EQ(escape::failureKind(renderer.failure()), FailureKind::NoBody);
    EXPECT_EQ(renderer.failure().description(),
              "template: \"missing.html\" is an incomplete or empty template");
}

TEST(AnalysisFailures, CalledTemplateWithoutBody) {
    std::unique_ptr<tmpl::Set> set;
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<p>\n{{template \"e\"}}</p>", set).ok());
    set->add("e", {}).hasBody = false;  // a name the set knows, without a body
    escape::Renderer renderer(*set, "layout.html");
    Recorder out;
    std::pmr::monotonic_buffer_resource arena;
    EXPECT_FALSE(renderer.render(out, Value::record(&kRecType, &sample()), &arena).ok());
    // The "<p>" and line break before the call are not written either.
    EXPECT_EQ(out.text(), "");
    ASSERT_FALSE(renderer.failure().ok());
    // The same kind as for a name the set does not know, so only the description tells the two
    // apart.
    EXPECT_EQ(escape::failureKind(renderer.failure()), FailureKind::NoSuchTemplate);
    EXPECT_EQ(renderer.failure().description(), "\"e\" is an incomplete or empty template");
    EXPECT_EQ(renderer.failure().line(), 2u);
}

TEST(AnalysisFailures, DeepCallChainFailsInsteadOfOverflowing) {
#if defined(__SANITIZE_THREAD__)
    // Nothing here is shared between threads, and under ThreadSanitizer the walk of fifty thousand
    // levels takes more memory than the machine has (the whole of 24 GiB, then the OOM killer).
    GTEST_SKIP() << "the deep walk does not fit in memory under ThreadSanitizer";
#endif
    // Each template calls the next in element content: one level of walk per template.
    auto chain = [](int n) {
        // Builds n + 1 templates, t0 to tn, each but the last calling the next, and a layout that
        // calls t0. With n = 1, t0 prints <b> and calls t1, which prints .X. The dot is passed on
        // at every call, so the last one still sees the sample record.
        std::string layout;
        for (int i = 0; i < n; ++i) {
            layout += "{{define \"t";
            layout += std::to_string(i);
            layout += "\"}}<b>{{template \"t";
            layout += std::to_string(i + 1);
            layout += "\" .}}{{end}}";
        }
        layout += "{{define \"t";
        layout += std::to_string(n);
        layout += "\"}}{{.X}}{{end}}{{template \"t0\" .}}";
        return layout;
    };
    // Just past the limit, so the count of levels has to stop the walk before the stack runs out.
    // Taking the limit from the header keeps the test valid when it changes.
    Rendered deep = render(chain(escape::kMaxAnalysisDepth + 10));
    ASSERT_FALSE(deep.failure.ok());
    EXPECT_EQ(escape::failureKind(deep.failure), FailureKind::OutputContext);
    // The kind is shared with a recursive template whose end context cannot be computed, so the
    // text is checked to make sure that depth was the cause.
    EXPECT_NE(deep.failure.description().find("nest more than"), std::string::npos);

    // The other side of the limit: a long chain under it must still be analysed and evaluated.
    Rendered fine = render(chain(1000));
    EXPECT_TRUE(fine.ok) << fine.message;
    // A thousand "<b>" of 3 bytes each, then "a b" from the last template: 3003 bytes.
    EXPECT_EQ(fine.page.size(), 1000 * 3 + 3);
}

TEST(AnalysisLoops, NestedLoopsAreWalkedOncePerLevel) {
    // Each loop body is checked for re-entry; walking every nested body twice per level would
    // take 2^60 walks here and never finish.
    std::string layout;
    // Each body returns to element content after its tag, so the context at its end equals the one
    // at its start and re-entry finds no mismatch at any level.
    for (int i = 0; i < 60; ++i) layout += "{{range .Items}}<i title='{{.T}}'>";
    for (int i = 0; i < 60; ++i) layout += "</i>{{end}}";
    std::unique_ptr<tmpl::Set> set;
    ASSERT_TRUE(tmpl::Set::parse("layout.html", layout, set).ok());
    // Analysed but not rendered: Item has no Items field, so the inner loops could not be
    // evaluated on the sample. The analysis does not look at the data's fields and accepts them.
    tmpl::Status failure = escape::analyse(*set, "layout.html");
    EXPECT_TRUE(failure.ok()) << failure.message();
}

// ---- The once-only outcome ----

TEST(Renderer, FailedAnalysisWritesNothingEveryTime) {
    std::unique_ptr<tmpl::Set> set;
    // The paragraph is complete and printable and the failure comes at the very end, so a renderer
    // that wrote while analysing would show here.
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<p>{{.X}}</p><a href='", set).ok());
    escape::Renderer renderer(*set, "layout.html");
    std::pmr::monotonic_buffer_resource arena;
    std::string first;
    for (int i = 0; i < 3; ++i) {
        // A new recorder per round, so output from any one of the three calls is seen by itself.
        Recorder out;
        tmpl::Status s = renderer.render(out, Value::record(&kRecType, &sample()), &arena);
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(out.text(), "");
        if (i == 0) first = std::string(s.message());
        EXPECT_EQ(s.message(), first);  // not re-analysed into "incomplete or empty"
    }
    // The failed analysis has dropped the body, so the later rounds can repeat the first message
    // only because the outcome is kept.
    EXPECT_FALSE(set->find("layout.html")->hasBody);
}

TEST(Renderer, SucceededAnalysisIsNotRepeated) {
    std::unique_ptr<tmpl::Set> set;
    // A pipeline the analysis rewrites, by taking the arguments out of html. Rewriting it again on
    // a later render would show in the pipeline or the page.
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<p>{{html .X .Y}}</p>", set).ok());
    escape::Renderer renderer(*set, "layout.html");
    std::pmr::monotonic_buffer_resource arena;
    for (int i = 0; i < 3; ++i) {
        Recorder out;
        ASSERT_TRUE(renderer.render(out, Value::record(&kRecType, &sample()), &arena).ok());
        // Two texts are joined without a space between them, unlike nil and 1 in the page tests,
        // which get one.
        EXPECT_EQ(out.text(), "<p>a b&lt;y&gt;+</p>");
    }
    std::vector<const tmpl::Node*> actions;
    collectActions(set->find("layout.html")->body, actions);
    ASSERT_EQ(actions.size(), 1u);
    // After three renders there is still one joinArgs and one html, the result of a single
    // analysis.
    EXPECT_EQ(show(*actions[0]->pipeline), "escape.joinArgs .X .Y | html");
    EXPECT_TRUE(renderer.failure().ok());
}

// Sixteen threads make the first render of one shared renderer. One of them has to analyse while
// the others wait for its outcome, because the analysis rewrites the tree that they are about to
// evaluate.
TEST(Renderer, ManyFirstRendersAtOnceAnalyseOnce) {
    struct Layout {
        const char* source;
        bool ok;
        const char* page;
    };
    const Layout layouts[] = {
        {"{{define \"v\"}}{{.X}}{{end}}<p>{{template \"v\" .}}</p><a title={{template \"v\" .}}>", true,
         "<p>a b</p><a title=a&#32;b>"},
        // A second analysis would see the dropped body and report another failure.
        {"<p>{{template \"nope\"}}</p>", false, ""},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.source);
        std::unique_ptr<tmpl::Set> set;
        ASSERT_TRUE(tmpl::Set::parse("layout.html", l.source, set).ok());
        escape::Renderer renderer(*set, "layout.html");
        constexpr int kThreads = 16;
        // Sized before the threads start, so each thread writes to its own element and neither
        // vector is resized meanwhile. No lock is needed for them.
        std::vector<std::string> pages(kThreads), messages(kThreads);
        // Holds every thread until the last has started, so the first renders overlap. Without it,
        // an early thread could finish the analysis before the others exist.
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop goes on changing it. The rest is
            // captured by reference, which holds because the threads are joined before those
            // variables go out of scope.
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // The recorder and the arena belong to the thread, since a monotonic arena is not
                // made for use by several at once. What the threads share is the renderer, its set
                // and the constant sample.
                Recorder out;
                std::pmr::monotonic_buffer_resource arena;
                tmpl::Status s = renderer.render(out, Value::record(&kRecType, &sample()), &arena);
                pages[i] = out.text();
                messages[i] = std::string(s.message());
            });
        }
        // The results may be read only after this: joining makes the threads' writes visible here.
        for (auto& t : threads) t.join();
        for (int i = 0; i < kThreads; ++i) {
            EXPECT_EQ(pages[i], l.page);
            EXPECT_EQ(messages[i], messages[0]);
            // A success has an empty message and a failure does not, so this also checks the
            // outcome that each thread got.
            EXPECT_EQ(messages[i].empty(), l.ok);
        }
        if (!l.ok) {
            // All messages are equal by now, so one is enough. It has to be the failure of the
            // first analysis and not one about a template without a body.
            EXPECT_NE(messages[0].find("no such template"), std::string::npos);
        }
    }
}

}  // namespace
