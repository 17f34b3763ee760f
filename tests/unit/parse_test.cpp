/*
 * Tests the way from template source to a finished Set: error messages, the shape and positions of
 * parsed bodies, how templates are named, replaced and found, and the literal readers on their
 * own. Most tests are tables. Failing layouts go through expectMessages() and parseMessage(),
 * which compare the whole message; good ones go through parseOk(), and dump() turns the body into
 * one line of text. parseLayout() is called directly where the list of open actions is wanted.
 * Parsed text is a view into the source kept by the Set, so a test must keep the Set alive while
 * it reads a body.
 */
#include "template/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "template/literal.h"
#include "template/set.h"
#include "template/tree_print.h"

namespace tmpl {
namespace {

// A compact text form of the parsed form, built from the node fields (not from source text).
std::string dump(const Body& body) {
    // The notation used in the tables below: text is quoted, an action keeps its braces, and
    // operands are marked F: for a function, N: for a number and S: for a string, as in {{F:len .X
    // | F:not}}. Control actions print as if(...){...}else{...}.
    return printBody(body);
}

/// The parse's message, or "ok".
std::string parseMessage(std::string_view layout) {
    std::unique_ptr<Set> set;
    const Status s = Set::parse("layout.html", std::string(layout), set);
    // Checks the pairing of status and set as well: success has to deliver a set and failure has
    // to leave the pointer null. The two odd answers match no expected message, so a row that gets
    // one fails.
    if (s.ok()) return set ? "ok" : "ok without a set";
    if (set) return "failed but left a set";
    return std::string(s.message());
}

// A failed parse is recorded but does not end the caller's test. The pointer can then be null, so
// the table loops skip such a row instead of reading from it.
std::unique_ptr<Set> parseOk(std::string_view layout) {
    std::unique_ptr<Set> set;
    const Status s = Set::parse("layout.html", std::string(layout), set);
    EXPECT_TRUE(s.ok()) << s.message();
    return set;
}

// message begins with the line number, as in "2: unclosed comment", so each row fixes the place as
// well as the wording.
struct MessageCase {
    std::string_view layout;
    std::string_view message;  // after "template: layout.html:"
};

// Compares in full, so a layout that parses after all fails its row with "ok", and a message with
// extra text fails too.
void expectMessages(std::span<const MessageCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(parseMessage(c.layout), "template: layout.html:" + std::string(c.message)) << c.layout;
    }
}

TEST(ParseErrors, Scanning) {
    const MessageCase cases[] = {
        {"a\n{{/* x\n", "2: unclosed comment"},
        {"{{/* a */ }}", "1: comment ends before closing delimiter"},
        {"\n{{- /* a\n*/x}}", "2: comment ends before closing delimiter"},
        {"{{.X", "1: unclosed action"},
        {"{{ .Title\n\n", "3: unclosed action started at layout.html:1"},
        {"{{(.X\n}}", "2: unclosed left paren in action started at layout.html:1"},
        {"{{.X)}}", "1: unexpected right paren"},
        {"{{.X :}}", "1: expected :="},
        {"\n{{\f}}", "2: unrecognized character in action: U+000C"},
        {"{{$x=1}}", "1: bad character U+003D '='"},
        {"{{.Title-}}", "1: bad character U+002D '-'"},
        {"{{3-1}}", "1: bad number syntax: \"3-1\""},
        {"{{print\n\"abc\n}}", "2: unterminated quoted string in action started at layout.html:1"},
        {"{{`abc\n\n", "1: unterminated raw quoted string"},
        {"{{if .X}}\n{{'a\n", "2: unterminated character constant"},
        // The open action is the enclosing one until the first inner action is finished.
        {"{{if .X}}\n{{/* x", "2: unclosed comment in action started at layout.html:1"},
        {"{{if .X}}{{.Y}}\n{{/* x", "2: unclosed comment"},
        {"{{define \"a\"}}\n{{/* x", "2: unclosed comment"},
        // A block's "{{" and an else if's "{{" stay open until the {{end}}, as an if's does.
        {"{{block \"b\" .}}\n{{/* x", "2: unclosed comment in action started at layout.html:1"},
        {"{{block \"b\" .}}{{.}}\n{{/* x", "2: unclosed comment"},
        {"{{if .A}}\n{{block \"b\" .}}\n{{/* x", "3: unclosed comment in action started at layout.html:2"},
        {"{{block \"b\" .}}\n{{\"x", "2: unterminated quoted string"},
        {"{{if .A}}\n{{else if\n\"x", "3: unterminated quoted string in action started at layout.html:2"},
        {"{{if .A}}{{else if .B}}\n{{/* x", "2: unclosed comment in action started at layout.html:1"},
        {"{{if .A}}{{else if .B}}{{.}}\n{{/* x", "2: unclosed comment"},
        {"{{if .A}}\n{{else if .B}}{{else}}\n{{/* x", "3: unclosed comment"},
        {"{{if .A}}\n{{else if .B}}\n{{else if .C\n\n", "5: unclosed action started at layout.html:3"},
    };
    expectMessages(cases);
}

TEST(ParseErrors, Grammar) {
    // Rules the rows fix beyond plain syntax: an "else if" belongs to if alone, and inside range
    // or with its if is rejected. break and continue need a range around them in the same
    // template, so the body of a block or define starts afresh, and a range's own else branch
    // counts as outside its loop. A pipeline stage after the first has to be something that can be
    // called, so a number, a string or nil fails there.
    const MessageCase cases[] = {
        {"{{}}", "1: missing value for command"},
        {"{{ }}", "1: missing value for command"},
        {"{{\n}}", "2: missing value for command"},
        {"{{if}}{{end}}", "1: missing value for if"},
        {"{{block \"a\"}}{{end}}", "1: missing value for block clause"},
        {"{{(\n)}}", "2: missing value for parenthesized pipeline"},
        {"{{| .Title}}", "1: unexpected \"|\" in command"},
        {"{{if else}}", "1: unexpected <else> in if"},
        {"{{range end}}", "1: unexpected <end> in range"},
        {"{{with define}}", "1: unexpected <define> in with"},
        {"{{if .A}}{{define \"x\"}}{{end}}{{end}}", "1: unexpected <define> in command"},
        {"{{template .VeryLongFieldName}}", "1: unexpected \".VeryLongF\"... in template clause"},
        {"{{template nil}}", "1: unexpected <nil> in template clause"},
        {"{{template \"x\" |}}", "1: unexpected \"|\" in template clause"},
        {"{{block 1 .}}{{end}}", "1: unexpected \"1\" in block clause"},
        {"{{define x}}{{end}}", "1: unexpected \"x\" in define clause"},
        {"{{define \"a\" .}}{{end}}", "1: unexpected <.> in define clause"},
        {"{{(|)}}", "1: unexpected \"|\" in parenthesized pipeline"},
        {"{{len(.Todos)}}", "1: unexpected \"(\" in operand"},
        {"{{printf \"%d\", 1}}", "1: unexpected \",\" in operand"},
        {"{{printf \"%d\" , 1}}", "1: unexpected \",\" in operand"},
        {"{{if .X}}{{end .}}", "1: unexpected <.> in end"},
        {"{{if .X}}{{else .X}}{{end}}", "1: unexpected \".X\" in else"},
        {"{{with .A}}{{else with .B}}{{end}}", "1: unexpected <with> in else"},
        {"{{if .A}}{{else range .B}}{{end}}", "1: unexpected <range> in else"},
        {"{{range .A}}{{else if .B}}{{end}}", "1: unexpected <if> in input"},
        {"{{with .A}}\n{{else if .B}}{{end}}", "2: unexpected <if> in input"},
        {"{{range .}}{{break 1}}{{end}}", "1: unexpected \"1\" in {{break}}"},
        {"{{range .}}{{continue .}}{{end}}", "1: unexpected <.> in {{continue}}"},
        {"{{if .X}}\n\n\n\n\n\n\n\n\n\n\n", "12: unexpected EOF"},
        {"{{define \"a\"}}x", "1: unexpected EOF"},
        {"\n{{end}}", "2: unexpected {{end}}"},
        {"{{else}}", "1: unexpected {{else}}"},
        {"{{else\nif .X}}", "2: unexpected {{else}}"},
        {"{{if .}}{{else}}\n{{else}}{{end}}", "2: expected end; found {{else}}"},
        {"{{range .}}{{else}}{{else}}{{end}}", "1: expected end; found {{else}}"},
        {"{{define \"a\"}}\n\n{{else\n}}{{end}}", "4: unexpected {{else}} in define clause"},
        // Reported at the line of the "}}" that closes the block's opening action.
        {"{{block \"a\"\n.}}\n\n{{else}}{{end}}", "2: unexpected {{else}} in block clause"},
        {"{{range $a, $b, $c := .}}{{end}}", "1: too many declarations in range"},
        {"{{with $a, $b := .}}{{end}}", "1: too many declarations in with"},
        {"{{$a, $b := 1}}", "1: too many declarations in command"},
        {"{{range $i,\n.Todos}}{{end}}", "2: range can only initialize variables"},
        {"{{.X | 1}}", "1: non executable command in pipeline stage 2"},
        {"{{.X | print | \"s\"\n}}", "2: non executable command in pipeline stage 3"},
        {"{{print | nil | .}}", "1: non executable command in pipeline stage 2"},
        {"{{\"x\".Y}}", "1: unexpected . after term \"\\\"x\\\"\""},
        {"{{true.Y}}", "1: unexpected . after term \"true\""},
        {"{{nil.Y.Z\n}}", "1: unexpected . after term \"nil\""},
        {"{{..X}}", "1: unexpected . after term \".\""},
        {"{{'a'.X}}", "1: unexpected . after term \"'a'\""},
        {"{{break}}", "1: {{break}} outside {{range}}"},
        {"{{continue}}", "1: {{continue}} outside {{range}}"},
        {"{{range .}}{{else}}{{break}}{{end}}", "1: {{break}} outside {{range}}"},
        {"{{range .}}{{block \"b\" .}}{{continue}}{{end}}{{end}}", "1: {{continue}} outside {{range}}"},
        {"{{range .}}{{define \"b\"}}{{end}}{{end}}", "1: unexpected <define> in command"},
        {"{{define \"b\"}}{{break}}{{end}}", "1: {{break}} outside {{range}}"},
    };
    expectMessages(cases);
}

// Errors that need more than grammar: a name has to be known, a template may be defined once, and
// a literal has to have a value. Functions are looked up while parsing, so an unknown one fails
// before anything is executed. A variable ends with the if or range it was declared in, and the
// bodies of define and block do not see the variables around them.
TEST(ParseErrors, SetChecks) {
    const MessageCase cases[] = {
        {"{{upper .Title}}", "1: function \"upper\" not defined"},
        {"{{.X | upper}}", "1: function \"upper\" not defined"},
        {"{{$y}}", "1: undefined variable \"$y\""},
        {"{{$y.A}}", "1: undefined variable \"$y\""},
        {"{{if true}}{{$y := 1}}{{end}}{{$y}}", "1: undefined variable \"$y\""},
        {"{{range $i := .}}{{end}}\n{{$i}}", "2: undefined variable \"$i\""},
        {"{{$x := 1}}{{define \"a\"}}{{$x}}{{end}}", "1: undefined variable \"$x\""},
        {"{{$x := 1}}{{block \"a\" .}}{{$x}}{{end}}", "1: undefined variable \"$x\""},
        // The variable is read as an operand before the bad token after it is reached.
        {"{{$x\n\"abc", "2: undefined variable \"$x\""},
        {"{{define \"a\"}}x{{end}}\n{{define \"a\"}}y{{\nend\n}}",
         "4: template: multiple definition of template \"a\""},
        {"{{block \"a\" .}}x{{end}}{{define \"a\"}}y{{end}}",
         "1: template: multiple definition of template \"a\""},
        {"{{define \"a\"}}x{{end}}{{block \"a\" .}}y{{end}}",
         "1: template: multiple definition of template \"a\""},
        {"{{define \"layout.html\"}}Hi{{end}}Hello\n\n",
         "3: template: multiple definition of template \"layout.html\""},
        {"{{define \"a\"}}x{{end}}{{define \"a\"}}\u200b{{end}}",
         "1: template: multiple definition of template \"a\""},
        {"{{\"\\q\"}}", "1: invalid syntax"},
        {"{{\"\\'\"}}", "1: invalid syntax"},
        {"{{\"\\400\"}}", "1: invalid syntax"},
        {"{{\"\\ud800\"}}", "1: invalid syntax"},
        {"{{\"\\U00110000\"}}", "1: invalid syntax"},
        {"{{\"\\x4\"}}", "1: invalid syntax"},
        {"{{template \"\\q\"}}", "1: invalid syntax"},
        {"{{define \"\\q\"}}{{end}}", "1: invalid syntax"},
        {"{{block \"\\q\" .}}{{end}}", "1: invalid syntax"},
        {"{{''}}", "1: invalid syntax"},
        {"{{'\\\"'}}", "1: invalid syntax"},
        {"{{'\\q'}}", "1: invalid syntax"},
        {"{{'ab'}}", "1: malformed character constant: 'ab'"},
        {"{{'\\nb'}}", "1: malformed character constant: '\\nb'"},
        {"{{18446744073709551616}}", "1: integer overflow: \"18446744073709551616\""},
        {"{{-9223372036854775809}}", "1: integer overflow: \"-9223372036854775809\""},
        {"{{08}}", "1: integer overflow: \"08\""},
        {"{{0x}}", "1: illegal number syntax: \"0x\""},
        {"{{1__0}}", "1: illegal number syntax: \"1__0\""},
        {"{{-}}", "1: illegal number syntax: \"-\""},
        {"{{0x1.8}}", "1: illegal number syntax: \"0x1.8\""},
        {"{{-/* c */}}", "1: illegal number syntax: \"-\""},
        {"{{1e400}}", "1: illegal number syntax: \"1e400\""},
        {"{{0x10000000000000000}}", "1: illegal number syntax: \"0x10000000000000000\""},
        {"{{.}}{{.", "1: illegal number syntax: \".\""},
        {"{{1i+2i}}", "1: syntax error scanning complex number"},
        {"{{1+i}}", "1: syntax error scanning complex number"},
        {"{{0b1+2i}}", "1: syntax error scanning complex number"},
        {"{{1__0+2i}}", "1: illegal number syntax: \"1__0+2i\""},
    };
    expectMessages(cases);
}

// Actions and parentheses share one bound: half the limit in with actions around half the limit in
// parentheses parses, and one more parenthesis inside range actions fails. Each "else if" counts
// as a level, because it is stored as an if inside the else branch, so one if followed by
// kMaxNesting of them is one too deep.
TEST(ParseErrors, NestingBound) {
    // Writes open n times, then inner, then close n times, so nest(2, "(", "1", ")") gives
    // "((1))".
    const auto nest = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
        std::string s;
        for (int i = 0; i < n; ++i) s += open;
        s += inner;
        for (int i = 0; i < n; ++i) s += close;
        return s;
    };
    // Spells the limit out as 1000, so this text has to be kept in step with kMaxNesting.
    const std::string bound = "1: actions or parentheses nested more than 1000 deep";
    const struct {
        std::string layout;
        std::string_view message;
    } cases[] = {
        {nest(kMaxNesting, "{{if 1}}", "x", "{{end}}"), "ok"},
        {nest(kMaxNesting + 1, "{{if 1}}", "x", "{{end}}"), bound},
        {"{{" + nest(kMaxNesting, "(", "1", ")") + "}}", "ok"},
        {"{{" + nest(kMaxNesting + 1, "(", "1", ")") + "}}", bound},
        {"{{if 1}}" + nest(kMaxNesting, "{{else if 1}}", "", "") + "{{end}}", bound},
        {nest(kMaxNesting / 2, "{{with 1}}", "{{" + nest(kMaxNesting / 2, "(", "1", ")") + "}}", "{{end}}"),
         "ok"},
        {nest(kMaxNesting / 2, "{{range 1}}", "{{" + nest(kMaxNesting / 2 + 1, "(", "1", ")") + "}}",
              "{{end}}"),
         bound},
    };
    for (const auto& c : cases) {
        const std::string got = parseMessage(c.layout);
        // Only the start of the layout is printed on failure, since these inputs run to thousands
        // of characters.
        EXPECT_EQ(got, c.message == "ok" ? "ok" : "template: layout.html:" + std::string(c.message))
            << c.layout.substr(0, 40);
    }
    // The deepest layout the bound allows copies and destroys safely.
    auto set = parseOk(nest(kMaxNesting, "{{with 1}}", "x", "{{end}}"));
    ASSERT_NE(set, nullptr);
    // Taken by value, not by reference, so that a second full-depth tree is built here and
    // destroyed apart from the set's own.
    const Body copy = set->find("layout.html")->body;
    EXPECT_EQ(dump(copy), dump(set->find("layout.html")->body));
}

