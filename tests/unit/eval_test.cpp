// Evaluation of parsed layouts against the page record: what each element writes, how variables
// are scoped, and where a failure stops the page.

#include "template/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/page.h"
#include "template/own_stack.h"
#include "template/parse.h"
#include "template/set.h"
#include "tests/unit/recording_output.h"

namespace tmpl {
namespace {

using test_support::Page;
using test_support::Recorder;

std::unique_ptr<Set> parse(std::string layout) {
    std::unique_ptr<Set> set;
    Status st = Set::parse("layout.html", std::move(layout), set);
    EXPECT_TRUE(st.ok()) << st.message();
    return set;
}

struct Rendered {
    Status status;
    std::string out;
};

Rendered render(const Set& set, const Value& data, Recorder& out) {
    std::pmr::monotonic_buffer_resource arena;
    Status st = execute(set, *set.find("layout.html"), out, data, &arena);
    return {st, out.text()};
}

Rendered render(std::string layout) {
    Page page;
    auto set = parse(std::move(layout));
    if (!set) return {Status::error("parse failed"), ""};
    Recorder out;
    return render(*set, page.value(), out);
}

/// One layout rendered with the page record: the whole output, or the output before the failure
/// and the failure's whole message.
struct Case {
    const char* layout;
    const char* out;
    const char* error = nullptr;
};

void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        Rendered r = render(c.layout);
        EXPECT_EQ(r.out, c.out);
        if (c.error == nullptr) {
            EXPECT_TRUE(r.status.ok()) << r.status.message();
        } else {
            EXPECT_FALSE(r.status.ok());
            EXPECT_EQ(r.status.message(), c.error);
        }
    }
}

TEST(Eval, FieldsAndChains) {
    check({
        {"{{.PageTitle}}", "My TODO list"},
        {"{{$.PageTitle}}", "My TODO list"},
        {"{{(index .Todos 1).Title}}", "Task 2"},
        {"{{$x := index .Todos 2}}{{$x.Title}}", "Task 3"},
        {"{{range .Todos}}{{$.PageTitle}}{{end}}", "My TODO listMy TODO listMy TODO list"},
        {"a{{.pageTitle}}", "a", "template: layout.html:1:4: type main.TodoPageData has no field pageTitle"},
        {"{{.Todos.Title}}", "",
         "template: layout.html:1:3: field Title asked of a value of type []main.Todo"},
        {"{{.PageTitle.Length}}", "",
         "template: layout.html:1:3: field Length asked of a value of type string"},
        {"{{(len .Todos).X}}", "", "template: layout.html:1:3: field X asked of a value of type int"},
        {"{{$x := 1}}{{$x.Title}}", "",
         "template: layout.html:1:14: field Title asked of a value of type int"},
    });
}

// Field names of every length class the lookup compares differently (short, one or two words,
// longer), each next to names that differ from it in only the first, a middle or the last byte.
constexpr std::array<std::string_view, 10> kLongNames = {
    "A",
    "Ab",
    "Abcd",
    "Abcdefg",
    "Abcdefgh",
    "Abcdefgi",
    "Abcdefghijkl",
    "Abcdefghijklmnop",
    "Abcdefghijklmnopq",
    "Abcdefghijklmnopr",
};
template <size_t I>
Value longName(const void*) {
    return Value::text(kLongNames[I]);
}
template <size_t... I>
constexpr std::array<FieldType, sizeof...(I)> longNameFields(std::index_sequence<I...>) {
    return {FieldType{kLongNames[I], &longName<I>}...};
}
constexpr auto kLongNameFields = longNameFields(std::make_index_sequence<kLongNames.size()>());
const RecordType kLongNameType{"main.Names", "[]main.Names", kLongNameFields, 1, false};

