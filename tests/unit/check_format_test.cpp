/*
 * Pins how a check report reaches its readers: where a byte offset falls in the text, how findings
 * are printed, and which exit status they give. The formatting tests fill a Report by hand,
 * through failure() or directly, and compare the returned text, so a changed separator or caret
 * fails here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/check.h"
#include "app/check_places.h"

namespace check {
namespace {

// Places count characters: a UTF-8 sequence is one, a byte that starts none is one of its own.
TEST(CheckPlaces, ColumnsCountCharacters) {
    struct Case {
        std::string_view text;
        size_t pos, bytes;
        Place want;
    };
    const Case cases[] = {
        {"abc", 1, 1, {1, 2, 3}},
        {"\xC3\xA9x", 2, 1, {1, 2, 3}},                      // after an accented letter
        {"a\n\xE2\x82\xAC\xE2\x82\xAC{{", 8, 2, {2, 3, 5}},  // two euro signs, then "{{"
        {"\xFF\xFEz", 2, 1, {1, 3, 4}},                      // two bytes that are not UTF-8
        {"\xE2\x82", 1, 1, {1, 2, 3}},                       // a sequence cut short: two characters
        {"ab\n", 3, 1, {2, 1, 2}},                           // the empty line after the last line feed
        {"tab\tx", 4, 1, {1, 5, 6}},                         // a tab is one column
    };
    for (const Case& c : cases) {
        Lines lines(c.text);
        Place got = lines.span(c.pos, c.bytes);
        EXPECT_EQ(got.line, c.want.line) << c.text;
        EXPECT_EQ(got.column, c.want.column) << c.text;
        EXPECT_EQ(got.endColumn, c.want.endColumn) << c.text;
        // The round trip must hold even after bytes that are not UTF-8.
        EXPECT_EQ(lines.offsetOf(got.line, got.column), c.pos) << c.text;
    }
}

TEST(CheckPlaces, AnActionRunsToItsClosingBraces) {
    Lines lines("<p>{{.A | html}}</p>\n{{if\n.B}}");
    Place p = lines.action(5);  // the pipeline of the first action
    EXPECT_EQ(p.column, 6);
    EXPECT_EQ(p.endColumn, 17);
    Place open = lines.action(21);  // an action that goes on past its line: the rest of the line
    EXPECT_EQ(open.line, 2);
    EXPECT_EQ(open.endColumn, 5);
}

Report failure(std::string message, Place place, std::vector<Related> related = {}) {
    Report r;
    Diagnostic& d = r.diagnostics.emplace_back();
    d.code = "eval-failure";
    d.file = "dir/page.html";
    d.place = place;
    d.message = std::move(message);
    d.hints = {"look here"};
    d.related = std::move(related);
    d.consequence = "cut short";
    return r;
}

TEST(CheckHuman, FramesTheLineWithCaretsUnderThePlace) {
    const std::string source = "one\n\t\xC3\xA9{{.X}}\x01z\n";
    Report r =
        failure("template: page.html:2:6: bad", {2, 5, 7}, {{"dir/page.html", {1, 1, 4}, "called here"}});
    EXPECT_EQ(formatHuman(r, source, false),
              "template: page.html:2:6: bad\n"
              " --> dir/page.html:2:5\n"
              "  |\n"
              "2 | \t\xC3\xA9{{.X}}\\x01z\n"
              "  | \t   ^^\n"
              "note: called here\n"
              " --> dir/page.html:1:1\n"
              "  |\n"
              "1 | one\n"
              "  | ^^^\n"
              "(cut short)\n"
              "hint: look here\n");
}

TEST(CheckHuman, ALongLineIsShownAroundThePlace) {
    const std::string source = std::string(300, 'a') + "{{.X}}" + std::string(300, 'b');
    Report r = failure("m", {1, 301, 307});
    std::string out = formatHuman(r, source, false);
    // Sixty characters are kept on each side of the place. The caret line needs three more spaces,
    // for the dots that replace the cut start.
    std::string shown = "1 | ..." + std::string(60, 'a') + "{{.X}}" + std::string(60, 'b') + "...\n";
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    EXPECT_NE(out.find("  |    " + std::string(60, ' ') + "^^^^^^\n"), std::string::npos) << out;
}

TEST(CheckHuman, ColourOnlyWhenAsked) {
    Report r = failure("m", {1, 1, 2});
    EXPECT_EQ(formatHuman(r, "x", false).find('\x1b'), std::string::npos);
    std::string coloured = formatHuman(r, "x", true);
    EXPECT_NE(coloured.find("\x1b[1;31m^\x1b[0m"), std::string::npos) << coloured;
}

TEST(CheckHuman, AWarningIsOneLineWithItsCode) {
    Report r;
    Diagnostic& d = r.diagnostics.emplace_back();
    d.severity = Severity::Warning;
    d.code = "script-url";
    d.file = "l.html";
    d.place = {3, 4, 5};
    // Split in two because a hex escape takes every hex digit that follows: unsplit, the b would
    // join it.
    d.message =
        "a\x1b"
        "b";
    Diagnostic& page = r.diagnostics.emplace_back(d);
    // The human format drops file and position for such a finding; the gcc format still prints
    // them.
    page.located = false;
    page.code = "not-html";
    EXPECT_EQ(formatHuman(r, "", false),
              "warning: l.html:3:4: a\\x1bb [script-url]\n"
              "warning: a\\x1bb [not-html]\n");
    EXPECT_EQ(formatGcc(r),
              "l.html:3:4: warning: a\\x1bb [script-url]\nl.html:3:4: warning: a\\x1bb [not-html]\n");
}

TEST(CheckReport, ExitStatus) {
    struct Case {
        bool whole;
        std::vector<std::pair<Severity, bool>> diagnostics;  // severity, denied
        int plain, strict;
    };
    // A lone warning fails the run only when denied or under strict; a render that is not whole
    // fails it even with no diagnostics.
    const Case cases[] = {
        {true, {}, 0, 0},
        {true, {{Severity::Warning, false}}, 0, 1},
        {true, {{Severity::Warning, true}}, 1, 1},
        {false, {{Severity::Error, false}}, 1, 1},
        {false, {}, 1, 1},
    };
    for (const Case& c : cases) {
        Report r;
        r.rendersWhole = c.whole;
        for (auto [severity, denied] : c.diagnostics) {
            Diagnostic& d = r.diagnostics.emplace_back();
            d.severity = severity;
            d.denied = denied;
        }
        EXPECT_EQ(r.exitStatus(false), c.plain);
        EXPECT_EQ(r.exitStatus(true), c.strict);
    }
}

TEST(CheckJson, StringsAreValidJson) {
    // Valid UTF-8 passes unchanged, while the stray last byte becomes U+FFFD, three bytes in
    // UTF-8.
    EXPECT_EQ(jsonString("a\"b\\c\n\t\x01\xC3\xA9\xFF"), "\"a\\\"b\\\\c\\n\\t\\u0001\xC3\xA9\xEF\xBF\xBD\"");
}

TEST(CheckCodes, EveryCodeIsKnown) {
    for (const CodeInfo& c : kCodes) {
        // ASSERT leaves the test here, before the next line would dereference null.
        ASSERT_NE(findCode(c.code), nullptr);
        EXPECT_EQ(findCode(c.code)->code, c.code);
    }
    EXPECT_EQ(findCode("nosuch"), nullptr);
}

}  // namespace
}  // namespace check