// The list holds the actions that still wait for their {{end}} when parsing fails. Those already
// closed are gone from it, and an action that was cut off before its "}}", such as "{{.B", is not
// in it. An "else if" adds no entry: the if that began the chain stays listed with its own line.
TEST(ParseErrors, DetailsNameTheActionsLeftOpen) {
    // (layout, the open actions as "keyword name line", outermost first)
    const struct {
        std::string_view layout;
        std::string_view open;
    } cases[] = {
        {"<p>\n{{range .Todos}}\n<li>{{.Title}}\n", "range 2"},
        {"{{if .A}}\n{{with .B}}{{end}}\n{{range .}}", "if 1, range 3"},
        {"{{if .A}}\n{{else if .B}}\n{{else}}x", "if 1"},
        {"{{define \"row\"}}\n\n{{block \"b\" .}}", "define row 1, block b 3"},
        {"{{with .A}}{{end}}{{.B", ""},
        {"{{if .A}}{{end}}{{end}}", ""},
        {"{{range .}}{{else}}{{else}}", "range 1"},
    };
    for (const auto& c : cases) {
        // Unlike Set::parse(), parseLayout() works on a set made by the caller and can fill in the
        // details, here for a parse that has to fail.
        Set set;
        ParseDetails details;
        const std::string text(c.layout);
        EXPECT_FALSE(parseLayout(set, "layout.html", text, &details).ok()) << c.layout;
        std::string got;
        for (const OpenAction& a : details.open) {
            // Joins the entries as in "if 1, range 3". Only actions with a name of their own, such
            // as define and block, get it between keyword and line.
            if (!got.empty()) got += ", ";
            got += a.keyword;
            if (!a.name.empty()) (got += ' ') += a.name;
            (got += ' ') += std::to_string(a.line);
        }
        EXPECT_EQ(got, c.open) << c.layout;
    }
}