TEST(Eval, FieldNamesMatchExactly) {
    const char record = 0;
    const Value data = Value::record(&kLongNameType, &record);
    auto renderWith = [&](const std::string& layout) {
        auto set = parse(layout);
        Recorder out;
        return render(*set, data, out);
    };
    for (std::string_view name : kLongNames) {
        for (const char* form : {"{{.%}}", "{{$.%}}", "{{with .}}{{.%}}{{end}}", "{{.%|print}}"}) {
            std::string layout = form;
            layout.replace(layout.find('%'), 1, name);
            SCOPED_TRACE(layout);
            Rendered r = renderWith(layout);
            EXPECT_TRUE(r.status.ok()) << r.status.message();
            EXPECT_EQ(r.out, name);
        }
        // The same length, one byte changed: at the start, in the middle, at the end.
        for (size_t at : {size_t{0}, name.size() / 2, name.size() - 1}) {
            std::string other(name);
            other[at] = other[at] == 'Z' ? 'Y' : 'Z';
            if (std::find(kLongNames.begin(), kLongNames.end(), other) != kLongNames.end()) continue;
            for (const char* form : {"{{.%}}", "{{$.%}}"}) {
                std::string layout = form;
                layout.replace(layout.find('%'), 1, other);
                SCOPED_TRACE(layout);
                Rendered r = renderWith(layout);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.status.message(),
                          "template: layout.html:1:3: type main.Names has no field " + other);
            }
        }
    }
}

TEST(Eval, OnlyFunctionsTakeArgumentsOrPipedValues) {
    check({
        {"{{.PageTitle | .Title}}", "",
         "template: layout.html:1:16: type main.TodoPageData has no field Title"},
        {"{{range .Todos}}{{.Title | .Title}}{{end}}", "",
         "template: layout.html:1:28: field Title is no function and takes no arguments"},
        {"{{range .Todos}}{{.Title \"x\"}}{{end}}", "",
         "template: layout.html:1:19: field Title is no function and takes no arguments"},
        {"{{.PageTitle | $.PageTitle}}", "",
         "template: layout.html:1:16: field PageTitle is no function and takes no arguments"},
        {"{{$x := 1}}{{2 | $x}}", "",
         "template: layout.html:1:18: variable $x is no function and takes no arguments"},
        {"{{1 | (print 2)}}", "",
         "template: layout.html:1:7: a parenthesized pipeline is no function and takes no arguments"},
        {"{{1 | (index .Todos 0).Title}}", "",
         "template: layout.html:1:7: field Title is no function and takes no arguments"},
        // The field chain fails on its first missing field before it reaches the last one.
        {"{{1 | .Nope.Title}}", "", "template: layout.html:1:7: type main.TodoPageData has no field Nope"},
        {"{{nil}}", "", "template: layout.html:1:3: nil is not a command"},
        {"{{.PageTitle | printf \"%q\"}}", "\"My TODO list\""},
        {"{{.PageTitle | printf \"%s-%s\" \"x\"}}", "x-My TODO list"},
        {"{{1 | print 2 | print 3}}", "32 1"},
    });
}

TEST(Eval, PrintedForms) {
    check({
        {"{{$x := .PageTitle}}", ""},
        {"{{$x := 1}}{{$x = 2}}", ""},
        {"{{true}} {{false}} {{.Todos | len}}", "true false 3"},
        {"{{\"a\\tb\"}} {{`raw\\n`}}", "a\tb raw\\n"},
        {"{{print nil}}", "<nil>"},
        {"{{index .PageTitle 0}}", "77"},
        {"{{index .Todos 0}}", "{Task 1 false}"},
        {"{{.}}", "{My TODO list [{Task 1 false} {Task 2 true} {Task 3 true}]}"},
        {"{{define \"t\"}}[{{.}}][{{.Title}}][{{.Title.X}}][{{$}}]{{end}}{{template \"t\"}}",
         "[<no value>][<no value>][<no value>][<no value>]"},
        {"{{and nil 1}}", "<no value>"},
    });
}

