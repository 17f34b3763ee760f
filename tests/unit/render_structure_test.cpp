// Hostile values in real rendered pages: each layout is parsed as a template set and rendered
// through the escaping analysis with a record whose text fields hold a hostile value. The page, its
// scripts and its styles must have the structure of the page rendered with a harmless value, and
// no URL may carry a script scheme (checked by tests/security/structure.mjs under node).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape/render.h"
#include "template/set.h"
#include "tests/security/structure_check.h"
#include "tests/unit/recording_output.h"

namespace {

using tmpl::test_support::Recorder;

using tmpl::Value;

// ---- The record: a text field, a list of items holding it, and a number ----

struct Item {
    // A view, not a copy: the bytes belong to the caller and must outlive the record and every
    // render of it.
    std::string_view T;
    bool Done = false;
};

// The root record the layouts print from. It is an aggregate that `record()` fills by position, so
// the member order X, items, N matters there.
struct Hostile {
    std::string_view X;
    std::array<Item, 2> items;
    // The same number in every record, so a difference between two pages can only come from the
    // text.
    int64_t N = 7;
};

// Declared ahead of its definition because the accessor for "Items" below takes its address, while
// the definition in turn needs `kItemFields`. Without `extern` this line would itself be a
// definition of a const object with no initializer.
extern const tmpl::RecordType kItemType;

// Each entry pairs the name a layout uses with a captureless lambda that reads the field through
// an untyped pointer. Nothing checks the cast, so this table may only be attached to a record type
// whose values really are `Item` objects.
const tmpl::FieldType kItemFields[] = {
    {"T", [](const void* r) { return Value::text(static_cast<const Item*>(r)->T); }},
    {"Done", [](const void* r) { return Value::boolean(static_cast<const Item*>(r)->Done); }},
};
// The names here are what layouts write, not the C++ members: `{{.Items}}` reads `items`. A new
// field needs an entry here before a layout can print it.
const tmpl::FieldType kHostileFields[] = {
    {"X", [](const void* r) { return Value::text(static_cast<const Hostile*>(r)->X); }},
    {"Items",
     [](const void* r) {
         // Bound by reference so that `data()` points into the record itself, which lives through
         // the render. A copy of the array would be gone as soon as the lambda returned.
         const auto& items = static_cast<const Hostile*>(r)->items;
         return Value::list(&kItemType, items.data(), items.size(), items.size());
     }},
    {"N", [](const void* r) { return Value::integer(static_cast<const Hostile*>(r)->N); }},
};
const tmpl::RecordType kItemType{"main.Item", "[]main.Item", kItemFields, sizeof(Item), false};
// Goes with `Hostile` only: the accessors cast to it and the size is taken from it, so the pointer
// given to `Value::record` along with this type must be to a `Hostile`.
const tmpl::RecordType kHostileType{"main.Hostile", "[]main.Hostile", kHostileFields, sizeof(Hostile), true};

// Puts one text in all three places, so `{{.X}}` and the `{{.T}}` of both items show the same
// value. The first item has Done false and the second true, so a layout with `{{if .Done}}` goes
// both ways within a single page. The result only views `text`.
Hostile record(std::string_view text) {
    return Hostile{text, {Item{text, false}, Item{text, true}}};
}

// ---- Layouts: one or more actions in each context the analysis knows ----

struct Layout {
    // Becomes the first half of the label of each case built from this layout.
    std::string_view name;
    std::string_view text;
    bool attrNames = true;  ///< false where the value becomes an attribute name
    bool erased = false;    ///< the value stands in a comment: no page may show it
};

// Rows are filled by position, so a comment layout has to spell out `true` for attrNames to reach
// `erased`. Much of the fixed markup after an action, such as `<p>after</p>` or `id=a`, gives the
// comparison something to lose: a value that broke out of its place would swallow or shift it.
// Layouts can use only the fields in the two tables above.
const Layout kLayouts[] = {
    // Markup
    {"text", "<p>{{.X}}</p><p>after</p>"},
    {"text in a loop", "<ul>{{range .Items}}<li{{if .Done}} class=\"done\"{{end}}>{{.T}}</li>{{end}}</ul>"},
    {"text through a call", "{{define \"t\"}}<b>{{.}}</b>{{end}}<p>{{template \"t\" .X}}</p><i>after</i>"},
    {"text through printf", "<p>{{printf \"%s-%s\" .X .X}}</p><p>after</p>"},
    {"text through html", "<p>{{.X | html}}</p><p>after</p>"},
    {"textarea", "<textarea>{{.X}}</textarea><p>after</p>"},
    {"title", "<head><title>{{.X}}</title></head><p>after</p>"},
    {"html comment", "<p>a<!-- {{.X}} -->b</p><p>after</p>", true, true},
    // Attributes
    {"attr name", "<input {{.X}}><p>after</p>", false},
    {"attr name with value", "<input {{.X}}=1 id=a><p>after</p>", false},
    {"attr name after another", "<input checked {{.X}}><p>after</p>", false},
    {"double-quoted attr", "<p title=\"{{.X}}\" id=a>x</p>"},
    {"single-quoted attr", "<p title='a {{.X}} b' id=a>x</p>"},
    {"unquoted attr", "<p title={{.X}} id=a>x</p>"},
    {"unquoted attr with text", "<p title=a{{.X}}b id=a>x</p>"},
    {"quoted attr through html", "<p title=\"{{.X | html}}\" id=a>x</p>"},
    {"attr through a call",
     "{{define \"v\"}}{{.X}}{{end}}<p title='{{template \"v\" .}}' class={{template \"v\" .}}>x</p>"},
    {"attr in a loop", "{{range .Items}}<p title=\"{{.T}}\">x</p>{{end}}"},
    // URLs
    {"url", "<a href='{{.X}}' id=a>x</a>"},
    {"unquoted url", "<a href={{.X}} id=a>x</a>"},
    {"url path", "<a href=\"/p/{{.X}}\">x</a><img src='/i/{{.X}}.png'>"},
    {"url query", "<a href='/find?q={{.X}}&amp;r={{.X}}'>x</a>"},
    {"url fragment", "<a href=\"#{{.X}}\">x</a>"},
    {"url query through urlquery", "<a href='/find?q={{.X | urlquery}}'>x</a>"},
    {"url scheme then query", "<a href=\"{{.X}}?q={{.X}}\">x</a><form action={{.X}}></form>"},
    {"url attribute by name",
     "<a data-href=\"{{.X}}\" xlink:href='{{.X}}'>x</a><button formaction={{.X}}>b</button>"},
    {"media urls",
     "<video poster={{.X}}></video><object data=\"{{.X}}\"></object><svg><a xlink:href='{{.X}}'>x</a></svg>"},
    {"srcset", "<img srcset='{{.X}} 2x' id=a>"},
    {"srcset after a candidate", "<img srcset=\"a.png 1x, {{.X}}\">"},
    {"unquoted srcset", "<img srcset={{.X}} id=a>"},
    // Scripts
    {"script value", "<script>var v = {{.X}};</script><p>after</p>"},
    {"script value after division", "<script>var v = 1 / {{.X}} / 2;</script>"},
    {"script values in a call", "<script>f({{.X}}, {{.N}}, {{.Items}});</script>"},
    {"script record", "<script>var page = {{.}};</script>"},
    {"script in svg", "<svg><script>var v = {{.X}};</script></svg><p>after</p>"},
    {"module script", "<script type=\"module\">let v = {{.X}};</script>"},
    {"script through js", "<script>var v = {{js .X}};</script>"},
    {"script double string", "<script>var s = \"{{.X}}\";</script>"},
    {"script single string", "<script>var s = 'a{{.X}}b' + '{{.X}}';</script>"},
    {"script regexp", "<script>var r = /{{.X}}/g;</script>"},
    {"script regexp after division", "<script>var r = 2 / 1 + /a{{.X}}/.source;</script>"},
    {"script line comment", "<script>var a; // {{.X}}\nvar b;</script>", true, true},
    {"script block comment", "<script>var a; /* {{.X}} */ var b;</script>", true, true},
    {"script html comment", "<script>var a;\n<!-- {{.X}}\nvar b;</script>", true, true},
    {"script in a loop", "<script>var a = [{{range .Items}}{{.T}}, {{end}}];</script>"},
    {"handler value", "<a onclick='f({{.X}})'>x</a>"},
    {"unquoted handler value", "<a onclick=f({{.X}}) id=a>x</a>"},
    {"handler string", "<a onclick='f(&#34;{{.X}}&#34;)'>x</a>"},
    {"handler single string", "<a onmouseover=\"f('{{.X}}')\">x</a>"},
    {"handler regexp", "<a onclick='/{{.X}}/.test(1)'>x</a>"},
    {"handler comment", "<a onclick=\"f(); /* {{.X}} */\">x</a>", true, true},
    // Styles
    {"style value", "<style>p { color: {{.X}} } b { color: red }</style>"},
    {"style attr value", "<p style='color: {{.X}}; top: 0'>x</p>"},
    {"unquoted style attr value", "<p style=color:{{.X}} id=a>x</p>"},
    {"style double string", "<style>p::after { content: \"{{.X}}\" }</style>"},
    {"style single string", "<style>p::after { content: 'a {{.X}}' }</style>"},
    {"style attr string", "<p style=\"font-family: '{{.X}}'\">x</p>"},
    {"style url", "<style>p { background: url('{{.X}}') }</style>"},
    {"style double url", "<style>p { background: url(\"/i/{{.X}}\") }</style>"},
    {"style unquoted url", "<style>p { background: url({{.X}}) }</style>"},
    {"style url query", "<style>p { background: url(\"/a?b={{.X}}\") }</style>"},
    {"style attr url", "<p style=\"background: url('{{.X}}')\">x</p>"},
    {"style block comment", "<style>p { /* {{.X}} */ color: red }</style>", true, true},
    {"style line comment", "<style>p { color: red }\n// {{.X}}\nb { color: blue }</style>", true, true},
};

/// Renders `layout` once per value through one renderer (the analysis runs on the first render).
std::vector<std::string> renderEach(const Layout& layout, std::span<const std::string_view> values) {
    // Pages come back in the order of `values`. A failure leaves the result short, which the
    // caller detects by its size.
    std::vector<std::string> pages;
    std::unique_ptr<tmpl::Set> set;
    tmpl::Status parsed = tmpl::Set::parse("layout.html", std::string(layout.text), set);
    // The fatal ASSERT macros return without a value and so can't be used in a function that
    // returns one; hence an EXPECT followed by an explicit return.
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    if (!parsed.ok()) return pages;
    // Made once, outside the loop, so every value goes through the same analysed template. `set`
    // is declared earlier and is therefore destroyed after the renderer that was built on it.
    escape::Renderer renderer(*set, "layout.html");
    for (std::string_view value : values) {
        // The value passed to the render is made from this object's address, so it has to stay
        // alive until the render returns.
        Hostile data = record(value);
        Recorder out;
        // A fresh arena for each value: its memory is released at the end of the iteration, after
        // the text has been copied out of the recorder.
        std::pmr::monotonic_buffer_resource arena;
        tmpl::Status st = renderer.render(out, Value::record(&kHostileType, &data), &arena);
        if (!st.ok()) {
            ADD_FAILURE() << st.message();
            // If the third value fails, for example, the two pages before it are returned and the
            // caller's size check stops the test.
            return pages;
        }
        pages.push_back(out.text());
    }
    return pages;
}

TEST(RenderedStructure, HostileValuesKeepThePageStructure) {
    // Skips before anything is rendered, so without the parsers the checks on changed pages below
    // don't run either.
    if (std::string why = structure_check::parsersMissing(); !why.empty()) GTEST_SKIP() << why;
    // The harmless value must stay first: `pages[0]` is the baseline for everything below.
    std::vector<std::string_view> values = {structure_check::kHarmless};
    // Only views are stored, so the bytes behind them must last until the end of the test.
    for (std::string_view v : structure_check::hostileValues()) values.push_back(v);

    std::vector<structure_check::Case> cases;
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.text);
        std::vector<std::string> pages = renderEach(layout, values);
        // Fatal, because the code below reads `pages[0]` and matches `pages[i]` with `values[i]`.
        // It ends the whole test, so no later layout is rendered and the structure check isn't
        // reached.
        ASSERT_EQ(pages.size(), values.size());
        // A value in a comment never shows; elsewhere some hostile value must change the page, or
        // the layout did not print it at all and checks nothing.
        size_t changed = 0;
        // Each comparison adds 0 or 1. The baseline compared with itself adds 0, so with one
        // harmless and three hostile values the count runs from 0 to 3.
        for (const std::string& page : pages) changed += page != pages[0];
        if (layout.erased) {
            // Stricter than equal structure: every hostile page must match the baseline byte for
            // byte.
            EXPECT_EQ(changed, 0u);
        } else {
            EXPECT_GT(changed, 0u);
        }
        // Starts at 1 because page 0 is the baseline, giving one case per hostile value for each
        // layout.
        for (size_t i = 1; i < pages.size(); ++i) {
            // The rendered page comes before the baseline it is held against. The last flag is
            // false for just the three "attr name" layouts, where the value itself becomes an
            // attribute name.
            cases.push_back({std::string(layout.name) + " <- " + std::string(values[i]), pages[i], pages[0],
                             layout.attrNames});
        }
    }
    // One call for the cases of all layouts. The loop's SCOPED_TRACE has ended by now, so the
    // "layout <- value" label is what ties a case to its source.
    structure_check::expectSameStructure(cases, "render_structure_cases.jsonl");
}

}  // namespace