// Cuts one varied layout at each length from nothing to the whole, so the input ends once at each
// byte of its comments, strings, keywords and nested actions. A cut may parse or fail, but a
// failure has to be one line that begins with the template's prefix.
TEST(ParseErrors, EveryPrefixParsesOrFailsWithOneMessage) {
    const std::string_view layout =
        "<p>{{- /* c */ -}}</p>\n{{define \"row\"}}<li>{{.Title | html}}</li>{{end}}\n"
        "{{range $i, $t := .Todos}}{{if $t.Done}}{{template \"row\" $t}}{{else if eq $i 0}}{{break}}"
        "{{else}}{{printf \"%d %q\" 0x1F 'a'}}{{end}}{{end}}\n{{with $x := (index .Todos 0).Title}}"
        "{{$x}}{{end}}{{block \"b\" .}}`raw`{{1+2i}}{{end}}";
    // The empty prefix and the whole layout both parse, so the count has to come out above one.
    int ok = 0;
    for (size_t n = 0; n <= layout.size(); ++n) {
        const std::string got = parseMessage(layout.substr(0, n));
        if (got == "ok") {
            ++ok;
        } else {
            EXPECT_TRUE(got.starts_with("template: layout.html:")) << n << ": " << got;
            EXPECT_EQ(got.find('\n'), std::string::npos) << n << ": " << got;
        }
    }
    EXPECT_EQ(parseMessage(layout), "ok");
    EXPECT_GT(ok, 1);
}

