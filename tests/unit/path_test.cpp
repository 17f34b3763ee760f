// Path cleaning and the redirect texts built from a cleaned path.

#include "server/path.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

// The buffer is two bytes longer than the input because cleaning can lengthen a path: "a/" is two
// bytes and becomes the three of "/a/". cleanPath returns the length it wrote, and the resize cuts
// the string to that.
std::string clean(std::string_view p) {
    std::string out(p.size() + 2, '\0');
    out.resize(cleanPath(p, out.data()));
    return out;
}

// A trailing slash survives cleaning, but a trailing dot segment leaves none: "/a/" stays, while
// "/a/." gives "/a". Dot-dot stops at the root.
TEST(PathCleaning, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"a/", "/a/"},
        {"//a", "/a"},
        {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/..", "/"},
        {"/../x", "/x"},
        {"/../../a/b/../c/", "/a/c/"},
        {"/a/", "/a/"},
        {"/a/b/", "/a/b/"},
        {"/a/.", "/a"},
        {"/a/..", "/"},
        {"/a/../", "/"},
        {"/.../a", "/.../a"},
        {"/..a/b", "/..a/b"},
        {"/a/b/c/../../d", "/a/d"},
        {"///", "/"},
        {"/./", "/"},
        {"*", "/*"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, clean(c.in)) << "path " << c.in;
}

TEST(PathCleaning, LocationEscapesBytesOutsideThePathSet) {
    std::string out;
    // The percent sign is escaped too, so a path that already holds escapes would be encoded a
    // second time.
    appendEscapedPath("/a b/%/\xc3\xa9/-_.~$&+,/:;=@?#\"", out);
    EXPECT_EQ("/a%20b/%25/%C3%A9/-_.~$&+,/:;=@%3F%23%22", out);
}

TEST(PathCleaning, HtmlEscape) {
    std::string out;
    appendHtmlEscaped("/a?x=1&y=<'\">", out);
    EXPECT_EQ("/a?x=1&amp;y=&lt;&#39;&#34;&gt;", out);
}

}  // namespace
}  // namespace server
