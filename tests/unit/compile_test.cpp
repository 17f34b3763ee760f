// The compiled evaluator: where variables resolve across scopes and template calls, how break and
// continue unwind, the exact failures, the escaping steps fused with the write, and the
// checkpoints of a long render. Every case also runs on the reference evaluator, which must
// agree write for write.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/escape/render.h"
#include "template/eval.h"
#include "template/program.h"
#include "template/set.h"
#include "tests/reference/reference_eval.h"
#include "tests/unit/recording_output.h"

namespace tmpl {
namespace {

using test_support::Page;
using test_support::Recorder;

struct Outcome {
    std::string message;  ///< empty on success
    std::vector<std::string> writes;
    std::string text() const {
        std::string all;
        for (const std::string& w : writes) all += w;
        return all;
    }
};

Outcome outcome(const Status& st, const Recorder& out) {
    return {std::string(st.message()), out.writes};
}

/// Renders `layout` with both evaluators (with the escaping analysis first when `escaped`) and
/// checks that they agree; returns the compiled one's outcome.
Outcome renderBoth(const std::string& layout, bool escaped = false, std::string_view title = "") {
    Page page(title);
    std::unique_ptr<Set> set;
    Status parsed = Set::parse("layout.html", layout, set);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    if (!parsed.ok()) return {std::string(parsed.message()), {}};
    std::pmr::monotonic_buffer_resource arena;
    Recorder compiled, reference;
    Status st;
    if (escaped) {
        escape::Renderer renderer(*set, "layout.html");
        st = renderer.render(compiled, page.value(), &arena);
        EXPECT_TRUE(renderer.failure().ok()) << layout;
    } else {  // compiled here: these layouts nest little, the test's stack suffices
        std::unique_ptr<Program> program = Program::compile(*set, "layout.html", page.value());
        st = run(*program, *program->find("layout.html"), compiled, page.value(), &arena);
    }
    Status ref = reference::execute(*set, *set->find("layout.html"), reference, page.value(), &arena);
    Outcome a = outcome(st, compiled), b = outcome(ref, reference);
    EXPECT_EQ(a.message, b.message) << layout;
    EXPECT_EQ(a.writes, b.writes) << layout;
    return a;
}

struct Case {
    std::string layout;
    std::string out;
    std::string error{};  ///< the whole failure message; empty: the render succeeds
};

void check(const std::vector<Case>& cases, bool escaped = false) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Outcome r = renderBoth(c.layout, escaped);
        EXPECT_EQ(r.text(), c.out);
        EXPECT_EQ(r.message, c.error);
    }
}