// tree is the printed body of the main template alone; what a define or block adds to the set does
// not appear in it.
struct TreeCase {
    std::string_view layout;
    std::string_view tree;
};

// How source maps to nodes. An "else if" becomes an if inside the else branch. A block leaves only
// a template call where it stood, and a define leaves nothing. A comment leaves no node either,
// but the text before and after it stays two nodes. Text that is all whitespace is kept unless a
// trim marker removes it.
TEST(ParseForms, Bodies) {
    // Some forms are accepted that may surprise. A pipeline may end in "|", a variable may be
    // assigned without an earlier declaration, and one declared in an if branch is still known in
    // the else branch. In "{{range $a, $a}}" the first $a is declared and the second is the value
    // it ranges over.
    const TreeCase cases[] = {
        {"", ""},
        {" \n\t", "\" \\n\\t\""},
        {"a{{.Title}}b", "\"a\"{{.Title}}\"b\""},
        {"a\n  {{- .Title -}}\nb", "\"a\"{{.Title}}\"b\""},
        {"x{{/* c */}}y", "\"x\"\"y\""},
        {"{{.A.B .C}}", "{{.A.B .C}}"},
        {"{{.X\n.Y.Z\n}}", "{{.X .Y.Z}}"},
        {"{{$.A $ nil true false . 'a' 1.5 `r\\` \"s\\n\"}}",
         "{{$.A $ nil true false . N:'a' N:1.5 S:\"r\\\\\" S:\"s\\n\"}}"},
        {"{{.Title |}}", "{{.Title}}"},
        {"{{print \"a\" | printf \"%s\" | html}}", "{{F:print S:\"a\" | F:printf S:\"%s\" | F:html}}"},
        {"{{(index .Todos 0).Title}}", "{{chain[(F:index .Todos N:0)].Title}}"},
        {"{{len .X | not}}", "{{F:len .X | F:not}}"},
        {"{{$x := 1}}{{$x = 2}}{{$x}}", "{{$x := N:1}}{{$x = N:2}}{{$x}}"},
        {"{{$x = 1}}", "{{$x = N:1}}"},
        {"{{$x := 1}}{{$x .A}}{{$x|print}}", "{{$x := N:1}}{{$x .A}}{{$x | F:print}}"},
        {"{{if .A}}a{{else if .B}}b{{else}}c{{end}}", "if(.A){\"a\"}else{if(.B){\"b\"}else{\"c\"}}"},
        {"{{if .A}}a{{else if .B}}b{{end}}", "if(.A){\"a\"}else{if(.B){\"b\"}}"},
        {"{{range $i, $t := .Todos}}{{$i}}{{$t.Title}}{{break}}{{else}}none{{end}}",
         "range($i, $t := .Todos){{{$i}}{{$t.Title}}break}else{\"none\"}"},
        {"{{range $k, $v := .}}{{$k}}{{end}}{{range $a, $a}}{{end}}",
         "range($k, $v := .){{{$k}}}range($a := $a){}"},
        {"{{range .}}{{if .}}{{continue}}{{end}}{{range .}}{{else}}{{break}}{{end}}{{end}}",
         "range(.){if(.){continue}range(.){}else{break}}"},
        {"{{with $x := (len .)}}{{$x}}{{else}}{{$x}}{{end}}", "with($x := (F:len .)){{{$x}}}else{{{$x}}}"},
        {"{{template \"a\"}}{{template `b` .X}}", "template(\"a\")template(\"b\" .X)"},
        {"{{block \"b\" .}}in{{end}}", "template(\"b\" .)"},
        {"{{define \"a\"}}x{{end}}y", "\"y\""},
        {"{{ define \"a\"}}x{{end}}", ""},
        {"{{1+2i -3 0x1F}}", "{{N:1+2i N:-3 N:0x1F}}"},
        {"{{if true}}{{$y := 1}}{{else}}{{$y}}{{end}}", "if(true){{{$y := N:1}}}else{{{$y}}}"},
    };
    for (const auto& c : cases) {
        auto set = parseOk(c.layout);
        if (!set) continue;
        EXPECT_EQ(dump(set->find("layout.html")->body), c.tree) << c.layout;
    }
}