TEST(Eval, NumberLiteralTyping) {
    check({
        {"{{3}} {{3.0}} {{1e3}} {{0x1E}} {{-0x1E}} {{'a'}} {{0x1p4}} {{2i}} {{1+0i}}",
         "3 3 1000 30 -30 97 16 (0+2i) (1+0i)"},
        {"{{printf \"%T %T %T %T %T %T %T %T %T %T\" 3 3.0 1e3 0x1E -0x1E 'a' 0x1p4 2i 1+0i 0i}}",
         "int float64 float64 int float64 int float64 complex128 complex128 complex128"},
        {"{{printf \"%T %T %T %T\" 017 1_000 -0 0X1P-2}}", "int int int float64"},
        {"{{-9223372036854775808}}", "-9223372036854775808"},
        {"a{{18446744073709551615}}", "a",
         "template: layout.html:1:4: number 18446744073709551615 does not fit a signed 64-bit integer"},
        {"{{print 18446744073709551615}}", "",
         "template: layout.html:1:9: number 18446744073709551615 does not fit a signed 64-bit integer"},
        // Given to a text parameter, no number is accepted.
        {"{{printf 3}}", "", "template: layout.html:1:10: number 3 given where a text is needed"},
    });
}

TEST(Eval, ArgumentsByParameterType) {
    check({
        {"{{printf \"%d\"}}", "%!d(MISSING)"},
        {"{{\"%d\" | printf}}", "%!d(MISSING)"},
        {"{{printf (print 1)}}", "1"},
        {"{{printf .PageTitle}}", "My TODO list"},
        {"{{with .PageTitle}}{{printf .}}{{end}}", "My TODO list"},
        {"{{printf nil}}", "", "template: layout.html:1:10: nil given where a text is needed"},
        {"{{printf true}}", "", "template: layout.html:1:10: boolean given where a text is needed"},
        {"{{printf .Todos}}", "",
         "template: layout.html:1:10: argument of type []main.Todo given to printf where a text is needed"},
        {"{{printf .}}", "",
         "template: layout.html:1:10: argument of type main.TodoPageData given to printf where a text is "
         "needed"},
        {"{{3 | printf}}", "",
         "template: layout.html:1:7: piped value of type int given to printf where a text is needed"},
        {"{{define \"t\"}}{{printf .Title}}{{end}}{{template \"t\"}}", "",
         "template: t:1:24: argument of type <nil> given to printf where a text is needed"},
        // A function name as an argument is that function called with nothing.
        {"{{len print}}", "0"},
        {"{{not and}}", "",
         "template: layout.html:1:7: wrong number of arguments for and: want at least 1, got 0"},
        // Arity counts the piped value.
        {"{{not 1 2}}", "", "template: layout.html:1:3: wrong number of arguments for not: want 1, got 2"},
        {"{{1 | not 2}}", "", "template: layout.html:1:7: wrong number of arguments for not: want 1, got 2"},
        {"{{1 | not}}", "false"},
        {"{{len}}", "", "template: layout.html:1:3: wrong number of arguments for len: want 1, got 0"},
        {"{{eq 1}}", "", "template: layout.html:1:3: calling eq: missing argument for comparison"},
        // A failing function stops the page with its own reason.
        {"a{{index .Todos 5}}b", "a", "template: layout.html:1:4: calling index: index out of range: 5"},
    });
}

TEST(Eval, AndOrAreLazy) {
    check({
        {"{{or (index .Todos 0).Done .PageTitle}}", "My TODO list"},
        {"{{and .PageTitle 0}}", "0"},
        {"{{and false (index .Todos 5)}}", "false"},
        {"{{or true (index .Todos 5)}}", "true"},
        {"{{and true (index .Todos 5)}}", "",
         "template: layout.html:1:13: calling index: index out of range: 5"},
        {"{{or 0 \"\"}}", ""},
        {"{{or 0 .Todos}}", "[{Task 1 false} {Task 2 true} {Task 3 true}]"},
        // The piped value is the last operand: the result only when no written operand stops.
        {"{{\"piped\" | or false}}", "piped"},
        {"{{\"piped\" | and true 1}}", "piped"},
        {"{{\"piped\" | and 0}}", "0"},
        {"{{0 | or}}", "0"},
        {"{{(index .Todos 5) | or true}}", "",
         "template: layout.html:1:4: calling index: index out of range: 5"},
        {"{{and}}", "",
         "template: layout.html:1:3: wrong number of arguments for and: want at least 1, got 0"},
    });
}

