// Fields read in place: a record type that says where a text, a boolean or a list lies is read
// there, and its `get` must agree; a computed field still goes through `get`. Printed, tested,
// chained and ranged over, through every op form that reads a field (of dot, of a variable, on
// the stack), each agreeing write for write with the reference evaluator, also when the data is
// of another type than the one the program was compiled for.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/escape/render.h"
#include "template/program.h"
#include "template/set.h"
#include "tests/reference/reference_eval.h"
#include "tests/unit/recording_output.h"

namespace tmpl {
namespace {

using test_support::Recorder;

struct Item {
    std::string_view Label;
    bool Done = false;
};

struct Shelf {
    std::string_view Name;
    bool Open = false;
    const Item* items = nullptr;
    uint32_t itemCount = 0;
};

extern const RecordType kItemType;
extern const RecordType kShelfType;

const FieldType kItemFields[] = {
    {"Label", [](const void* r) { return Value::text(static_cast<const Item*>(r)->Label); }, FieldKind::Text,
     offsetof(Item, Label)},
    {"Done", [](const void* r) { return Value::boolean(static_cast<const Item*>(r)->Done); }, FieldKind::Bool,
     offsetof(Item, Done)},
};

Value shelfItems(const void* r) {
    const auto* s = static_cast<const Shelf*>(r);
    return Value::list(&kItemType, s->items, s->itemCount, s->itemCount);
}

const FieldType kShelfFields[] = {
    {"Name", [](const void* r) { return Value::text(static_cast<const Shelf*>(r)->Name); }, FieldKind::Text,
     offsetof(Shelf, Name)},
    {"Open", [](const void* r) { return Value::boolean(static_cast<const Shelf*>(r)->Open); },
     FieldKind::Bool, offsetof(Shelf, Open)},
    {"Items", shelfItems, FieldKind::List, offsetof(Shelf, items), offsetof(Shelf, itemCount), &kItemType},
    // Computed: only `get` knows it.
    {"Count", [](const void* r) { return Value::integer(static_cast<const Shelf*>(r)->itemCount); }},
};

const RecordType kItemType{"main.Item", "[]main.Item", kItemFields, sizeof(Item), false};
const RecordType kShelfType{"main.Shelf", "[]main.Shelf", kShelfFields, sizeof(Shelf), true};

// Another type with the same field names, in another order, all computed: a program compiled
// for Shelf finds them by name.
const FieldType kCrateFields[] = {
    {"Count", [](const void*) { return Value::integer(7); }},
    {"Items", [](const void*) { return Value::list(&kItemType, nullptr, 0, 0); }},
    {"Open", [](const void*) { return Value::boolean(true); }},
    {"Name", [](const void*) { return Value::text("crate"); }},
};
const RecordType kCrateType{"main.Crate", "[]main.Crate", kCrateFields, 1, true};

bool sameValue(const Value& a, const Value& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Kind::Text:
            return a.asText() == b.asText();
        case Kind::Bool:
            return a.asBool() == b.asBool();
        case Kind::List:
            return a.listElemType() == b.listElemType() && a.listData() == b.listData() &&
                   a.listLength() == b.listLength() && a.listCapacity() == b.listCapacity();
        case Kind::Int:
            return a.asInt() == b.asInt();
        case Kind::Absent:
        case Kind::Byte:
        case Kind::Float:
        case Kind::Complex:
        case Kind::Record:
            break;
    }
    return false;
}

// Every field a type says lies in place reads there what its `get` returns: a wrong offset or
// kind in a type's table shows here.
TEST(FieldRead, InPlaceAgreesWithGet) {
    std::array<app::Todo, 3> todos;
    app::TodoPageData page = app::makePageData(todos);
    const Item items[] = {{"one", true}, {"two", false}};
    const Shelf shelf{"Books", true, items, 2};
    struct TypeCase {
        const char* name;
        const RecordType* type;
        const void* record;
    };
    const TypeCase cases[] = {
        {"page", &app::kTodoPageDataType, &page}, {"to-do item", &app::kTodoType, &todos[1]},
        {"shelf", &kShelfType, &shelf},           {"shelf item", &kItemType, &items[0]},
        {"crate", &kCrateType, &shelf},
    };
    for (const TypeCase& c : cases) {
        for (size_t i = 0; i < c.type->fields.size(); ++i) {
            const FieldType& f = c.type->fields[i];
            SCOPED_TRACE(std::string(c.name) + "." + std::string(f.name));
            EXPECT_TRUE(sameValue(Value::record(c.type, c.record).field(i), f.get(c.record)));
        }
    }
    // The page's own fields are all read in place.
    for (const RecordType* t : {&app::kTodoPageDataType, &app::kTodoType}) {
        for (const FieldType& f : t->fields) EXPECT_NE(f.kind, FieldKind::Computed) << f.name;
    }
}

/// Renders `layout` compiled for `sample` with `data`, and with the reference evaluator; checks
/// that they agree and returns the compiled render's page (or its failure).
std::string renderBoth(const std::string& layout, const Value& sample, const Value& data, bool escaped) {
    std::unique_ptr<Set> set;
    Status parsed = Set::parse("layout.html", layout, set);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    if (!parsed.ok()) return "";
    std::pmr::monotonic_buffer_resource arena;
    Recorder compiled, reference;
    Status st;
    if (escaped) {
        escape::Renderer renderer(*set, "layout.html");
        st = renderer.render(compiled, data, &arena);
        EXPECT_TRUE(renderer.failure().ok()) << renderer.failure().message();
    } else {
        std::unique_ptr<Program> program = Program::compile(*set, "layout.html", sample);
        st = run(*program, *program->find("layout.html"), compiled, data, &arena);
    }
    Status ref = reference::execute(*set, *set->find("layout.html"), reference, data, &arena);
    EXPECT_EQ(st.message(), ref.message());
    EXPECT_EQ(compiled.writes, reference.writes);
    return st.ok() ? compiled.text() : std::string(st.message());
}

struct FieldCase {
    const char* layout;
    const char* out;  ///< with the shelf {"Books", open, items "one" (done) and "two"}
};

// Each kind of field through each op that reads one: a print with an escaping step (of dot, of
// a variable), a test, an operand on the stack, a chain, and a range.
const FieldCase kFieldCases[] = {
    {"{{.Name}}|{{.Open}}|{{.Count}}|{{len .Items}}", "Books|true|2|2"},
    {"{{$s := .}}{{$s.Name}}|{{$s.Open}}|{{$s.Count}}", "Books|true|2"},
    {"{{if .Name}}n{{end}}{{if .Open}}o{{end}}{{if .Items}}i{{end}}{{if .Count}}c{{end}}", "noic"},
    {"{{$s := .}}{{if $s.Name}}n{{end}}{{if $s.Open}}o{{end}}{{if $s.Items}}i{{end}}{{if $s.Count}}c{{end}}",
     "noic"},
    {"{{print .Name .Open .Count}}|{{printf \"%v\" .Items}}", "Bookstrue 2|[{one true} {two false}]"},
    {"{{with .Items}}{{range .}}{{.Label}}={{.Done}};{{end}}{{end}}", "one=true;two=false;"},
    {"{{range $i, $e := .Items}}{{$i}}{{$e.Label}}{{if $e.Done}}+{{end}}{{end}}", "0one+1two"},
    {"{{(index .Items 1).Label}}|{{.Name | len}}|{{not .Open}}", "two|5|false"},
    {"{{if and .Open .Name}}{{.Name}}{{end}}{{.Missing}}", "Books"},
};

TEST(FieldRead, EveryKindThroughEveryOp) {
    const Item items[] = {{"one", true}, {"two", false}};
    const Shelf shelf{"Books", true, items, 2};
    const Value data = Value::record(&kShelfType, &shelf);
    for (const FieldCase& c : kFieldCases) {
        for (bool escaped : {false, true}) {
            SCOPED_TRACE(std::string(c.layout) + (escaped ? " (escaped)" : ""));
            std::string out = renderBoth(c.layout, data, data, escaped);
            if (std::string_view(c.layout).find(".Missing") != std::string_view::npos) {
                EXPECT_NE(out.find("has no field Missing"), std::string::npos) << out;
            } else {
                EXPECT_EQ(out, c.out);
            }
        }
    }
}

// Compiled for a shelf, run on a crate: every field is found by name instead, with the crate's
// values.
TEST(FieldRead, DataOfAnotherTypeFindsFieldsByName) {
    const Item items[] = {{"one", true}};
    const Shelf shelf{"Books", false, items, 1};
    const int crate = 0;
    const Value sample = Value::record(&kShelfType, &shelf);
    const Value data = Value::record(&kCrateType, &crate);
    const std::string out = renderBoth(
        "{{.Name}}|{{.Open}}|{{.Count}}|{{if .Open}}o{{end}}{{if .Items}}i{{else}}-{{end}}"
        "{{$c := .}}{{$c.Name}}{{range .Items}}x{{end}}",
        sample, data, false);
    EXPECT_EQ(out, "crate|true|7|o-crate");
}

// A range over a list field read in place: empty, one item, many (the items lie one stride
// apart), and with an else body.
TEST(FieldRead, RangeOverListsOfEveryLength) {
    std::vector<std::string> labels;
    for (int i = 0; i < 1000; ++i) {
        std::string label(1, 'i');
        label += std::to_string(i);
        labels.push_back(label);
    }
    std::vector<Item> items;
    for (size_t i = 0; i < labels.size(); ++i) items.push_back({labels[i], i % 3 == 0});
    for (uint32_t length : {0u, 1u, 2u, 1000u}) {
        SCOPED_TRACE("length " + std::to_string(length));
        const Shelf shelf{"S", true, items.data(), length};
        const Value data = Value::record(&kShelfType, &shelf);
        std::string want;
        for (uint32_t i = 0; i < length; ++i) {
            want += std::to_string(i) + ":" + labels[i] + (items[i].Done ? "+" : "") + ";";
        }
        if (length == 0) want = "none";
        for (bool escaped : {false, true}) {
            EXPECT_EQ(renderBoth("{{range $i, $e := .Items}}{{$i}}:{{.Label}}{{if $e.Done}}+{{end}};"
                                 "{{else}}none{{end}}",
                                 data, data, escaped),
                      want);
        }
        // Nested over the same list: length squared items.
        std::string nested =
            renderBoth("{{range .Items}}{{range $.Items}}x{{end}}{{end}}", data, data, false);
        EXPECT_EQ(nested.size(), size_t{length} * length);
    }
}

}  // namespace
}  // namespace tmpl