TEST(ParseForms, PositionsAndViews) {
    auto set = parseOk("ab\n{{if .A}}\n{{\"x\\ty\"}}{{end}}");
    ASSERT_NE(set, nullptr);
    // A reference into the set, good only while set is alive.
    const Body& body = set->find("layout.html")->body;
    ASSERT_EQ(body.size(), 2u);
    EXPECT_EQ(body[0].pos, 0u);
    EXPECT_EQ(body[0].text.data(), set->source().data()) << "text is a view into the source";
    const Node& n = body[1];
    EXPECT_EQ(n.kind, NodeKind::If);
    EXPECT_EQ(n.line, 2u);
    EXPECT_EQ(n.pipeline->line, 2u);
    // Offset 8, because three bytes of text, "{{if" and a space come before ".A".
    EXPECT_EQ(n.pipeline->commands[0].operands[0].pos, 8u);
    // Index 1, since the line feed after "{{if .A}}" is a text node and takes index 0.
    const Operand& s = n.body[1].pipeline->commands[0].operands[0];
    EXPECT_EQ(s.line, 3u);
    // text keeps the literal as written, quotes and escape included, while value holds the decoded
    // string with a real tab.
    EXPECT_EQ(s.text, "\"x\\ty\"");
    EXPECT_EQ(s.value, "x\ty");
    EXPECT_EQ(s.function, nullptr);
    // Text elements carry the line of their first byte, as every other element does.
    EXPECT_EQ(body[0].line, 1u);
    EXPECT_EQ(n.body[0].kind, NodeKind::Text);
    EXPECT_EQ(n.body[0].line, 2u) << "the text starts with the line feed after the action";

    auto trimmed = parseOk("{{.A -}}\n\n  x\n{{- .B}}\ny");
    ASSERT_NE(trimmed, nullptr);
    const Body& t = trimmed->find("layout.html")->body;
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1].text, "x");
    EXPECT_EQ(t[1].line, 3u) << "a text cut by a trim marker starts at its first kept byte";
    EXPECT_EQ(t[3].line, 4u);
}