TEST(Eval, IfAndWith) {
    check({
        {"{{if .PageTitle}}y{{else}}n{{end}}", "y"},
        {"{{if false}}a{{else if .PageTitle}}b{{else}}c{{end}}", "b"},
        {"{{if 0}}a{{else if 0.0}}b{{else if \"\"}}c{{else if 0i}}d{{else}}f{{end}}", "f"},
        {"{{if 1i}}a{{end}}{{if (index .Todos 0)}}b{{end}}{{if (slice .Todos 0 0)}}c{{end}}", "ab"},
        {"{{with .Todos}}{{len .}}{{end}}", "3"},
        {"{{with \"\"}}a{{else}}b{{end}}", "b"},
        {"{{with $x := 0}}a{{else}}{{.PageTitle}}={{$x}}{{end}}", "My TODO list=0"},
        {"{{with (index .Todos 1)}}{{.Title}}{{end}}{{.PageTitle}}", "Task 2My TODO list"},
        {"{{if $x := .PageTitle}}{{$x}}{{end}}", "My TODO list"},
        {"{{$n := 1}}{{if true}}{{$n = 2}}{{end}}{{$n}}", "2"},
        {"{{$n := 1}}{{if true}}{{$n := 2}}{{$n}}{{end}}{{$n}}", "21"},
        {"{{$n := 1}}{{with $n := 2}}{{$n}}{{else}}{{end}}{{$n}}", "21"},
        {"{{$y = 1}}", "", "template: layout.html:1:3: assignment to undeclared variable $y"},
    });
}

TEST(Eval, Range) {
    check({
        {"{{range .Todos}}{{.Title}}{{end}}", "Task 1Task 2Task 3"},
        {"{{range $i, $e := .Todos}}{{$i}}{{end}}", "012"},
        {"{{range $i, $e := .Todos}}{{$e.Title}}{{end}}", "Task 1Task 2Task 3"},
        {"{{range $e := .Todos}}{{$e.Title}},{{end}}", "Task 1,Task 2,Task 3,"},
        {"{{range .Todos}}{{if .Done}}{{break}}{{end}}{{.Title}}{{end}}", "Task 1"},
        {"{{range .Todos}}[{{if .Done}}{{continue}}{{end}}{{.Title}}]{{end}}", "[Task 1][["},
        {"{{range .Todos}}{{with .Title}}{{if $.PageTitle}}{{break}}{{end}}{{end}}x{{end}}after", "after"},
        {"{{range (slice .Todos 0 0)}}x{{else}}none {{.PageTitle}}{{end}}", "none My TODO list"},
        {"{{range $e := (slice .Todos 0 0)}}{{else}}{{len $e}}{{end}}", "0"},
        {"{{define \"t\"}}{{range .}}x{{else}}empty{{end}}{{end}}{{template \"t\"}}", "empty"},
        {"{{range .Todos}}{{range (slice $.Todos 0 0)}}{{else}}{{break}}{{end}}{{.Title}}{{end}}",
         "Task 1Task 2Task 3"},
        {"{{range .Todos}}{{range $.Todos}}{{break}}{{end}}{{.Title}}{{end}}", "Task 1Task 2Task 3"},
        {"{{range .PageTitle}}x{{end}}", "", "template: layout.html:1:9: range over a value of type string"},
        {"{{range 3}}x{{end}}", "", "template: layout.html:1:9: range over a value of type int"},
        {"{{range .}}x{{end}}", "",
         "template: layout.html:1:9: range over a value of type main.TodoPageData"},
    });
}