TEST(Compile, VariablesAcrossScopes) {
    check({
        // A body's variables shadow and then leave; an assignment reaches the outer one.
        {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
        {"{{$x := 1}}{{with .PageTitle}}{{$x := .}}{{end}}{{$x}}", "1"},
        // The variables of an if's or with's pipeline are seen in both bodies.
        {"{{with $x := .PageTitle}}{{$x}}{{else}}no{{end}}", "My TODO list"},
        {"{{if $x := 0}}yes{{else}}{{$x}}{{end}}", "0"},
        // Range variables, re-bound for every item; a body's own variables start afresh.
        {"{{range $i, $e := .Todos}}{{$i}}{{$e.Title}};{{end}}", "0Task 1;1Task 2;2Task 3;"},
        {"{{range $e := .Todos}}{{$x := $e.Title}}{{$x}}{{end}}", "Task 1Task 2Task 3"},
        {"{{range $e := .Todos}}{{range $e := $.Todos}}{{end}}{{$e.Title}}{{end}}", "Task 1Task 2Task 3"},
        {"{{$i := 9}}{{$e := 0}}{{range $i, $e = .Todos}}{{end}}{{$i}}{{$e.Title}}", "2Task 3"},
        {"{{$e := 0}}{{range $e = .Todos}}{{$e.Done}}{{end}}{{$e.Title}}", "falsetruetrueTask 3"},
        // The else body of a range sees its variables holding the (empty) list.
        {"{{range $x := slice .Todos 0 0}}x{{else}}[{{len $x}}]{{end}}", "[0]"},
        // A variable declared in a nested pipeline is there for the rest of the body.
        {"{{print ($y := 5) $y}}{{$y}}", "5 55"},
        {"{{$x := 1}}{{$x := $x}}{{$x}}", "1"},
    });
}

TEST(Compile, VariablesAcrossTemplateCalls) {
    check({
        // A called template has its own $ and variables above the caller's.
        {"{{define \"t\"}}{{$}}{{$x := \"in\"}}{{$x}}{{end}}{{$x := \"out\"}}{{template \"t\" 7}}{{$x}}",
         "7inout"},
        {"{{$y := 1}}{{block \"b\" .PageTitle}}[{{.}}|{{$}}]{{end}}{{$y}}", "[My TODO list|My TODO list]1"},
        // Each level of a recursion keeps its own variable.
        {"{{define \"r\"}}{{$n := len .}}{{if .}}{{template \"r\" (slice . 1)}}{{end}}{{$n}}{{end}}"
         "{{template \"r\" .Todos}}",
         "0123"},
        {"{{range $i, $e := .Todos}}{{template \"t\" $e}}{{$i}}{{end}}"
         "{{define \"t\"}}{{$z := .Title}}{{$z}}{{end}}",
         "Task 10Task 21Task 32"},
        {"{{define \"t\"}}{{.}}{{end}}{{template \"t\"}}", "<no value>"},
    });
}

// A variable declared in an operand of and/or that the scan may skip exists only when it ran.
TEST(Compile, VariablesThatMayBeUnset) {
    check({
        {"{{and false ($x := 1)}}{{$x}}", "false", "template: layout.html:1:26: undefined variable $x"},
        {"{{or false ($x := 1)}}{{$x}}", "11"},
        {"{{$x := \"outer\"}}{{and false ($x := 1)}}{{$x}}", "falseouter"},
        {"{{$x := \"outer\"}}{{or 0 ($x := 2)}}{{$x}}", "22"},
        // Set on the first item only: unset again on the next ones.
        {"{{range $i, $e := .Todos}}{{$x := \"-\"}}{{and (eq $i 0) ($x := $e.Title)}}{{$x}};{{end}}",
         "Task 1Task 1;false-;false-;"},
        // Assignments go to the innermost variable that is set.
        {"{{$x := 0}}{{or false ($x := 1)}}{{$x = 5}}{{$x}}", "15"},
        {"{{$x := 0}}{{and false ($x := 1)}}{{$x = 5}}{{$x}}", "false5"},
        {"{{and false ($y := 1)}}{{$y = 2}}", "false",
         "template: layout.html:1:26: assignment to undeclared variable $y"},
        // With a piped value, every written operand may be skipped.
        {"{{0 | or ($x := 1) ($y := 2)}}{{$x}}", "11"},
        {"{{1 | and ($x := 0) ($y := 2)}}{{$x}}{{$y}}", "00",
         "template: layout.html:1:40: undefined variable $y"},
    });
}

TEST(Compile, BreakAndContinueUnwind) {
    check({
        // Out of a with inside the range: the dot after the range is the one before it.
        {"{{range $i, $e := .Todos}}{{if eq $i 1}}{{continue}}{{end}}"
         "{{with $e}}{{if .Done}}{{break}}{{end}}{{.Title}}{{end}}{{end}}{{.PageTitle}}",
         "Task 1My TODO list"},
        {"{{range $.Todos}}{{range $.Todos}}{{break}}{{end}}x{{end}}", "xxx"},
        {"{{range $.Todos}}{{range $.Todos}}{{continue}}y{{end}}x{{end}}", "xxx"},
        {"{{range $i, $e := .Todos}}{{$a := $i}}{{if eq $i 0}}{{$b := 1}}{{continue}}{{end}}{{$a}}{{end}}",
         "12"},
        {"{{range .Todos}}{{with .Title}}{{with .}}{{break}}{{end}}{{end}}{{end}}{{len .Todos}}", "3"},
        // A call inside the range returns before the break.
        {"{{define \"t\"}}[{{.Title}}]{{end}}{{range .Todos}}{{template \"t\" .}}{{break}}{{end}}",
         "[Task 1]"},
    });
}

// Random layouts of declarations, assignments, shadowing, and/or operands that declare, nested
// bodies, break, continue and template calls: both evaluators agree on every one that parses,
// with and without the escaping analysis.
class LayoutMaker {
  public:
    explicit LayoutMaker(uint32_t seed) : state_(seed * 2654435761u + 1) {}

    std::string layout() {
        std::string out = "{{define \"t1\"}}[{{.}}{{$v0 := 1}}{{$v0}}]{{end}}";
        inT0_ = true;  // t0 calls only t1, which calls nothing
        out += "{{define \"t0\"}}{{$v1 := .}}" + body(2, false) + "{{template \"t1\" $v1}}{{end}}";
        inT0_ = false;
        // Mostly with every variable declared first, so that most layouts parse; else the
        // variables exist only where the body declares them.
        if (pick(4) != 0) out += "{{$v0 := 0}}{{$v1 := 1}}{{$v2 := 2}}";
        return out + body(3, false);
    }

  private:
    uint32_t pick(uint32_t n) {
        state_ = state_ * 1103515245u + 12345u;
        return (state_ >> 16) % n;
    }
    std::string var() { return "$v" + std::to_string(pick(3)); }

    std::string expr(int depth, bool inRange) {
        switch (pick(depth > 0 ? 12 : 7)) {
            case 0:
                return var();
            case 1:
                return "$";
            case 2:
                return ".";
            case 3:
                return "$.PageTitle";
            case 4:
                return std::to_string(pick(3));
            case 5:
                return inRange ? "$e.Title" : "\"s\"";
            case 6:
                return "len $.Todos";
            case 7:
                return "(and " + expr(depth - 1, inRange) + " (" + var() + " := " + expr(depth - 1, inRange) +
                       "))";
            case 8:
                return "(or " + expr(depth - 1, inRange) + " (" + var() + " := " + expr(depth - 1, inRange) +
                       "))";
            case 9:
                return "eq " + var() + " " + std::to_string(pick(3));
            case 10:  // one operand may be a variable: an assignment in a loop grows it linearly
                return "print " + expr(depth - 1, inRange) + " \"x\"";
                return "print " + expr(depth - 1, inRange) + " " + expr(depth - 1, inRange);
            default:
                return "not " + expr(depth - 1, inRange);
        }
    }

    std::string body(int depth, bool inRange) {
        std::string out;
        for (uint32_t n = 1 + pick(4); n > 0; --n) out += element(depth, inRange);
        return out;
    }

    std::string element(int depth, bool inRange) {
        switch (pick(depth > 0 ? 12 : 5)) {
            case 0:
                return "t";
            case 1:
                return "{{" + var() + " := " + expr(2, inRange) + "}}";
            case 2:
                return "{{" + var() + " = " + expr(2, inRange) + "}}";
            case 3:
                return "{{" + expr(2, inRange) + "}}";
            case 4:
                return inRange ? (pick(2) ? "{{if " + var() + "}}{{break}}{{end}}" : "{{continue}}") : "u";
            case 5:
                return "{{if " + expr(2, inRange) + "}}" + body(depth - 1, inRange) + "{{else}}" +
                       body(depth - 1, inRange) + "{{end}}";
            case 6:
                return "{{with " + expr(2, inRange) + "}}" + body(depth - 1, inRange) + "{{end}}";
            case 7:
            case 8:
                return "{{range $i, $e := $.Todos}}" + body(depth - 1, true) + "{{else}}" +
                       body(depth - 1, inRange) + "{{end}}";
            case 9:
                return "{{range " + var() + " = $.Todos}}" + body(depth - 1, inRange) + "{{end}}";
            case 10:
                return std::string("{{template \"") + (inT0_ ? "t1" : "t0") + "\" " + expr(1, inRange) + "}}";
            default:
                return "{{with $v2 := " + expr(2, inRange) + "}}" + body(depth - 1, inRange) + "{{end}}";
        }
    }

    uint32_t state_;
    bool inT0_ = false;
};

TEST(Compile, RandomLayoutsAgreeWithTheReference) {
    size_t parsed = 0;
    for (uint32_t seed = 0; seed < 2000; ++seed) {
        std::string layout = LayoutMaker(seed).layout();
        std::unique_ptr<Set> set;
        if (!Set::parse("layout.html", layout, set).ok()) continue;  // undeclared variables and the like
        ++parsed;
        SCOPED_TRACE(layout);
        renderBoth(layout);
        renderBoth(layout, /*escaped=*/true);
    }
    EXPECT_GT(parsed, 750u);  // the generator makes mostly layouts that parse
}

// A print or branch op writes the text element before it itself, except where a jump lands
// between the two.
TEST(Compile, TextsBeforeValuesAndBranches) {
    const std::vector<Case> cases = {
        {"{{range .Todos}}{{if .Done}}d{{end}}[{{.Title}}]{{end}}", "[Task 1]d[Task 2]d[Task 3]"},
        {"{{range .Todos}}({{if .Done}}y{{else}}n{{end}}{{.Done}}{{end}}", "(nfalse(ytrue(ytrue"},
        {"{{range $i, $e := .Todos}}{{if $i}}, {{end}}{{$e.Title}}{{end}}", "Task 1, Task 2, Task 3"},
        {"{{range .Todos}}{{if .Done}}{{continue}}{{end}}x{{.Title}}{{end}}", "xTask 1"},
        {"{{define \"t\"}}{{.}}{{end}}a{{template \"t\" 1}}b{{.PageTitle}}", "a1bMy TODO list"},
        {"{{with .PageTitle}}w{{end}}-{{.PageTitle}}", "w-My TODO list"},
    };
    check(cases);
    check(cases, /*escaped=*/true);
}

TEST(Compile, FailuresWithTheirMessages) {
    check({
        {"{{$x := 1}}{{$x.Title}}", "",
         "template: layout.html:1:14: field Title asked of a value of type int"},
        {"{{.PageTitle 1}}", "",
         "template: layout.html:1:3: field PageTitle is no function and takes no arguments"},
        {"{{$x := 1}}{{$x 2}}", "",
         "template: layout.html:1:14: variable $x is no function and takes no arguments"},
        {"x\n{{range 3}}{{end}}", "x\n", "template: layout.html:2:9: range over a value of type int"},
        {"{{printf 1}}", "", "template: layout.html:1:10: number 1 given where a text is needed"},
        {"{{printf true}}", "", "template: layout.html:1:10: boolean given where a text is needed"},
        {"{{printf .}}", "",
         "template: layout.html:1:10: argument of type main.TodoPageData given to printf where a text is "
         "needed"},
        {"{{. | printf}}", "",
         "template: layout.html:1:7: piped value of type main.TodoPageData given to printf where a text is "
         "needed"},
        {"{{18446744073709551615}}", "",
         "template: layout.html:1:3: number 18446744073709551615 does not fit a signed 64-bit integer"},
        {"{{index .Todos 5}}", "", "template: layout.html:1:3: calling index: index out of range: 5"},
        {"{{(.Todos).Title}}", "",
         "template: layout.html:1:3: field Title asked of a value of type []main.Todo"},
        {"{{.PageTitle | len | print | printf}}", "12"},
        // The failure names the called template and points into it; what came before stays.
        {"a{{template \"t\" 1}}b{{define \"t\"}}c\n  {{.X}}{{end}}", "ac\n  ",
         "template: t:2:5: field X asked of a value of type int"},
        // The call that would nest past the limit names the limit.
        {"{{define \"r\"}}{{template \"r\"}}{{end}}{{template \"r\"}}", "",
         "template: r:1:26: calling \"r\" exceeds the limit of 100000 nested template calls"},
    });
}

// Integers, booleans and texts printed through one escaping step go out in one write each,
// escaped as the step's call would have.
TEST(Compile, EscapedValuesInEveryPlace) {
    check(
        {
            {"<p>{{len .Todos}} {{.PageTitle}} {{eq 1 1}} {{-7}}</p>", "<p>3 My TODO list true -7</p>"},
            {"<a title=\"{{len .Todos}}\" id={{.PageTitle}} href=\"/x?n={{len .Todos}}&t={{.PageTitle}}\">",
             "<a title=\"3\" id=My&#32;TODO&#32;list href=\"/x?n=3&t=My%20TODO%20list\">"},
            {"<script>var n = {{len .Todos}}, t = \"{{.PageTitle}}\";</script>",
             "<script>var n =  3 , t = \"My TODO list\";</script>"},
            {"<title>{{false}}</title><textarea>{{1.5}}</textarea>",
             "<title>false</title><textarea>1.5</textarea>"},
            {"{{range .Todos}}<li class=\"{{if .Done}}done{{end}}\">{{.Title}}{{.Done}}</li>{{end}}",
             "<li class=\"\">Task 1false</li><li class=\"done\">Task 2true</li><li class=\"done\">Task "
             "3true</li>"},
        },
        /*escaped=*/true);
    Outcome hostile = renderBoth("<b title=\"{{.PageTitle}}\">{{.PageTitle}}</b>", true, "<i>&'\"");
    EXPECT_EQ(hostile.text(), "<b title=\"&lt;i&gt;&amp;&#39;&#34;\">&lt;i&gt;&amp;&#39;&#34;</b>");
    EXPECT_EQ(hostile.writes.size(), 5u);  // three texts, two values
}

// A value in a URL inside an attribute goes through two or three steps (filter, normalizer or
// escaper, then the attribute's escaper), which one op applies to the text without the stack: a
// text, a scalar, and values that the first step takes as a call does (a float, a list, a record),
// from dot, a field and a variable.
TEST(Compile, StepsBeforeTheLastInOneOp) {
    check(
        {
            {"<a href=\"{{.PageTitle}}\" title={{.PageTitle}}>",
             "<a href=\"My%20TODO%20list\" title=My&#32;TODO&#32;list>"},
            {"{{$t := \"javascript:x\"}}<a href=\"{{$t}}\">", "<a href=\"#ZunsafeZ\">"},
            {"{{range .Todos}}<a href=\"/{{.Done}}?d={{.Done}}\" data-x=\"{{.Title}}\">{{end}}",
             "<a href=\"/false?d=false\" data-x=\"Task 1\"><a href=\"/true?d=true\" data-x=\"Task 2\">"
             "<a href=\"/true?d=true\" data-x=\"Task 3\">"},
            {"{{$n := 1.5}}{{$i := -3}}<a href=\"/{{$n}}/{{$i}}?q={{$n}}\">", "<a href=\"/1.5/-3?q=1.5\">"},
            {"{{$l := slice .Todos 0 1}}<a href=\"/{{$l}}?q={{$l}}\">",
             "<a href=\"/[%7bTask%201%20false%7d]?q=%5b%7bTask%201%20false%7d%5d\">"},
            {"{{with index .Todos 1}}<a href=\"{{.}}\" title=\"{{.}}\">{{end}}",
             "<a href=\"%7bTask%202%20true%7d\" title=\"{Task 2 true}\">"},
            {"<img srcset=\"{{.PageTitle}} 1x\"><p style=\"color: {{.PageTitle}}\">",
             "<img srcset=\"My TODO list 1x\"><p style=\"color: My TODO list\">"},
        },
        /*escaped=*/true);
}

// print, printf and println whose text is printed at once format into the machine's own buffer,
// which the next one reuses: a text kept in a variable, passed on or decided by and/or is built
// the usual way and must survive the next formatted print.
TEST(Compile, FormattedValuesPrintedAtOnce) {
    const std::vector<Case> cases = {
        {"{{printf \"%d-%s\" 3 .PageTitle}}|{{print 1 2 \"x\"}}|{{println .PageTitle}}",
         "3-My TODO list|1 2x|My TODO list\n"},
        {"{{.PageTitle | printf \"[%s]\"}}{{\"a\" | printf \"%s%s\" \"b\"}}{{.Todos | len | print}}",
         "[My TODO list]ba3"},
        {"{{$x := printf \"%s\" \"kept\"}}{{printf \"over\"}}{{$x}}{{print \"written\"}}{{$x}}",
         "overkeptwrittenkept"},
        {"{{printf \"%s+%s\" (printf \"in\") (print \"er\")}}", "in+er"},
        {"{{or \"\" (printf \"z\")}}{{and 1 (print \"y\")}}{{or (printf \"w\") 0}}", "zyw"},
        {"{{range $i, $e := .Todos}}{{printf \"%d:%s;\" $i .Title}}{{end}}", "0:Task 1;1:Task 2;2:Task 3;"},
        {"{{printf \"%5d|%-4s|%.2f\" 7 \"a\" 1.5}}", "    7|a   |1.50"},
        {"{{printf .Todos}}", "",
         "template: layout.html:1:10: argument of type []main.Todo given to printf where a text is needed"},
        {"{{3 | printf}}", "",
         "template: layout.html:1:7: piped value of type int given to printf where a text is needed"},
    };
    check(cases);
    check(
        {
            {"<p title=\"{{printf \"<%s>\" .PageTitle}}\">{{print \"&\" 1}}</p>",
             "<p title=\"&lt;My TODO list&gt;\">&amp;1</p>"},
            {"<script>var s = '{{println \"a'b\"}}';</script>", "<script>var s = 'a\\u0027b\\n';</script>"},
        },
        /*escaped=*/true);
}

/// "a", then `depth` nested ranges over the items that print nothing, then "b".
// Released bodies: every render still writes the whole page from the program alone.
TEST(Compile, RendersWithoutTheParsedBodies) {
    Page page;
    std::unique_ptr<Set> set;
    ASSERT_TRUE(
        Set::parse("layout.html",
                   "{{define \"row\"}}<li id=\"{{.Title}}\">{{.Title}}</li>{{end}}<h1>{{.PageTitle}}</h1>"
                   "{{range .Todos}}{{template \"row\" .}}{{end}}",
                   set)
            .ok());
    escape::Renderer renderer(*set, "layout.html", escape::Renderer::Bodies::Release);
    const std::string page1 =
        "<h1>My TODO list</h1><li id=\"Task 1\">Task 1</li><li id=\"Task 2\">Task 2</li>"
        "<li id=\"Task 3\">Task 3</li>";
    for (int i = 0; i < 2; ++i) {
        std::pmr::monotonic_buffer_resource arena;
        Recorder out;
        Status st = renderer.render(out, page.value(), &arena);
        EXPECT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(out.text(), page1);
        EXPECT_TRUE(set->find("layout.html")->body.empty());
        EXPECT_TRUE(set->find("row")->body.empty());
    }

    // Failures still name their template and place, from the texts the set keeps.
    ASSERT_TRUE(
        Set::parse("layout.html", "a{{define \"t\"}}\n {{index .Todos 5}}{{end}}{{template \"t\" .}}", set)
            .ok());
    escape::Renderer failing(*set, "layout.html", escape::Renderer::Bodies::Release);
    std::pmr::monotonic_buffer_resource arena;
    Recorder out;
    Status st = failing.render(out, page.value(), &arena);
    EXPECT_EQ(st.message(), "template: t:2:4: calling index: index out of range: 5");
    EXPECT_EQ(out.text(), "a\n ");
}

std::string nestedRanges(int depth) {
    std::string layout = "a";
    for (int i = 0; i < depth; ++i) layout += "{{range $.Todos}}";
    for (int i = 0; i < depth; ++i) layout += "{{end}}";
    layout += 'b';
    return layout;
}

TEST(Compile, LongRenderReachesCheckpoints) {
    Page page;
    std::unique_ptr<Set> set;
    ASSERT_TRUE(Set::parse("layout.html", nestedRanges(10), set).ok());
    std::pmr::monotonic_buffer_resource arena;
    Recorder out;
    Status st = execute(*set, *set->find("layout.html"), out, page.value(), &arena);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(out.text(), "ab");
    // 3^10 items are taken one by one, each a step at least.
    EXPECT_GE(out.checkpoints, 59049u / kCheckpointSteps);
}

// A render that would run for ages stops at the first checkpoint that fails, with its failure.
TEST(Compile, FailingCheckpointStopsTheRender) {
    Page page;
    std::unique_ptr<Set> set;
    ASSERT_TRUE(Set::parse("layout.html", nestedRanges(40), set).ok());
    escape::Renderer renderer(*set, "layout.html");
    std::pmr::monotonic_buffer_resource arena;
    Recorder out(Recorder::FailCheckpointsAt{3});
    Status st = renderer.render(out, page.value(), &arena);
    EXPECT_EQ(st.message(), "peer reset");
    EXPECT_EQ(out.checkpoints, 3u);
    EXPECT_EQ(out.text(), "a");
}

}  // namespace
}  // namespace tmpl