// The message is made of parts that can also be read one by one: template name, line and
// description. The name is the last part of the path, so "dir/" does not appear, and the column is
// 0 for this parse error.
TEST(ParseErrors, FailureCarriesItsPlace) {
    std::unique_ptr<Set> set;
    Status s = Set::parse("dir/layout.html", "a\n\n{{.X", set);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message(), "template: layout.html:3: unclosed action");
    EXPECT_EQ(s.templateName(), "layout.html");
    EXPECT_EQ(s.line(), 3u);
    EXPECT_EQ(s.column(), 0u);
    EXPECT_EQ(s.description(), "unclosed action");
}

// Which body a name ends up with when it is defined more than once. A body that is empty or all
// whitespace does not replace one with content, and a body with content takes the place of an
// empty one, so such pairs are no error. The same holds for the text outside definitions, which is
// why "Hi" stays the body of layout.html. No-break and wide spaces count as whitespace and a
// comment counts as nothing, but an if with an empty body is content.
TEST(TemplateSet, EnteringAndEmptyBodies) {
    // Names are the decoded strings, so "a\tb" holds a real tab, and the empty name is allowed. A
    // call to a template that does not exist still parses; the call is stored with its name.
    const struct {
        std::string_view layout;
        std::vector<std::pair<std::string_view, std::string_view>> templates;  // name, body
    } cases[] = {
        {"", {{"layout.html", ""}}},
        {"{{define \"layout.html\"}}Hi{{end}}\n \n", {{"layout.html", "\"Hi\""}}},
        {"{{define \"a\"}}x{{end}}", {{"layout.html", ""}, {"a", "\"x\""}}},
        {"{{define \"a\"}}x{{end}}{{define \"a\"}} {{end}}", {{"a", "\"x\""}}},
        {"{{define \"a\"}}{{end}}{{define \"a\"}}y{{end}}", {{"a", "\"y\""}}},
        {"{{define \"a\"}}x{{end}}{{define \"a\"}}\u00a0\u2003\u3000{{/* c */}}{{end}}", {{"a", "\"x\""}}},
        {"{{define \"a\"}}{{if 0}}{{end}}{{end}}{{define \"a\"}} {{end}}", {{"a", "if(N:0){}"}}},
        {"{{define \"\"}}e{{end}}{{template \"\"}}", {{"", "\"e\""}, {"layout.html", "template(\"\")"}}},
        {"{{define \"a\\tb\"}}t{{end}}", {{"a\tb", "\"t\""}}},
        {"{{block \"a\" .}}{{block \"b\" .}}x{{end}}{{end}}",
         {{"layout.html", "template(\"a\" .)"}, {"a", "template(\"b\" .)"}, {"b", "\"x\""}}},
        {"{{define \"a\"}} {{end}}{{block \"a\" .}}b{{end}}", {{"a", "\"b\""}}},
        {"{{template \"missing\"}}", {{"layout.html", "template(\"missing\")"}}},
    };
    for (const auto& c : cases) {
        auto set = parseOk(c.layout);
        if (!set) continue;
        // Only the names listed are looked up, so a row does not claim that the set holds nothing
        // else.
        for (const auto& [name, body] : c.templates) {
            const Template* t = set->find(name);
            ASSERT_NE(t, nullptr) << c.layout << " / " << name;
            EXPECT_TRUE(t->hasBody);
            EXPECT_EQ(t->name, name);
            EXPECT_EQ(dump(t->body), body) << c.layout << " / " << name;
        }
    }
    auto set = parseOk("x");
    // An unknown name gives null, so callers have to test the pointer.
    EXPECT_EQ(set->find("missing"), nullptr);
}