TEST(Eval, RangeScopes) {
    check({
        // break and continue cut the variables of the bodies they unwind.
        {"{{$x := \"outer\"}}{{range .Todos}}{{$x := \"inner\"}}{{if .Done}}{{break}}{{end}}{{end}}{{$x}}",
         "outer"},
        {"{{$x := \"outer\"}}{{range .Todos}}{{$x}},{{$x := .Title}}{{with 1}}{{continue}}{{end}}{{end}}",
         "outer,outer,outer,"},
        {"{{$x := \"outer\"}}{{range .Todos}}{{$x}},{{$x := .Title}}{{end}}{{$x}}",
         "outer,outer,outer,outer"},
        // Assigned range variables live in the enclosing scope and keep their last values.
        {"{{$i := -1}}{{$e := 0}}{{range $i, $e = .Todos}}{{end}}{{$i}} {{$e.Title}}", "2 Task 3"},
        {"{{$e := 0}}{{range $e = .Todos}}{{$e.Title}}{{end}}/{{$e.Title}}", "Task 1Task 2Task 3/Task 3"},
        {"{{$e := 1}}{{range $e = (slice .Todos 0 0)}}{{end}}{{len $e}}", "0"},
        {"{{$e := 1}}{{range .Todos}}{{$e = .Title}}{{end}}{{$e}}", "Task 3"},
    });
}

TEST(Eval, TemplateCalls) {
    check({
        {"{{define \"t\"}}{{len .}}{{len $}}{{end}}{{template \"t\" .Todos}}", "33"},
        {"{{define \"t\"}}{{$.Title}}{{end}}{{template \"t\" (index .Todos 1)}}{{$.PageTitle}}",
         "Task 2My TODO list"},
        {"{{define \"t\"}}{{$x := \"in\"}}{{$x}}{{end}}{{$x := \"out\"}}{{template \"t\"}}{{$x}}", "inout"},
        // The called body cannot reach the caller's variables, not even by assignment.
        {"{{define \"t\"}}{{$x = \"in\"}}{{end}}{{$x := \"out\"}}{{template \"t\"}}{{$x}}", "",
         "template: t:1:17: assignment to undeclared variable $x"},
        // Variables the call's pipeline declares stay with the caller.
        {"{{define \"t\"}}{{.}}{{end}}{{template \"t\" $v := \"a\"}}{{$v}}", "aa"},
        {"{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" "
         ".Todos}}",
         "321"},
        {"{{block \"b\" .PageTitle}}[{{.}}]{{end}}", "[My TODO list]"},
        {"a{{template \"nope\"}}b", "a", "template: layout.html:1:13: no template named \"nope\" to call"},
        // A failure inside a called body ends the caller too.
        {"{{define \"t\"}}in{{index .Todos 5}}{{end}}a{{template \"t\" .}}b", "ain",
         "template: t:1:19: calling index: index out of range: 5"},
        {"{{define \"t\"}}{{range .}}{{.Title}}{{end}}{{end}}{{range .Todos}}{{template \"t\" "
         "$.Todos}}{{break}}{{end}}",
         "Task 1Task 2Task 3"},
    });
}

TEST(Eval, FailureTruncatesThePage) {
    check({
        {"<ul>{{range .Todos}}<li>{{.Title}}</li>{{end}}</ul>{{index .Todos 5}}<p>after</p>",
         "<ul><li>Task 1</li><li>Task 2</li><li>Task 3</li></ul>",
         "template: layout.html:1:54: calling index: index out of range: 5"},
        // Mid-iteration: what the body wrote before the failing action stays, nothing after it.
        {"{{range .Todos}}<li>{{.Title}}{{if .Done}}{{index $.Todos 5}}{{end}}</li>{{end}}after",
         "<li>Task 1</li><li>Task 2", "template: layout.html:1:45: calling index: index out of range: 5"},
        // An action that fails writes nothing of its value.
        {"a{{print .PageTitle (index .Todos 5)}}b", "a",
         "template: layout.html:1:22: calling index: index out of range: 5"},
    });
}

