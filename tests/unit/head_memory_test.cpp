// The cap on memory held by unfinished heads: past it the largest unfinished head is stopped and
// its reader interrupted; stopped heads no longer count against the cap; ended claims give their
// bytes back.

#include "server/head_memory.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "server/connection.h"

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

void pageHandler(void*, Response& w, const Request&) {
    w.write("page");
}

// A connection served on its own thread over a socket pair; the test plays the peer.
struct Served {
    int sv[2];
    Router router;
    std::thread server;
    Served() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        router.handle("/", Handler{pageHandler, nullptr});
        server = std::thread([this] {
            FdTransport t(sv[0]);
            Connection c(t, router, sockaddr_storage{});
            c.serve();
            ::close(sv[0]);
        });
    }
    void send(const std::string& s) {
        ASSERT_EQ(static_cast<ssize_t>(s.size()), ::send(sv[1], s.data(), s.size(), 0));
    }
    // Everything until the server closes.
    std::string rest() {
        std::string out;
        char buf[4096];
        for (ssize_t n = 0; (n = ::read(sv[1], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        server.join();
        ::close(sv[1]);
        return out;
    }
};

std::string unfinishedHead(size_t bytes) {
    std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
    while (h.size() < bytes) h += "X: " + std::string(1000, 'v') + "\r\n";
    return h;
}

TEST(HeadMemory, StopsTheLargestReaderOnAnotherThread) {
    // Two connections on two threads, each blocked in a read of its unfinished head; the second
    // one's growth passes the cap, and the first one, the larger, is woken and refused.
    HeadHold::setCapForTesting(size_t{160} * 1024);
    Served large, small;
    large.send(unfinishedHead(size_t{100} * 1024));  // grows to a 128 KiB block
    while (HeadHold::total() < size_t{128} * 1024) std::this_thread::yield();
    small.send(unfinishedHead(size_t{40} * 1024));  // 64 KiB more: past the cap
    EXPECT_EQ(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large",
        large.rest());
    small.send("Connection: close\r\n\r\n");  // the other head, finished, is served
    std::string page = small.rest();
    EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\n")) << page;
    EXPECT_EQ("page", page.substr(page.size() - 4));
    EXPECT_EQ(0u, HeadHold::total());
    HeadHold::setCapForTesting(0);
}

}  // namespace
}  // namespace server
