// The listen backlog rules and the system error texts.

#include "server/listener.h"

#include <gtest/gtest.h>

#include "server/errno_text.h"

namespace server {
namespace {

// Blanks before the number and anything behind its digits are skipped, so "123abc" gives 123. No
// number, or 0, gives the default of 128. 16777214 is still accepted, while 16777215 and above
// fall back to 128. Without a new kernel the value is capped instead: 70000 becomes 65535.
TEST(Backlog, FromTheFirstLine) {
    struct Case {
        const char* line;
        bool newKernel;
        int want;
    } cases[] = {
        {"4096", true, 4096},         {"  17\t", true, 17},
        {"123abc", true, 123},        {"", true, 128},
        {"abc", true, 128},           {"0", true, 128},
        {"16777214", true, 16777214}, {"16777215", true, 128},
        {"99999999", true, 128},      {"70000", true, 70000},
        {"70000", false, 65535},      {"65535", false, 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, backlogFromLine(c.line, c.newKernel)) << '"' << c.line << '"';
}

// A number without a text renders as "errno N", be it a gap such as 41 and 58 or outside the
// range, such as 0 and 133.
TEST(ErrnoText, TableAndNumbersWithoutText) {
    struct Case {
        int number;
        const char* want;
    } cases[] = {
        {1, "operation not permitted"},
        {2, "no such file or directory"},
        {5, "input/output error"},
        {12, "cannot allocate memory"},
        {13, "permission denied"},
        {21, "is a directory"},
        {23, "too many open files in system"},
        {24, "too many open files"},
        {40, "too many levels of symbolic links"},
        {41, "errno 41"},
        {58, "errno 58"},
        {121, "remote i/o error"},
        {132, "operation not possible due to rf-kill"},
        {133, "errno 133"},
        {0, "errno 0"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.want, errnoText(c.number)) << c.number;
    // Holds each text to lower case; the gaps pass too, since "errno" is lower case.
    for (int n = 1; n <= 132; ++n) {
        std::string t = errnoText(n);
        for (char ch : t) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << n << ": " << t;
    }
}

}  // namespace
}  // namespace server
