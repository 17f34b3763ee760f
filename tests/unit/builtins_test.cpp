/*
 * Runs the template language's built-in functions directly, without parsing a template, and
 * compares each outcome with tables of expected results. The fixture builds a page record over
 * three to-do items; the tests draw text, list and record operands from it and mix them with
 * literal values. Most cases go through expectAll, which hands each row to show, which uses call
 * to look the function up, run it with an arena and turn the outcome into "type:text" or "FAIL".
 * Tests that need the value itself, such as its capacity or its buffer, use call, and the one that
 * needs the failure's code and detail invokes the function itself.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include "app/page.h"
#include "template/format.h"
#include "template/function.h"
#include "tests/unit/value_shorthands.h"

namespace tmpl {
namespace {

using namespace shorthand;

/// Calls built-ins against the real page record.
class BuiltinsTest : public ::testing::Test {
  protected:
    // items_ is passed before anything has been put into it, so makePageData supplies the "Task 1"
    // to "Task 3" entries that the tests expect.
    BuiltinsTest() : page_(app::makePageData(items_)) {}

    Value page() const { return app::pageValue(page_); }
    // Fields are reached by position: 0 is the title text and 1 the list. Reordering the record's
    // fields would break these two helpers.
    Value title() const { return page().field(0); }
    Value todos() const { return page().field(1); }
    // The list has three items, so i must stay in 0 to 2.
    Value item(uint32_t i) const { return todos().listItem(i); }

    /// The result of the call, or nullopt when it fails (with the failure's message checked).
    std::optional<Value> call(std::string_view name, std::vector<Value> args) {
        const Function* f = findBuiltin(name);
        EXPECT_NE(f, nullptr) << name;
        // EXPECT_NE records the failure but lets execution go on, so this return prevents a null
        // dereference. A row that wants "FAIL" cannot pass by way of a missing function, because
        // the expectation above has already failed the test.
        if (f == nullptr) return std::nullopt;
        // Results may be built in arena_, which outlives this function, so the returned Value can
        // still be read by the test body.
        CallContext ctx{&arena_};
        // A recognisable starting value: a function that reported success without setting its
        // result would show up as "string:untouched" instead of as a plausible empty value.
        Value result = Value::text("untouched");
        // The arguments go straight to the function. Nothing here consults fixed, variadic, first
        // or lazy, so a row such as printf with an int format tests the check inside the function.
        Status s = f->call(ctx, args, result);
        if (!s.ok()) {
            EXPECT_FALSE(s.message().empty());
            return std::nullopt;
        }
        return result;
    }
    /// The text form of the call's result, or "FAIL".
    std::string show(std::string_view name, std::vector<Value> args) {
        std::optional<Value> r = call(name, std::move(args));
        if (!r) return "FAIL";
        std::pmr::string out(&arena_);
        appendText(out, *r);
        // The type name is part of the compared text because the text form alone is ambiguous:
        // byte 77 and int 77 both print as 77, yet indexing text must give "uint8:77".
        return std::string(typeName(*r)) + ":" + std::string(out);
    }

    struct Case {
        std::vector<Value> args;
        std::string want;  ///< "type:text form", or "FAIL"
    };
    void expectAll(std::string_view name, const std::vector<Case>& cases) {
        for (size_t i = 0; i < cases.size(); ++i) {
            // Rows have no names of their own, so the trace carries the function name, the row
            // index and the wanted text to identify a mismatch.
            SCOPED_TRACE(testing::Message() << name << " case " << i << ", want " << cases[i].want);
            EXPECT_EQ(show(name, cases[i].args), cases[i].want);
        }
    }

    // Must stay declared before page_. Members are initialised in declaration order, and the
    // constructor passes this array while initialising page_; the other way round, makePageData
    // would work on an array that does not exist yet.
    std::array<app::Todo, 3> items_;
    app::TodoPageData page_;
    // A monotonic resource releases nothing until it is destroyed, so results of earlier calls
    // stay readable while later calls allocate. Each test gets its own fixture and therefore a
    // fresh arena.
    std::pmr::monotonic_buffer_resource arena_;
};

TEST_F(BuiltinsTest, TableHasEveryNameWithItsArity) {
    struct Arity {
        std::string_view name;
        // For a variadic function this is the number of leading parameters before the open-ended
        // part: printf has 1, its format, while print has 0 and accepts an empty argument list.
        uint8_t fixed;
        bool variadic;
        Lazy lazy;
        Param first;
    } arities[] = {
        {"and", 1, true, Lazy::UntilFalse, Param::Any}, {"or", 1, true, Lazy::UntilTrue, Param::Any},
        {"not", 1, false, Lazy::No, Param::Any},        {"len", 1, false, Lazy::No, Param::Any},
        {"index", 1, true, Lazy::No, Param::Any},       {"slice", 1, true, Lazy::No, Param::Any},
        {"call", 1, true, Lazy::No, Param::Any},        {"print", 0, true, Lazy::No, Param::Any},
        {"println", 0, true, Lazy::No, Param::Any},     {"printf", 1, true, Lazy::No, Param::Text},
        {"html", 0, true, Lazy::No, Param::Any},        {"js", 0, true, Lazy::No, Param::Any},
        {"urlquery", 0, true, Lazy::No, Param::Any},    {"eq", 1, true, Lazy::No, Param::Any},
        {"ne", 2, false, Lazy::No, Param::Any},         {"lt", 2, false, Lazy::No, Param::Any},
        {"le", 2, false, Lazy::No, Param::Any},         {"gt", 2, false, Lazy::No, Param::Any},
        {"ge", 2, false, Lazy::No, Param::Any},
    };
    // Ties the table to the list of names at compile time: adding a built-in without adding a row
    // here stops the build.
    static_assert(std::size(arities) == kBuiltinNames.size());
    for (const auto& a : arities) {
        SCOPED_TRACE(a.name);
        const Function* f = findBuiltin(a.name);
        // An assertion, not an expectation, since the lines below dereference f.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->name, a.name);
        EXPECT_EQ(f->fixed, a.fixed);
        EXPECT_EQ(f->variadic, a.variadic);
        EXPECT_EQ(f->lazy, a.lazy);
        // Only html and urlquery carry an escaper mark. js escapes its output as well, as
        // EscapingBuiltins shows, but is expected to be marked None.
        EXPECT_EQ(f->escaper, a.name == "html"       ? Escaper::Html
                              : a.name == "urlquery" ? Escaper::Url
                                                     : Escaper::None);
        EXPECT_EQ(f->first, a.first);
        EXPECT_NE(f->call, nullptr);
    }
    // Lookup needs the exact name: a different case, a known name with an extra letter and the
    // empty name all find nothing.
    EXPECT_EQ(findBuiltin("Print"), nullptr);
    EXPECT_EQ(findBuiltin("printff"), nullptr);
    EXPECT_EQ(findBuiltin(""), nullptr);
}

// Zero numbers, empty text, empty lists and nil are false. Text is judged by length, so "0" is
// true; a list by length and not capacity, so length 0 with capacity 3 is false; a complex number
// is true if either part is non-zero; a record is true.
TEST_F(BuiltinsTest, TruthRules) {
    struct Case {
        Value v;
        bool want;
        const char* note;
    } cases[] = {
        {kNil, false, "absent"},
        {B(true), true, "true"},
        {B(false), false, "false"},
        {I(0), false, "zero"},
        {I(-1), true, "negative"},
        {U8(0), false, "zero byte"},
        {U8(1), true, "byte"},
        {F(0), false, "zero float"},
        {F(-0.0), false, "negative zero"},
        {F(0.1), true, "float"},
        {C(0, 0), false, "zero complex"},
        {C(0, 1), true, "imaginary only"},
        {S(""), false, "empty text"},
        {S("0"), true, "text"},
        {Value::list(&app::kTodoType, items_.data(), 0, 3), false, "empty list with capacity"},
        {todos(), true, "list"},
        {item(0), true, "record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(isTrue(c.v), c.want);
        // Runs the same value through not, so the built-in and isTrue cannot drift apart.
        EXPECT_EQ(show("not", {c.v}), c.want ? "bool:false" : "bool:true");
    }
}

// The result is the deciding operand with its own type, not a bool. For and that is the first
// false operand, or the last one if all are true: (title, 0) gives int 0 and (1, "x") gives "x".
// For or it is the first true operand, or else the last: ("", 0) gives int 0. The operands are
// already evaluated here, so stopping early is covered only by the lazy column of the arity table.
TEST_F(BuiltinsTest, AndOrReturnAnOperandItself) {
    expectAll("and", {
                         {{title(), I(0)}, "int:0"},
                         {{kNil, I(1)}, "<nil>:<nil>"},
                         {{B(false), S("x")}, "bool:false"},
                         {{I(1), S("x")}, "string:x"},
                         {{title()}, "string:My TODO list"},
                     });
    expectAll("or", {
                        {{title(), S("none")}, "string:My TODO list"},
                        {{S(""), I(0)}, "int:0"},
                        {{B(false), title()}, "string:My TODO list"},
                        {{kNil}, "<nil>:<nil>"},
                    });
}

TEST_F(BuiltinsTest, Len) {
    expectAll("len", {
                         {{title()}, "int:12"},
                         {{todos()}, "int:3"},
                         {{S("\u00e9")}, "int:2"},
                         {{Value::list(&app::kTodoType, items_.data(), 1, 3)}, "int:1"},
                         {{kNil}, "FAIL"},
                         {{item(0)}, "FAIL"},
                         {{B(true)}, "FAIL"},
                         {{I(3)}, "FAIL"},
                         {{U8(3)}, "FAIL"},
                     });
}

TEST_F(BuiltinsTest, Index) {
    expectAll("index", {
                           {{todos(), I(1)}, "main.Todo:{Task 2 true}"},
                           {{todos(), U8(2)}, "main.Todo:{Task 3 true}"},
                           {{title(), I(0)}, "uint8:77"},
                           {{S("\u00e9"), I(1)}, "uint8:169"},
                           {{todos()}, "[]main.Todo:[{Task 1 false} {Task 2 true} {Task 3 true}]"},
                           {{I(5)}, "int:5"},
                           {{todos(), I(3)}, "FAIL"},
                           {{todos(), I(-1)}, "FAIL"},
                           {{title(), I(12)}, "FAIL"},
                           {{kNil}, "FAIL"},
                           {{kNil, I(0)}, "FAIL"},
                           {{todos(), F(1)}, "FAIL"},
                           {{todos(), S("1")}, "FAIL"},
                           {{todos(), kNil}, "FAIL"},
                           {{todos(), B(true)}, "FAIL"},
                           {{todos(), I(0), I(0)}, "FAIL"},
                           {{title(), I(0), I(0)}, "FAIL"},
                           {{page(), I(0)}, "FAIL"},
                           {{B(true), I(0)}, "FAIL"},
                       });
    // A list made by slice is indexed within its length, not its capacity.
    expectAll("index", {{{Value::list(&app::kTodoType, items_.data(), 1, 3), I(1)}, "FAIL"}});
}

TEST_F(BuiltinsTest, Slice) {
    expectAll("slice", {
                           {{title(), I(3), I(7)}, "string:TODO"},
                           {{title(), I(3)}, "string:TODO list"},
                           {{title()}, "string:My TODO list"},
                           {{title(), I(12)}, "string:"},
                           {{S("\u00e9"), I(1)}, "string:\xa9"},
                           {{todos(), I(1)}, "[]main.Todo:[{Task 2 true} {Task 3 true}]"},
                           {{todos(), I(0), I(0)}, "[]main.Todo:[]"},
                           {{todos(), U8(1), U8(2)}, "[]main.Todo:[{Task 2 true}]"},
                           {{todos(), I(0), I(1), I(2)}, "[]main.Todo:[{Task 1 false}]"},
                           {{todos(), I(2), I(1)}, "FAIL"},
                           {{todos(), I(0), I(4)}, "FAIL"},
                           {{todos(), I(-1)}, "FAIL"},
                           {{todos(), I(0), I(2), I(1)}, "FAIL"},
                           {{todos(), I(0), I(1), I(4)}, "FAIL"},
                           {{todos(), I(0), I(1), I(2), I(3)}, "FAIL"},
                           {{title(), I(0), I(1), I(2)}, "FAIL"},
                           {{title(), I(13)}, "FAIL"},
                           {{title(), F(1)}, "FAIL"},
                           {{title(), kNil}, "FAIL"},
                           {{kNil}, "FAIL"},
                           {{item(0), I(0)}, "FAIL"},
                           {{I(1)}, "FAIL"},
                       });
}

TEST_F(BuiltinsTest, SliceKeepsTheCapacityBeyondTheLength) {
    std::optional<Value> head = call("slice", {todos(), I(0), I(1)});
    // Stops the test before the optional is dereferenced, which would be undefined if the call had
    // failed.
    ASSERT_TRUE(head);
    EXPECT_EQ(head->listLength(), 1u);
    EXPECT_EQ(head->listCapacity(), 3u);
    // Re-slicing up to the capacity reaches the items after the length.
    EXPECT_EQ(show("slice", {*head, I(0), I(3)}), "[]main.Todo:[{Task 1 false} {Task 2 true} {Task 3 true}]");
    EXPECT_EQ(show("slice", {*head, I(2), I(3)}), "[]main.Todo:[{Task 3 true}]");
    EXPECT_EQ(show("slice", {*head, I(4)}), "FAIL");
    // The default end is the length, not the capacity.
    EXPECT_EQ(show("slice", {*head, I(1)}), "[]main.Todo:[]");

    // Three indexes cut the capacity to the third minus the first.
    std::optional<Value> mid = call("slice", {todos(), I(1), I(2), I(2)});
    ASSERT_TRUE(mid);
    // Limit 2 minus start 1 leaves room for one item. An end of 1 is therefore accepted below and
    // an end of 2 refused, although the underlying array goes on.
    EXPECT_EQ(mid->listCapacity(), 1u);
    EXPECT_EQ(show("slice", {*mid, I(0), I(1)}), "[]main.Todo:[{Task 2 true}]");
    EXPECT_EQ(show("slice", {*mid, I(0), I(2)}), "FAIL");
}

// Text, nil and a list are all refused as the thing to call, with or without a further argument.
TEST_F(BuiltinsTest, CallAlwaysFails) {
    expectAll("call", {
                          {{title()}, "FAIL"},
                          {{kNil}, "FAIL"},
                          {{todos(), I(1)}, "FAIL"},
                      });
}

TEST_F(BuiltinsTest, PrintPrintlnPrintf) {
    // A space goes between two neighbours only when neither is text: "a", 1, 2, "b" gives "a1 2b".
    // Nil counts as non-text here, so nil and 1 give "<nil> 1".
    expectAll("print", {
                           {{I(1), I(2)}, "string:1 2"},
                           {{S("a"), I(1), I(2), S("b")}, "string:a1 2b"},
                           {{item(0).field(0), item(0).field(1)}, "string:Task 1false"},
                           {{kNil, I(1)}, "string:<nil> 1"},
                           {{kNil}, "string:<nil>"},
                           {{}, "string:"},
                           {{page()}, "string:{My TODO list [{Task 1 false} {Task 2 true} {Task 3 true}]}"},
                       });
    // Here the space is put in even next to text, and the newline is written even with no
    // arguments.
    expectAll("println", {
                             {{S("a"), I(1)}, "string:a 1\n"},
                             {{}, "string:\n"},
                         });
    // A verb without an argument is not a failure: the call succeeds and the marker %!d(MISSING)
    // appears in the text. A format that is not text does fail.
    expectAll("printf", {
                            {{S("%q"), title()}, "string:\"My TODO list\""},
                            {{S("%d-%s"), I(3), S("x")}, "string:3-x"},
                            {{S("%d")}, "string:%!d(MISSING)"},
                            {{S("no verbs")}, "string:no verbs"},
                            {{I(1)}, "FAIL"},
                            {{kNil}, "FAIL"},
                        });
}

TEST_F(BuiltinsTest, PrintResultOutlivesTheCallInTheArena) {
    // Longer than any stack buffer: the result must still be intact after the call returns.
    std::string big(5000, 'x');
    std::optional<Value> r = call("printf", {S("%s|%s"), S(big), S(big)});
    ASSERT_TRUE(r);
    // The expected text is 10001 bytes long, two copies of big and the separator.
    EXPECT_EQ(r->asText(), big + "|" + big);
    std::optional<Value> small = call("print", {I(7), I(8)});
    ASSERT_TRUE(small);
    std::optional<Value> other = call("print", {I(9), I(9)});
    ASSERT_TRUE(other);
    // Both results are read only after both calls have finished, so a buffer shared between calls
    // would make the first one read "9 9".
    EXPECT_EQ(small->asText(), "7 8");
    EXPECT_EQ(other->asText(), "9 9");
}

TEST_F(BuiltinsTest, EscapingBuiltins) {
    // Nil becomes the text "<no value>" before spacing is decided, so nil and 1 join without a
    // space, where print would insert one. A zero byte becomes U+FFFD; its input needs an explicit
    // length because a plain literal would end at the zero. The expected literal is split before
    // "b" because b is a hex digit and would otherwise be read as part of \xBD.
    expectAll("html", {
                          {{S("a<b>&'\"+")}, "string:a&lt;b&gt;&amp;&#39;&#34;+"},
                          {{S(std::string_view("a\0b", 3))},
                           "string:a\xEF\xBF\xBD"
                           "b"},
                          {{S("plain")}, "string:plain"},
                          {{kNil}, "string:&lt;no value&gt;"},
                          {{kNil, I(1)}, "string:&lt;no value&gt;1"},
                          {{I(1), I(2)}, "string:1 2"},
                          {{S("<"), S(">")}, "string:&lt;&gt;"},
                          {{}, "string:"},
                      });
    expectAll("js", {
                        {{S("a\\'\"<>&=b")}, R"(string:a\\\'\"\u003C\u003E\u0026\u003Db)"},
                        {{S("\t\n\x1f\x7f")}, "string:\\u0009\\u000A\\u001F\x7f"},
                        {{S("\u00e9\u20ac\U0001F600")}, "string:\u00e9\u20ac\U0001F600"},
                        {{S("\u00a0\u2028\U000E0001")}, R"(string:\u00A0\u2028\uE0001)"},
                        {{S("\xff"
                            "a")},
                         "string:\xff"
                         "a"},
                        {{S("/+ ")}, "string:/+ "},
                        {{kNil}, R"(string:\u003Cno value\u003E)"},
                        {{S("a"), kNil, B(true)}, R"(string:a\u003Cno value\u003Etrue)"},
                    });
    expectAll("urlquery", {
                              {{S("a&b c/d")}, "string:a%26b+c%2Fd"},
                              {{S("AZaz09-_.~")}, "string:AZaz09-_.~"},
                              {{S("\u00e9+%")}, "string:%C3%A9%2B%25"},
                              {{kNil}, "string:%3Cno+value%3E"},
                              {{I(1), I(2)}, "string:1+2"},
                          });
}

TEST_F(BuiltinsTest, EscapingBuiltinsReturnUnchangedTextWithoutCopying) {
    for (std::string_view name : {"html", "js", "urlquery"}) {
        SCOPED_TRACE(name);
        std::string_view in = "plain";
        std::optional<Value> r = call(name, {S(in)});
        ASSERT_TRUE(r);
        // Compares addresses, not contents: the result must point at the caller's own characters.
        // Such a result is valid only as long as the argument's text, here a string literal that
        // lives for the whole program.
        EXPECT_EQ(r->asText().data(), in.data());
    }
}

// A comparison of two kinds it cannot compare says which two, in operand order, for tools that
// explain the failure; other failures carry no kind.
TEST_F(BuiltinsTest, IncompatibleComparisonCarriesTheTwoKinds) {
    struct Row {
        std::string_view name;
        std::vector<Value> args;
        EvalProblem problem;
        // Two bytes when the kinds are incompatible, the first operand's kind and then the
        // other's; empty for other failures.
        std::string detail;
    };
    // Braces select the constructor that takes a list of characters, giving a two-byte string.
    // With parentheses the first value would be taken as a repeat count.
    const auto kinds = [](Kind a, Kind b) { return std::string{static_cast<char>(a), static_cast<char>(b)}; };
    // In the second row false differs from true, so eq moves on to the int and reports Bool and
    // Int, the first operand and the one that could not be compared. Lists give Other even against
    // an int, although those kinds differ too.
    const std::vector<Row> rows = {
        {"eq", {S("1"), I(1)}, EvalProblem::IncompatibleTypes, kinds(Kind::Text, Kind::Int)},
        {"eq", {B(false), B(true), I(1)}, EvalProblem::IncompatibleTypes, kinds(Kind::Bool, Kind::Int)},
        {"ne", {I(1), B(true)}, EvalProblem::IncompatibleTypes, kinds(Kind::Int, Kind::Bool)},
        {"lt", {F(1.5), I(2)}, EvalProblem::IncompatibleTypes, kinds(Kind::Float, Kind::Int)},
        {"ge", {I(2), S("a")}, EvalProblem::IncompatibleTypes, kinds(Kind::Int, Kind::Text)},
        {"lt", {todos(), I(2)}, EvalProblem::Other, ""},
        {"eq", {todos(), todos()}, EvalProblem::Other, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CallContext ctx{&arena_};
        Value result;
        // The fixture's call helper drops the Status, and this test needs its code and detail, so
        // the function is invoked directly.
        Status s = findBuiltin(r.name)->call(ctx, r.args, result);
        ASSERT_FALSE(s.ok());
        // The status stores its code as a plain number, so it is cast back to the enum before
        // comparing.
        EXPECT_EQ(static_cast<EvalProblem>(s.code()), r.problem) << s.message();
        EXPECT_EQ(s.detail(), r.detail);
    }
}

TEST_F(BuiltinsTest, Equality) {
    const Value todo0 = item(0), todo1 = item(1);
    const app::Todo copy{"Task 1", false};
    // Built from separate storage with the same contents as the first item, so a true result shows
    // that records are compared by their fields and not by address.
    const Value sameAsTodo0 = Value::record(&app::kTodoType, &copy);
    // The first operand is compared with the others in turn until one matches, so (true, true, 1)
    // is true without reaching the int, while (false, true, 1) reaches it and fails. Ints and
    // bytes compare by value: -179 cut to eight bits would be 77, yet it must not equal byte 77.
    // Nil equals only nil and may be compared with a list, but two lists fail. The page contains a
    // list, so it fails as the second operand, while page against a to-do item is just false.
    expectAll("eq", {
                        {{title(), S("My TODO list")}, "bool:true"},
                        {{title(), S("My TODO List")}, "bool:false"},
                        {{I(3), I(3)}, "bool:true"},
                        {{I(3), I(1), I(2), I(3)}, "bool:true"},
                        {{I(3), I(1), I(2)}, "bool:false"},
                        {{U8(77), I(77)}, "bool:true"},
                        {{I(77), U8(77)}, "bool:true"},
                        {{I(-179), U8(77)}, "bool:false"},
                        {{U8(1), U8(1)}, "bool:true"},
                        {{F(1.5), F(1.5)}, "bool:true"},
                        {{F(std::nan("")), F(std::nan(""))}, "bool:false"},
                        {{C(1, 2), C(1, 2)}, "bool:true"},
                        {{C(1, 2), C(1, 3)}, "bool:false"},
                        {{B(true), B(true)}, "bool:true"},
                        {{B(true), I(1)}, "FAIL"},
                        {{B(true), B(true), I(1)}, "bool:true"},
                        {{B(false), B(true), I(1)}, "FAIL"},
                        {{I(1), F(1)}, "FAIL"},
                        {{S("1"), I(1)}, "FAIL"},
                        {{I(1), kNil}, "bool:false"},
                        {{kNil, S("")}, "bool:false"},
                        {{todos(), kNil}, "bool:false"},
                        {{kNil, kNil}, "bool:true"},
                        {{kNil, todos()}, "bool:false"},
                        {{todos(), todos()}, "FAIL"},
                        {{todos(), item(0)}, "FAIL"},
                        {{item(0), todos()}, "FAIL"},
                        {{I(1), item(0)}, "FAIL"},
                        {{todo0, todo1}, "bool:false"},
                        {{todo0, item(0)}, "bool:true"},
                        {{todo0, sameAsTodo0}, "bool:true"},
                        {{page(), todo0}, "bool:false"},
                        {{todo0, page()}, "FAIL"},
                        {{page(), page()}, "FAIL"},
                        {{title()}, "FAIL"},
                    });
    // The opposite of eq where eq gives an answer; where eq fails, as for an int and a bool, ne
    // fails too and does not report true.
    expectAll("ne", {
                        {{I(1), I(2)}, "bool:true"},
                        {{S("a"), S("a")}, "bool:false"},
                        {{kNil, kNil}, "bool:false"},
                        {{I(1), B(true)}, "FAIL"},
                        {{todo0, page()}, "FAIL"},
                    });
}

// Text is ordered by unsigned bytes, so "\xff" comes after "a", and a prefix comes before the
// longer text. Ints and bytes mix by true value: 300 cut to a byte would be 44 and fall below 255,
// and -1 read as a byte would rise above 0. Bools, complex numbers, nil, records and lists have no
// order, and neither do an int and a float, so all four functions must fail on them, even for nil
// against nil, which eq accepts.
TEST_F(BuiltinsTest, Ordering) {
    struct Case {
        Value a, b;
        const char *lt, *le, *gt, *ge;  // "T", "F" or "FAIL"
    } cases[] = {
        {S("Task 1"), S("Task 2"), "T", "T", "F", "F"},
        {S("Task"), S("Task 1"), "T", "T", "F", "F"},
        {S("b"), S("a"), "F", "F", "T", "T"},
        {S("\xff"), S("a"), "F", "F", "T", "T"},
        {S("a"), S("a"), "F", "T", "F", "T"},
        {I(1), I(2), "T", "T", "F", "F"},
        {I(2), I(2), "F", "T", "F", "T"},
        {I(-1), U8(0), "T", "T", "F", "F"},
        {I(300), U8(255), "F", "F", "T", "T"},
        {I(77), U8(77), "F", "T", "F", "T"},
        {U8(0), I(-1), "F", "F", "T", "T"},
        {U8(1), I(2), "T", "T", "F", "F"},
        {U8(1), U8(2), "T", "T", "F", "F"},
        {F(1.5), F(2.5), "T", "T", "F", "F"},
        {I(1), F(2.5), "FAIL", "FAIL", "FAIL", "FAIL"},
        {B(true), B(false), "FAIL", "FAIL", "FAIL", "FAIL"},
        {C(1, 0), C(2, 0), "FAIL", "FAIL", "FAIL", "FAIL"},
        {kNil, kNil, "FAIL", "FAIL", "FAIL", "FAIL"},
        {I(1), kNil, "FAIL", "FAIL", "FAIL", "FAIL"},
        {item(0), item(1), "FAIL", "FAIL", "FAIL", "FAIL"},
        {todos(), todos(), "FAIL", "FAIL", "FAIL", "FAIL"},
        {S("1"), I(1), "FAIL", "FAIL", "FAIL", "FAIL"},
    };
    // Expands the short table codes into the form show returns: "T" becomes "bool:true", "F"
    // becomes "bool:false" and "FAIL" stays as it is.
    auto expected = [](const char* w) {
        return std::string(w) == "FAIL" ? "FAIL" : std::string("bool:") + (w[0] == 'T' ? "true" : "false");
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        // All four functions run on each pair, so equal values must separate them: 2 and 2 give
        // false for lt and gt but true for le and ge.
        EXPECT_EQ(show("lt", {c.a, c.b}), expected(c.lt));
        EXPECT_EQ(show("le", {c.a, c.b}), expected(c.le));
        EXPECT_EQ(show("gt", {c.a, c.b}), expected(c.gt));
        EXPECT_EQ(show("ge", {c.a, c.b}), expected(c.ge));
    }
}

}  // namespace
}  // namespace tmpl