TEST(Eval, OneWritePerTextAndValue) {
    Page page;
    auto set = parse("a{{.PageTitle}}{{3}}{{$x := 1}}{{range .Todos}}[{{.Done}}]{{end}}b");
    Recorder out;
    Rendered r = render(*set, page.value(), out);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(out.writes, (std::vector<std::string>{"a", "My TODO list", "3", "[", "false", "]", "[", "true",
                                                    "]", "[", "true", "]", "b"}));
}

TEST(Eval, FailedWriteStopsWithItsError) {
    Page page;
    auto set = parse("a{{.PageTitle}}b{{.PageTitle}}");
    for (size_t failFrom : {0, 1, 2}) {
        SCOPED_TRACE(failFrom);
        Recorder out(Recorder::FailWritesFrom{failFrom});
        Rendered r = render(*set, page.value(), out);
        EXPECT_EQ(r.status.message(), "sink closed");
        EXPECT_EQ(out.writes.size(), failFrom);
    }
}

/// Lends a room of `room` bytes, as the server's output does: what the evaluator copied there is
/// taken in before each write and at the end. `writes` counts the calls of write().
class Lender : public Output {
  public:
    explicit Lender(size_t room, size_t failFrom = SIZE_MAX) : room_(room), failFrom_(failFrom) { relend(); }
    Status write(std::string_view bytes) override {
        takeIn();
        if (writes++ >= failFrom_) return Status::error("sink closed");
        text += bytes;
        return Status();
    }
    /// Takes in what was copied into the room, and lends it again.
    void takeIn() {
        text.append(buf_.data(), filled());
        relend();
    }
    std::string text;
    size_t writes = 0;

  private:
    void relend() { lend(buf_.data(), room_); }
    std::array<char, 64> buf_{};
    size_t room_, failFrom_;
};

// Writes that fit the room an output lends are copied there, the others go to write(): in any
// mix the page is the same, and a failed write still stops the render where it failed.
TEST(Eval, WritesIntoTheRoomAnOutputLends) {
    Page page;
    auto set = parse(
        "<ul>{{range .Todos}}<li title=\"{{.Title}}\">{{.Title}} {{.Done}}</li>{{end}}</ul>"
        "<p>{{.PageTitle}}: a longer text than the largest room lent here, and then some</p>");
    Recorder plain;
    const Rendered want = render(*set, page.value(), plain);
    ASSERT_TRUE(want.status.ok()) << want.status.message();
    for (size_t room : {0, 1, 2, 7, 16, 64}) {
        SCOPED_TRACE(room);
        Lender out(room);
        std::pmr::monotonic_buffer_resource arena;
        const Status st = execute(*set, *set->find("layout.html"), out, page.value(), &arena);
        out.takeIn();
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(out.text, want.out);
        if (room == 0) {
            EXPECT_EQ(out.writes, plain.writes.size()) << "no room: every write is a call";
        }
        if (room == 64) {
            EXPECT_LT(out.writes, plain.writes.size() / 2) << "most writes fit the room";
        }
    }
    // A failed write ends the render; what was copied into the room before it stays.
    Lender failing(16, 0);
    std::pmr::monotonic_buffer_resource arena;
    const Status st = execute(*set, *set->find("layout.html"), failing, page.value(), &arena);
    failing.takeIn();
    EXPECT_EQ(st.message(), "sink closed");
    EXPECT_EQ(failing.writes, 1u);
    EXPECT_EQ(failing.text, want.out.substr(0, failing.text.size()));
    EXPECT_LT(failing.text.size(), want.out.size());
}

TEST(Eval, FailureNamesTemplateAndPosition) {
    Rendered r = render("{{define \"row\"}}\n\n  {{.Nope}}{{end}}{{template \"row\" .}}");
    ASSERT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.message(), "template: row:3:5: type main.TodoPageData has no field Nope");

    r = render("x\n{{range 3}}{{end}}");
    // A range is placed at its pipeline.
    EXPECT_EQ(r.status.message(), "template: layout.html:2:9: range over a value of type int");
}

