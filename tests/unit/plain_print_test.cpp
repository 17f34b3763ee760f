// The print ops' short ways: a short text that no step of the print would rewrite, and an integer
// or a boolean whose printed form its steps keep, are written as they are, straight into the
// lent room with the text before them. Every value kind, in every place the escaping puts values,
// through every operand form, at the lengths where the inline check changes its reads (1 to 3,
// 4 to 8, 9 to 16, then the long way), clean and dirty at either end. Each render agrees with the
// reference evaluator write for write without a room, and byte for byte into rooms of many sizes,
// never writing outside the room it was lent.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape/render.h"
#include "template/escape/steps.h"
#include "template/set.h"
#include "tests/reference/reference_eval.h"
#include "tests/unit/recording_output.h"

namespace tmpl {
namespace {

using test_support::Page;
using test_support::Recorder;
using test_support::RoomRecorder;

/// Room sizes: ones that cut a value, its prefix or both; and the server's body buffer.
constexpr std::array<size_t, 12> kRooms = {1, 2, 3, 5, 8, 13, 16, 17, 24, 33, 64, 2048};

/// The data a case renders with: the page title and every item's title are `text`, every item's
/// done flag is `done`.
struct Data {
    std::string_view text;
    bool done = false;
};

/// Renders `layout` through the escaping analysis with the compiled evaluator, without a room
/// and into every room of kRooms, and with the reference evaluator; expects them all to agree.
/// Returns the page.
std::string renderEverywhere(const std::string& layout, Data d) {
    SCOPED_TRACE(layout);
    Page page;
    page.record.PageTitle = d.text;
    for (app::Todo& item : page.items) item = app::Todo{d.text, d.done};
    std::unique_ptr<Set> set;
    const Status parsed = Set::parse("layout.html", layout, set);
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    if (!parsed.ok()) return {};
    escape::Renderer renderer(*set, "layout.html");
    std::pmr::monotonic_buffer_resource arena;
    Recorder plain;
    const Status st = renderer.render(plain, page.value(), &arena);
    EXPECT_TRUE(renderer.failure().ok()) << renderer.failure().message();
    Recorder reference;  // on the layout as the analysis rewrote it
    const Status ref = reference::execute(*set, *set->find("layout.html"), reference, page.value(), &arena);
    EXPECT_EQ(st.message(), ref.message());
    EXPECT_EQ(plain.writes, reference.writes);
    for (size_t room : kRooms) {
        SCOPED_TRACE(room);
        RoomRecorder out(room);
        const Status inRoom = renderer.render(out, page.value(), &arena);
        EXPECT_EQ(inRoom.message(), ref.message());
        EXPECT_EQ(out.finish(), reference.text());
        EXPECT_TRUE(out.guardsIntact());
    }
    return reference.text();
}

/// The places the escaping puts a value in, with the value's action as "@": each step with its
/// own stops, steps before the last (URLs in attributes), and prefixes of 0, 16 and more bytes.
constexpr std::array<std::string_view, 12> kPlaces = {
    "@",
    "<p>@</p>",
    "<p class=\"abcd\">@</p>",  // a prefix of 16 bytes
    "<p class=\"a-longer-class-name\">@</p>",
    "<p title=\"@\">",
    "<p title=@>",
    "<title>@</title>",
    "<a href=\"/x/@\">",
    "<a href=\"/x?q=@&amp;r=@\">",
    "<script>var s = \"@\";</script>",
    "<script>var r = /@/;</script>",
    "<style>p { content: \"@\" }</style>",
};

/// `place` with its "@" replaced by {{action}}.
std::string in(std::string_view place, std::string_view action) {
    std::string out;
    for (char c : place) {
        if (c == '@') {
            out += "{{";
            out += action;
            out += "}}";
        } else {
            out += c;
        }
    }
    return out;
}

// Integers, printed from a constant, a variable and dot: one and two digits (the table), the
// edges of those, negative ones, and the widest of all.
TEST(PlainPrint, IntegersInEveryPlace) {
    constexpr std::array<std::string_view, 13> kInts = {
        "0", "7", "9", "10", "42", "99", "100", "-1", "-7", "-10", "-100", "1234567", "9223372036854775807",
    };
    for (std::string_view place : kPlaces) {
        for (std::string_view i : kInts) {
            renderEverywhere(in(place, i), {});
            renderEverywhere("{{$v := " + std::string(i) + "}}" + in(place, "$v"), {});
            renderEverywhere(
                "{{define \"t\"}}" + in(place, ".") + "{{end}}{{template \"t\" " + std::string(i) + "}}", {});
        }
        // The smallest integer, whose printed form is the longest.
        renderEverywhere("{{$v := -9223372036854775808}}" + in(place, "$v"), {});
    }
    // Exact bytes where a step rewrites the sign, and where none does.
    EXPECT_EQ(renderEverywhere("<script>var r = /{{-7}}/;</script>", {}), "<script>var r = /\\-7/;</script>");
    EXPECT_EQ(renderEverywhere("{{$v := -9223372036854775808}}<p title={{$v}}>{{$v}}</p>", {}),
              "<p title=-9223372036854775808>-9223372036854775808</p>");
    EXPECT_EQ(renderEverywhere("{{range $i, $e := .Todos}}<td id=\"r-{{$i}}\">{{$i}}</td>{{end}}", {}),
              "<td id=\"r-0\">0</td><td id=\"r-1\">1</td><td id=\"r-2\">2</td>");
}

// Booleans, from a constant, a variable, dot, and a stored field of dot and of a variable.
TEST(PlainPrint, BooleansInEveryPlace) {
    for (std::string_view place : kPlaces) {
        for (bool b : {false, true}) {
            const std::string lit = b ? "true" : "false";
            renderEverywhere(in(place, lit), {"x", b});
            renderEverywhere("{{$v := " + lit + "}}" + in(place, "$v"), {"x", b});
            renderEverywhere("{{define \"t\"}}" + in(place, ".") + "{{end}}{{template \"t\" " + lit + "}}",
                             {"x", b});
            renderEverywhere("{{with index .Todos 0}}" + in(place, ".Done") + "{{end}}", {"x", b});
            renderEverywhere("{{with $e := index .Todos 0}}" + in(place, "$e.Done") + "{{end}}", {"x", b});
        }
    }
    EXPECT_EQ(renderEverywhere("{{range .Todos}}<p title={{.Done}}>{{.Done}}</p>{{end}}", {"x", true}),
              "<p title=true>true</p><p title=true>true</p><p title=true>true</p>");
}

// Texts from the data, through every operand form, at the lengths where the inline check reads
// differently, clean, and dirty at the first, a middle or the last byte (for HTML; a space is
// dirty only in URLs and unquoted attributes), and the empty text, which some steps replace.
TEST(PlainPrint, TextsInEveryPlace) {
    const std::vector<std::string> texts = {
        "",
        "a",
        "ab",
        "abc",
        "abcd",
        "Task 12",
        "Task-12",
        "Task 123",
        "Task 1234",
        "Task 1234567890",
        "Task 12345678901",
        "Task 123456789012",
        "<bc",
        "ab<",
        "<ask 12",
        "Task 1<",
        "Tas&k 12",
        "<ask 1234567890",
        "Task 123456789\"",
        "Task 1234567890'",
        "Task 12345678901+",
        "Task 1234\x80\xff",
        "caf\xc3\xa9 cr\xc3\xa8me",
        std::string("a\0b", 3),
    };
    const std::array<std::string_view, 5> forms = {".PageTitle", "$v", ".", "$e.Title", "(.PageTitle)"};
    for (std::string_view place : kPlaces) {
        for (const std::string& t : texts) {
            SCOPED_TRACE(t);
            for (std::string_view form : forms) {
                std::string layout;
                if (form == "$v") {
                    layout = "{{$v := .PageTitle}}" + in(place, form);
                } else if (form == ".") {
                    layout = "{{define \"t\"}}" + in(place, form) + "{{end}}{{template \"t\" .PageTitle}}";
                } else if (form == "$e.Title") {
                    layout = "{{with $e := index .Todos 0}}" + in(place, form) + "{{end}}";
                } else {
                    layout = in(place, form);
                }
                renderEverywhere(layout, {t});
            }
        }
    }
    EXPECT_EQ(renderEverywhere("<p title={{.PageTitle}}>{{.PageTitle}}</p>", {""}), "<p title=ZunsafeZ></p>");
    EXPECT_EQ(renderEverywhere("<p title=\"{{.PageTitle}}\">", {"Task 12345678901"}),
              "<p title=\"Task 12345678901\">");
    EXPECT_EQ(renderEverywhere("<p title=\"{{.PageTitle}}\">", {"Task 1234567890<"}),
              "<p title=\"Task 1234567890&lt;\">");
    EXPECT_EQ(renderEverywhere("<a href=\"/x/{{.PageTitle}}\">{{.PageTitle}}</a>", {"Task 12"}),
              "<a href=\"/x/Task%2012\">Task 12</a>");
}

// The promise each step with stops makes, on which the short ways rest: a text that is not empty
// and holds none of its stop bytes comes back as it is, the same view. Checked on every byte the
// step does not stop at, alone and all together.
TEST(PlainPrint, StepsKeepTextsWithoutTheirStops) {
    std::pmr::monotonic_buffer_resource arena;
    size_t withStops = 0;
    for (int s = 0; s < escape::kStepCount; ++s) {
        const Function& f = escape::stepFunction(static_cast<escape::Step>(s));
        if (f.stops == nullptr) continue;
        ++withStops;
        SCOPED_TRACE(f.name);
        ASSERT_NE(f.onText, nullptr);
        std::string kept;
        for (int b = 0; b < 256; ++b) {
            if ((*f.stops)[b] != 0) continue;
            kept += static_cast<char>(b);
            const std::string one(1, static_cast<char>(b));
            const std::string_view mapped = f.onText(&arena, one);
            EXPECT_EQ(mapped.data(), one.data()) << b;
        }
        ASSERT_FALSE(kept.empty());
        const std::string_view mapped = f.onText(&arena, kept);
        EXPECT_EQ(mapped.data(), kept.data());
        EXPECT_EQ(mapped.size(), kept.size());
    }
    EXPECT_EQ(withStops, 9u);  // the HTML text, rcdata and attribute steps, URLs, scripts, styles
}

}  // namespace
}  // namespace tmpl
