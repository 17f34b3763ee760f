// Hostile values through the escaping steps of every context, checked by real parsers: the page,
// its scripts and its styles must have the same structure as with a harmless value, and no URL may
// carry a script scheme. The parsing is done by tests/security/structure.mjs under node.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape/steps.h"

namespace escape {
namespace {

using enum Step;

struct Site {
    std::string_view name;
    std::string_view prefix, suffix;
    std::vector<Step> steps;  ///< as the analysis chooses them for the context
    bool attrNames = true;    ///< whether attribute names are part of the structure
};

const std::vector<Site>& sites() {
    static const std::vector<Site> s = {
        {"text", "<p>", "</p><p>after</p>", {HtmlText}},
        {"textarea", "<textarea>", "</textarea><p>after</p>", {Rcdata}},
        {"title", "<title>", "</title><p>after</p>", {Rcdata}},
        {"single-quoted attr", "<p title='", "'>x</p>", {QuotedAttr}},
        {"double-quoted attr", "<p title=\"", "\">x</p>", {QuotedAttr}},
        {"unquoted attr", "<p title=", ">x</p>", {UnquotedAttr}},
        {"attr name", "<input ", ">", {AttrName}, false},
        {"attr name with value", "<input ", "=1 id=a>", {AttrName}, false},
        {"html comment", "<p><!-- ", " --></p>", {CommentEraser}},
        {"url", "<a href='", "'>x</a>", {UrlFilter, UrlNormalizer, QuotedAttr}},
        {"unquoted url", "<a href=", ">x</a>", {UrlFilter, UrlNormalizer, UnquotedAttr}},
        {"url path", "<a href=\"/p/", "\">x</a>", {UrlNormalizer, QuotedAttr}},
        {"url query", "<a href='/find?q=", "'>x</a>", {UrlEscaper, QuotedAttr}},
        {"srcset", "<img srcset='", " 2x'>", {SrcsetFilter, QuotedAttr}},
        {"script value", "<script>var v = ", ";</script>", {ScriptValue}},
        {"script value after division", "<script>var v = 1 / ", " / 2;</script>", {ScriptValue}},
        {"handler value", "<a onclick='f(", ")'>x</a>", {ScriptValue, QuotedAttr}},
        {"unquoted handler value", "<a onclick=f(", ")>x</a>", {ScriptValue, UnquotedAttr}},
        {"script double string", "<script>var s = \"", "\";</script>", {ScriptString}},
        {"script single string", "<script>var s = 'a", "b';</script>", {ScriptString}},
        {"handler string", "<a onclick='f(&#34;", "&#34;)'>x</a>", {ScriptString}},
        {"script regexp", "<script>var r = /", "/g;</script>", {ScriptRegexp}},
        {"script line comment", "<script>var a; // ", "\nvar b;</script>", {CommentEraser}},
        {"script block comment", "<script>var a; /* ", " */ var b;</script>", {CommentEraser}},
        {"style value", "<style>p { color: ", " }</style>", {StyleValue}},
        {"style attr value", "<p style='color: ", "'>x</p>", {StyleValue, QuotedAttr}},
        {"style string", "<style>p::after { content: '", "' }</style>", {UrlFilter, StyleEscaper}},
        {"style attr string", "<p style=\"content: '", "'\">x</p>", {UrlFilter, StyleEscaper}},
        {"style url", "<style>p { background: url('", "') }</style>", {UrlFilter, UrlNormalizer}},
        {"style unquoted url", "<style>p { background: url(", ") }</style>", {UrlFilter, UrlNormalizer}},
        {"style url query", "<style>p { background: url(\"/a?b=", "\") }</style>", {UrlEscaper}},
        {"style comment", "<style>p { /* ", " */ color: red }</style>", {CommentEraser}},
    };
    return s;
}

const std::string_view kHostile[] = {
    "\"",
    "'",
    "`",
    "\\",
    "\\\\'",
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
    "data:text/html,x",
    "expression(alert(1))",
    "e\\78 pression(x)",
    "\xff\xfe",
    "\xc3",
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
    "a b",
    "a.png 1x, javascript:x 2x",
    "\\3c/style\\3e",
    "') } p { x: url('",
    "\"); alert(1); (\"",
    "'+alert(1)+'",
    "]/;alert(1);/[",
    "?a=b#c",
    std::string_view("\0", 1),
};

std::string applySteps(const std::vector<Step>& steps, std::string_view value,
                       std::pmr::memory_resource* arena) {
    tmpl::CallContext ctx{arena};
    tmpl::Value v = tmpl::Value::text(value);
    for (Step s : steps) {
        tmpl::Value out;
        EXPECT_TRUE(stepFunction(s).call(ctx, {&v, 1}, out).ok());
        v = out;
    }
    return std::string(v.asText());
}

void appendJsonString(std::string& out, std::string_view s) {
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

std::string run(const std::string& command, int& status) {
    std::string output;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return output;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    status = pclose(p);
    return output;
}

TEST(EscapedStructure, HostileValuesKeepThePageStructure) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(__FILE__).parent_path().parent_path() / "security";
    int status = 0;
    run("node --version", status);
    if (status != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(dir / "node_modules" / "parse5")) {
        std::string out = run("npm ci --prefix '" + dir.string() + "' --no-audit --no-fund --silent", status);
        if (status != 0) GTEST_SKIP() << "the parsers could not be installed: " << out;
    }

    std::pmr::monotonic_buffer_resource arena;
    std::string lines;
    for (const Site& site : sites()) {
        std::string reference =
            std::string(site.prefix) + applySteps(site.steps, "x", &arena) + std::string(site.suffix);
        for (std::string_view value : kHostile) {
            std::string page =
                std::string(site.prefix) + applySteps(site.steps, value, &arena) + std::string(site.suffix);
            lines += "{\"name\":";
            appendJsonString(lines, std::string(site.name) + " <- " + std::string(value));
            lines += ",\"page\":";
            appendJsonString(lines, page);
            lines += ",\"reference\":";
            appendJsonString(lines, reference);
            lines += site.attrNames ? "}\n" : ",\"options\":{\"attrNames\":false}}\n";
        }
    }
    const fs::path cases = fs::path(testing::TempDir()) / "escape_structure_cases.jsonl";
    std::ofstream(cases, std::ios::binary) << lines;

    std::string out = run("node '" + (dir / "structure.mjs").string() + "' '" + cases.string() + "'", status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("structure check: "), std::string::npos) << out;
}

}  // namespace
}  // namespace escape