TEST(Eval, TemplateWithoutBodyFailsBeforeWriting) {
    Page page;
    auto set = parse("a{{template \"empty\"}}");
    set->add("empty", {}).hasBody = false;
    Recorder out;
    std::pmr::monotonic_buffer_resource arena;
    EXPECT_FALSE(execute(*set, *set->find("empty"), out, page.value(), &arena).ok());
    EXPECT_TRUE(out.writes.empty());

    Rendered r = render(*set, page.value(), out);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.out, "a");
}

// Functions of the set's own table (as the escaping analysis appends them) come before the
// built-ins, and a function set on the operand is called without any lookup.
Status bracket(CallContext& ctx, std::span<const Value> args, Value& result) {
    auto* s = new (ctx.arena->allocate(sizeof(std::pmr::string))) std::pmr::string(ctx.arena);
    for (const Value& a : args) {
        *s += '[';
        *s += a.kind() == Kind::Text ? a.asText() : "?";
        *s += ']';
    }
    result = Value::text(*s);
    return Status();
}
Status throwing(CallContext&, std::span<const Value>, Value&) {
    throw std::runtime_error("thrown");
}

const Function kBracket{"bracket", 0, true, Param::Any, Lazy::No, bracket};
const Function kShadowPrint{"print", 0, true, Param::Any, Lazy::No, bracket};
const Function kThrowing{"throwing", 0, true, Param::Any, Lazy::No, throwing};

/// Appends a command naming `name` to the pipeline of the last element, an output action.
void appendStep(Set& set, std::string_view name, const Function* resolved) {
    Operand op;
    op.kind = OperandKind::Function;
    op.text = name;
    op.function = resolved;
    op.line = 1;  // every operand carries its line; this one is placed at the layout's start
    Command c;
    c.line = 1;
    c.operands.push_back(std::move(op));
    set.find("layout.html")->body.back().pipeline->commands.push_back(std::move(c));
}

TEST(Eval, AppendedStepsReceiveThePipedValue) {
    Page page;
    struct StepCase {
        std::string_view name;
        const Function* resolved;
        std::string out;
    };
    for (const StepCase& c : std::vector<StepCase>{{"bracket", nullptr, "[My TODO list]"},
                                                   {"print", nullptr, "[My TODO list]"},
                                                   {"anything", &kBracket, "[My TODO list]"}}) {
        SCOPED_TRACE(c.name);
        auto set = parse("{{.PageTitle}}");
        set->addFunction(&kBracket);
        set->addFunction(&kShadowPrint);
        appendStep(*set, c.name, c.resolved);
        Recorder out;
        Rendered r = render(*set, page.value(), out);
        EXPECT_TRUE(r.status.ok()) << r.status.message();
        EXPECT_EQ(r.out, c.out);
    }
}

std::string_view throwingText(std::pmr::memory_resource*, std::string_view) {
    throw std::runtime_error("thrown");
}
const Function kThrowingText{"throwing", 0, true, Param::Any, Lazy::No, throwing, throwingText};

// Whether the function is reached through `call` or through its text shortcut.
TEST(Eval, FunctionThatThrowsBecomesAFailure) {
    Page page;
    for (const Function* f : {&kThrowing, &kThrowingText}) {
        auto set = parse("a{{.PageTitle}}");
        appendStep(*set, "throwing", f);
        Recorder out;
        Rendered r = render(*set, page.value(), out);
        EXPECT_EQ(r.status.message(),
                  "template: layout.html:1:1: calling throwing: thrown");  // the appended step's position
        EXPECT_EQ(r.out, "a");
    }
}

// An output that starts another render in the middle of a write, as a second fiber on the same
// thread does while the first waits for its socket.
class ReentrantOutput : public Recorder {
  public:
    ReentrantOutput(const Set& inner, const Value& data) : inner_(inner), data_(data) {}
    Status write(std::string_view bytes) override {
        if (!nested_) {
            nested_ = true;
            Recorder out;
            std::pmr::monotonic_buffer_resource arena;
            Status st = execute(inner_, *inner_.find("layout.html"), out, data_, &arena);
            innerText = st.ok() ? out.text() : std::string(st.message());
        }
        return Recorder::write(bytes);
    }
    std::string innerText;

