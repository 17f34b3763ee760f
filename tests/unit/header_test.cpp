// The handler header's fields: set replaces, del removes, and the fixed capacity is an assertion
// in debug builds and a refused set in release, never a field dropped in silence.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "server/head_plan.h"
#include "tests/support/recording_transport.h"

namespace server {
namespace {

std::vector<std::string> fieldsOf(const Header& h) {
    std::vector<std::string> out;
    for (const Header::Entry& e : h) out.push_back(std::string(e.name) + ": " + std::string(e.value));
    return out;
}

// kMax distinct names "X-0", "X-1", ...; they must outlive the header that views them.
std::vector<std::string> names() {
    std::vector<std::string> n;
    n.reserve(Header::kMax);
    for (int i = 0; i < Header::kMax; ++i) n.push_back("X-" + std::to_string(i));
    return n;
}

TEST(Header, SetReplacesDelRemoves) {
    Header h;
    EXPECT_TRUE(h.set("Content-Type", "text/plain"));
    EXPECT_TRUE(h.set("Location", "/a"));
    EXPECT_TRUE(h.set("Content-Type", "text/html"));
    EXPECT_EQ((std::vector<std::string>{"Location: /a", "Content-Type: text/html"}), fieldsOf(h));
    EXPECT_EQ("text/html", h.get("Content-Type"));
    h.del("Location");
    EXPECT_FALSE(h.has("Location"));
    EXPECT_EQ("", h.get("Location"));
    EXPECT_EQ((std::vector<std::string>{"Content-Type: text/html"}), fieldsOf(h));
    h.clear();
    EXPECT_TRUE(fieldsOf(h).empty());
}

TEST(Header, AFullHeaderStillReplacesAndTakesAFieldOnceOneIsDeleted) {
    const std::vector<std::string> n = names();
    Header h;
    for (const std::string& name : n) ASSERT_TRUE(h.set(name, "v"));
    EXPECT_TRUE(h.set(n[3], "w"));
    EXPECT_EQ("w", h.get(n[3]));
    EXPECT_EQ(static_cast<ptrdiff_t>(Header::kMax), h.end() - h.begin());
    h.del(n[0]);
    EXPECT_TRUE(h.set("Extra", "e"));
    EXPECT_EQ("e", h.get("Extra"));
    EXPECT_EQ(static_cast<ptrdiff_t>(Header::kMax), h.end() - h.begin());
}

TEST(Header, ANewNamePastTheCapacityIsRefused) {
    const std::vector<std::string> n = names();
    Header h;
    for (const std::string& name : n) ASSERT_TRUE(h.set(name, "v"));
    const std::vector<std::string> before = fieldsOf(h);
    bool ok = true;
    EXPECT_DEBUG_DEATH(ok = h.set("One-Too-Many", "v"), "more fields than the header holds");
    if (kAssertsOn) return;
    EXPECT_FALSE(ok);
    EXPECT_FALSE(h.has("One-Too-Many"));
    EXPECT_EQ(before, fieldsOf(h));
}

}  // namespace
}  // namespace server
