// The cap on memory held by unfinished heads: past it the largest unfinished head is stopped and
// its reader interrupted; stopped heads no longer count against the cap; ended claims give their
// bytes back.

#include "server/head_memory.h"

#include <gtest/gtest.h>

namespace server {
namespace {

struct CountingTransport final : Transport {
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec*, int) override { return 0; }
    void shutdownWrite() override {}
    void sleepMs(int) override {}
    void interruptRead() override { ++interrupts; }
    int interrupts = 0;
};

TEST(HeadMemory, LargestUnfinishedHeadStopsPastTheCap) {
    HeadHold::setCapForTesting(100);
    CountingTransport ta, tb, tc;
    {
        HeadHold a(ta), b(tb), c(tc);
        a.update(60);
        b.update(30);
        EXPECT_FALSE(a.stopped() || b.stopped());
        EXPECT_EQ(90u, HeadHold::total());

        c.update(20);  // 110: the largest, not the newest, is stopped
        EXPECT_TRUE(a.stopped());
        EXPECT_EQ(1, ta.interrupts);
        EXPECT_FALSE(b.stopped() || c.stopped());

        c.update(50);  // 140, of which 60 are on their way out: within the cap
        EXPECT_FALSE(b.stopped() || c.stopped());

        b.update(60);  // 170 - 60 = 110: b is now the largest of the rest
        EXPECT_TRUE(b.stopped());
        EXPECT_FALSE(c.stopped());
        EXPECT_EQ(0, tc.interrupts);

        a.update(0);  // the stopped head gave its block back
        EXPECT_EQ(110u, HeadHold::total());
    }
    EXPECT_EQ(0u, HeadHold::total());

    // A single head above the cap stops itself.
    HeadHold d(ta);
    d.update(101);
    EXPECT_TRUE(d.stopped());
    d.update(0);
    HeadHold::setCapForTesting(0);
}

}  // namespace
}  // namespace server