  private:
    const Set& inner_;
    Value data_;
    bool nested_ = false;
};

TEST(Eval, RendersInterleavedOnOneThreadKeepTheirOwnState) {
    Page page;
    auto outer = parse(
        "{{$a := \"A\"}}{{range $i, $e := .Todos}}{{$a}}{{$i}}{{template \"t\" $e}}{{end}}"
        "{{define \"t\"}}{{.Title}}{{end}}");
    auto inner = parse("{{$b := 1}}{{range .Todos}}{{range $.Todos}}{{$b}}{{end}}{{end}}");
    ReentrantOutput out(*inner, page.value());
    Rendered r = render(*outer, page.value(), out);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.out, "A0Task 1A1Task 2A2Task 3");
    EXPECT_EQ(out.innerText, "111111111");
}

// Runs `f` on a thread with a stack of `bytes`.
template <typename F>
void onStack(size_t bytes, F f) {
    ASSERT_EQ(tmpl::runOnOwnStack(f, bytes), 0);
}

TEST(Eval, CallDepthLimit) {
    // Each call enters its body (one "x"), then calls itself with the list minus its first item, so a
    // list of n items makes n + 1 nested calls.
    auto set =
        parse("{{define \"r\"}}x{{if .}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" .}}");
    auto endless = parse("{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\"}}");
    std::vector<app::Todo> items(kMaxCallDepth);
    auto list = [&](uint32_t n) { return Value::list(&app::kTodoType, items.data(), n, n); };

    // The failure names the call past the limit: the name's place in the body of "r".
    auto tooDeep = [](const char* at) {
        return std::string("template: r:1:") + at + ": calling \"r\" exceeds the limit of " +
               std::to_string(kMaxCallDepth) + " nested template calls";
    };
    struct DepthCase {
        const Set* set;
        uint32_t items;
        std::string error;  ///< empty when the render succeeds
    };
    for (const DepthCase& c :
         {DepthCase{set.get(), kMaxCallDepth - 1, ""}, DepthCase{set.get(), kMaxCallDepth, tooDeep("35")},
          DepthCase{endless.get(), 0, tooDeep("27")}}) {
        SCOPED_TRACE(c.items);
        Rendered r;
        size_t xs = 0;
        onStack(size_t{64} * 1024, [&] {
            Recorder out;
            r = render(*c.set, list(c.items), out);
            xs = out.writes.size();
        });
        EXPECT_EQ(r.status.ok(), c.error.empty());
        EXPECT_EQ(r.status.message(), c.error);
        // Everything the calls wrote before the limit stays written.
        EXPECT_EQ(xs, kMaxCallDepth);
    }
}

TEST(Eval, DeepestNestingOnSmallStack) {
    // As deep as the parser lets parentheses and control actions nest.
    std::string parens = "{{";
    std::string ifs;
    for (int i = 0; i < kMaxNesting; ++i) parens += "print (";
    for (int i = 0; i < kMaxNesting; ++i) ifs += "{{with .}}";
    parens += "1";
    ifs += "{{len .}}";
    for (int i = 0; i < kMaxNesting; ++i) parens += ")";
    for (int i = 0; i < kMaxNesting; ++i) ifs += "{{end}}";
    parens += "}}";
    for (const auto& c : {std::pair{parens, "1"}, std::pair{ifs, "3"}}) {
        const std::string& layout = c.first;
        const char* out = c.second;
        Page page;
        std::unique_ptr<Set> set;
        onStack(256 << 20, [&] { set = parse(layout); });  // the parser recurses: give it room
        ASSERT_TRUE(set);
        Rendered r;
        onStack(size_t{64} * 1024, [&] {
            Recorder rec;
            r = render(*set, Value::list(&app::kTodoType, page.items.data(), 3, 3), rec);
        });
        EXPECT_TRUE(r.status.ok()) << r.status.message();
        EXPECT_EQ(r.out, out);
    }
}

}  // namespace
}  // namespace tmpl