// The directory part is dropped and so is a slash at the end, which makes "dir/x/" give x. The
// name has to be the same in error messages and in the lookup after a good parse.
TEST(TemplateSet, NameIsTheBaseNameOfThePath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"layout.html", "layout.html"}, {"dir/sub/page.tmpl", "page.tmpl"}, {"dir/x/", "x"}};
    for (const auto& [path, name] : cases) {
        std::unique_ptr<Set> set;
        const Status s = Set::parse(path, "{{.X", set);
        EXPECT_EQ(s.message(), "template: " + std::string(name) + ":1: unclosed action");
        // The undefined variable stands inside the definition of d, yet the message names the
        // file's own template, not d.
        ASSERT_TRUE(Set::parse(path, "{{define \"d\"}}{{$u}}{{end}}", set)
                        .message()
                        .starts_with("template: " + std::string(name) + ":1:"));
        // The same pointer is passed again after failed parses, and a good parse has to fill it.
        ASSERT_TRUE(Set::parse(path, "ok", set).ok());
        EXPECT_NE(set->find(name), nullptr);
    }
}

// What can be added to a set after parsing, and how long the references it gives out stay good.
TEST(TemplateSet, AddKeepAndFunctions) {
    auto set = parseOk("{{define \"a\"}}x{{end}}");
    std::string name = "new";
    Template& t = set->add(name, Body{});
    // Changes the caller's string after add(); the lookup below would fail if the set had kept
    // only a view of it.
    name = "changed";
    EXPECT_EQ(set->find("new"), &t) << "the set keeps its own copy of the name";
    EXPECT_TRUE(t.hasBody);
    Template& again = set->add("new", set->find("a")->body);
    EXPECT_EQ(&again, &t) << "replacing keeps the address";
    // Reads through the first reference: it has to show the replaced body, since holders of a
    // Template do not look it up again.
    EXPECT_EQ(dump(t.body), "\"x\"");

    const std::string_view kept = set->keep("some text that is longer than a small buffer");
    // Adds enough strings to make the storage behind keep() grow, which must not move or change
    // the text of the earlier view.
    for (int i = 0; i < 100; ++i) set->keep(std::to_string(i));
    EXPECT_EQ(kept, "some text that is longer than a small buffer");

    // Static, because the set is given a pointer to the function and hands that same pointer back,
    // so the object has to outlive the set.
    static const Function step{"_step", 1, false, Param::Any, Lazy::No, nullptr};
    EXPECT_EQ(set->findFunction("_step"), nullptr);
    set->addFunction(&step);
    EXPECT_EQ(set->findFunction("_step"), &step);
}

// One literal and its expected readings. Values are compared only where flags has the letter, so
// zeros in the other columns mean nothing: "2i" has "---C" and its i, u and f are not looked at.
struct NumberCase {
    std::string_view text;
    // Given by the caller, as the form decides how parseNumber() reads the text.
    NumberForm form;
    const char* flags;  // which of int, uint, float, complex are set: "IUFC" or '-'
    int64_t i;
    uint64_t u;
    double f;
    double re, im;
};

