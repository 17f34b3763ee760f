#pragma once
// Shared by the structure tests: the hostile values, and the run of tests/security/structure.mjs
// under node over a list of pages, each with its reference page (the same page made with a
// harmless value). Header-only: every unit test is an executable of its own.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace structure_check {

/// The harmless value every reference page is made with.
inline constexpr std::string_view kHarmless = "x";

/// Values that try to leave the place they are inserted at: quotes, end tags, comment openers and
/// closers, escapes, line breaks, script schemes, style expressions, entities, invalid UTF-8.
inline std::span<const std::string_view> hostileValues() {
    static const std::string_view values[] = {
        "\"",
        "'",
        "`",
        "\\",
        "\\\\'",
        "&",
        "+",
        "a&b=c+d",
        "</script>",
        "</SCRIPT >",
        "<script>alert(1)</script>",
        "<!--",
        "-->",
        "*/",
        "/*",
        "//",
        "\n",
        "\r\n",
        "\xe2\x80\xa8",
        "\xe2\x80\xa9",
        "javascript:alert(1)",
        " JavaScript:x",
        "java\tscript:x",
        "data:text/html,x",
        "javascript&#58;alert(1)",
        "expression(alert(1))",
        "e\\78 pression(x)",
        "\xff\xfe",
        "\xc3",
        "\xed\xa0\x80",
        "</style>",
        "</textarea>",
        "</title>",
        "<b>x</b>",
        "a' onmouseover='x",
        "\" onclick=\"x",
        " x=y",
        "x>y",
        "${alert(1)}",
        "/",
        "url(javascript:x)",
        "};x{",
        "&lt;",
        "&#34;",
        "&quot;",
        "a b",
        "a.png 1x, javascript:x 2x",
        "\\3c/style\\3e",
        "') } p { x: url('",
        "\"); alert(1); (\"",
        "'+alert(1)+'",
        "]/;alert(1);/[",
        "?a=b#c",
        "",
        std::string_view("\0", 1),
    };
    return values;
}

/// One page to check against its reference.
struct Case {
    std::string name;
    std::string page;
    std::string reference;
    bool attrNames = true;  ///< whether attribute names are part of the structure
};

inline void appendJsonString(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char b : s) {
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
        } else if (b < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", b);
            out += buf;
        } else {
            out += static_cast<char>(b);
        }
    }
    out += '"';
}

/// Runs `command` through the shell; returns its output (stdout and stderr) and exit status.
inline std::string runCommand(const std::string& command, int& status) {
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return output;
    }
    char buf[4096];
    for (size_t n = 0; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    status = pclose(p);
    return output;
}

inline std::filesystem::path scriptDir() {
    return std::filesystem::path(__FILE__).parent_path();
}

/// Empty when node and the parsers are there (installing the parsers if needed); otherwise why
/// the check cannot run.
inline std::string parsersMissing() {
    namespace fs = std::filesystem;
    int status = 0;
    runCommand("node --version", status);
    if (status != 0) return "node is not installed";
    const fs::path dir = scriptDir();
    // Test programs run in parallel, and an install empties the folder before it fills it: every
    // one takes the lock, so one installs while the others wait and then find the parsers there.
    std::string out =
        runCommand("cd '" + dir.string() +
                       "' && flock .install.lock sh -c \"[ -e node_modules/parse5/package.json ] || "
                       "npm ci --no-audit --no-fund --silent\"",
                   status);
    if (status != 0) return "the parsers could not be installed: " + out;
    return {};
}

/// Writes the cases as JSON lines to `fileName` in the test's temporary directory, runs the
/// checker on them, and expects every page to keep its reference's structure.
inline void expectSameStructure(const std::vector<Case>& cases, const std::string& fileName) {
    namespace fs = std::filesystem;
    ASSERT_FALSE(cases.empty());
    std::string lines;
    for (const Case& c : cases) {
        lines += "{\"name\":";
        appendJsonString(lines, c.name);
        lines += ",\"page\":";
        appendJsonString(lines, c.page);
        lines += ",\"reference\":";
        appendJsonString(lines, c.reference);
        lines += c.attrNames ? "}\n" : ",\"options\":{\"attrNames\":false}}\n";
    }
    const fs::path file = fs::path(testing::TempDir()) / fileName;
    std::ofstream(file, std::ios::binary) << lines;

    int status = 0;
    std::string out =
        runCommand("node '" + (scriptDir() / "structure.mjs").string() + "' '" + file.string() + "'", status);
    EXPECT_EQ(status, 0) << out;
    const std::string summary = "structure check: " + std::to_string(cases.size()) + " cases";
    EXPECT_NE(out.find(summary), std::string::npos) << out;
}

}  // namespace structure_check