// A literal gets each reading its value fits. "1e3" is whole, so it is int, uint and float; "1e19"
// is above the int64_t maximum of about 9.22e18 and loses the int; "1.5" is a float alone. A sign
// rules out uint, even in "+7", with "-0" as the exception. A complex number with an imaginary
// part of 0 keeps the readings of its real part, so "3+0i" has all four letters.
TEST(Literals, Numbers) {
    constexpr auto N = NumberForm::Number;
    constexpr auto C = NumberForm::Complex;
    constexpr auto Q = NumberForm::CharConstant;
    // Worked values: "017" is octal, 1 * 8 + 7 = 15; "0x1.8p3" is 1.5 * 8 = 12; "1_0.2_5e1_0" is
    // 10.25 * 10^10 = 102500000000. Too small a float becomes 0, so "1e-400" passes as a whole
    // number. A character constant is its code point, and a byte that is not valid UTF-8 gives
    // 0xFFFD.
    const NumberCase cases[] = {
        {"42", N, "IUF-", 42, 42, 42, 0, 0},
        {"017", N, "IUF-", 15, 15, 15, 0, 0},
        {"0x1F", N, "IUF-", 31, 31, 31, 0, 0},
        {"0X_1f", N, "IUF-", 31, 31, 31, 0, 0},
        {"0o17", N, "IUF-", 15, 15, 15, 0, 0},
        {"0b101", N, "IUF-", 5, 5, 5, 0, 0},
        {"1_000", N, "IUF-", 1000, 1000, 1000, 0, 0},
        {"0_7", N, "IUF-", 7, 7, 7, 0, 0},
        {"-7", N, "I-F-", -7, 0, -7, 0, 0},
        {"+7", N, "I-F-", 7, 0, 7, 0, 0},
        {"-0", N, "IUF-", 0, 0, 0, 0, 0},
        {"-0x10", N, "I-F-", -16, 0, -16, 0, 0},
        {"9223372036854775807", N, "IUF-", INT64_MAX, 9223372036854775807u, 9223372036854775807.0, 0, 0},
        {"-9223372036854775808", N, "I-F-", INT64_MIN, 0, -9223372036854775808.0, 0, 0},
        {"18446744073709551615", N, "-UF-", 0, UINT64_MAX, 18446744073709551615.0, 0, 0},
        {"1e3", N, "IUF-", 1000, 1000, 1000, 0, 0},
        {"1.5", N, "--F-", 0, 0, 1.5, 0, 0},
        {".5", N, "--F-", 0, 0, 0.5, 0, 0},
        {"5.", N, "IUF-", 5, 5, 5, 0, 0},
        {"-2.0", N, "I-F-", -2, 0, -2, 0, 0},
        {"1_0.2_5e1_0", N, "IUF-", 102500000000, 102500000000, 102500000000, 0, 0},
        {"1e19", N, "-UF-", 0, 10000000000000000000u, 1e19, 0, 0},
        {"0x1.8p3", N, "IUF-", 12, 12, 12, 0, 0},
        {"0x1p-2", N, "--F-", 0, 0, 0.25, 0, 0},
        {"1e-400", N, "IUF-", 0, 0, 0, 0, 0},
        {"2i", N, "---C", 0, 0, 0, 0, 2},
        {"1.5e1i", N, "---C", 0, 0, 0, 0, 15},
        {"0i", N, "IUFC", 0, 0, 0, 0, 0},
        {"1+2i", C, "---C", 0, 0, 0, 1, 2},
        {"-1.5-0x1p1i", C, "---C", 0, 0, 0, -1.5, -2},
        {"3+0i", C, "IUFC", 3, 3, 3, 3, 0},
        {"-3.5+0i", C, "--FC", 0, 0, -3.5, -3.5, 0},
        {"'a'", Q, "IUF-", 97, 97, 97, 0, 0},
        {"'\\''", Q, "IUF-", 39, 39, 39, 0, 0},
        {"'\\n'", Q, "IUF-", 10, 10, 10, 0, 0},
        {"'\\377'", Q, "IUF-", 255, 255, 255, 0, 0},
        {"'\\xff'", Q, "IUF-", 255, 255, 255, 0, 0},
        {"'\\u00e9'", Q, "IUF-", 0xE9, 0xE9, 0xE9, 0, 0},
        {"'\\U0001F600'", Q, "IUF-", 0x1F600, 0x1F600, 0x1F600, 0, 0},
        {"'é'", Q, "IUF-", 0xE9, 0xE9, 0xE9, 0, 0},
        {"'\xff'", Q, "IUF-", 0xFFFD, 0xFFFD, 0xFFFD, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Number n;
        std::string message;
        // Ends the whole test at the first literal that does not parse, since n would hold nothing
        // worth comparing.
        ASSERT_TRUE(parseNumber(c.text, c.form, n, message)) << message;
        // Spells out the readings that are set, so a mismatch shows as a letter, for example
        // "I-F-" where "IUF-" was wanted.
        const std::string flags = {n.isInt ? 'I' : '-', n.isUint ? 'U' : '-', n.isFloat ? 'F' : '-',
                                   n.isComplex ? 'C' : '-'};
        EXPECT_EQ(flags, c.flags);
        if (n.isInt) {
            EXPECT_EQ(n.i, c.i);
        }
        if (n.isUint) {
            EXPECT_EQ(n.u, c.u);
        }
        if (n.isFloat) {
            // Exact comparison without a tolerance: the parser has to arrive at the same double as
            // the compiler does for the expected value.
            EXPECT_EQ(n.f, c.f);
        }
        if (n.isComplex) {
            EXPECT_EQ(n.re, c.re);
            EXPECT_EQ(n.im, c.im);
        }
    }
}

TEST(Literals, Strings) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"\"\"", ""},
        {"\"plain\"", "plain"},
        {"\"\\a\\b\\f\\n\\r\\t\\v\\\\\\\"\"", "\a\b\f\n\r\t\v\\\""},
        {"\"\\101\\x41\\u0041\\U00000041\"", "AAAA"},
        {"\"\\377\\xff\"", "\xff\xff"},
        {"\"\\u00ff\"", "\xc3\xbf"},
        {"\"a\xffz\"", "a\xef\xbf\xbdz"},
        {"\"é\"", "é"},
        {"`a\\q`", "a\\q"},
        {"`a\r\nb\r`", "a\nb"},
        {"`\xff`", "\xff"},
    };
    for (const auto& [literal, value] : cases) {
        std::string got;
        EXPECT_TRUE(unquoteString(literal, got)) << literal;
        EXPECT_EQ(got, value) << literal;
    }
    // Escapes that must fail: an unknown letter, \' (which only a character constant allows),
    // octal with a digit 8 or fewer than three digits, a hex escape with a letter outside a-f, a
    // surrogate, and a code point above 10FFFF. In the last literal the backslash takes the
    // closing quote, so the string has no end.
    for (std::string_view bad : {"\"\\q\"", "\"\\'\"", "\"\\8\"", "\"\\40\"", "\"\\xg0\"", "\"\\uD800\"",
                                 "\"\\U00110000\"", "\"\\\""}) {
        std::string got;
        EXPECT_FALSE(unquoteString(bad, got)) << bad;
    }
}

}  // namespace
}  // namespace tmpl
