// The write buffer against a recording transport: what it copies, what leaves in one gathered
// write, and the piece limit (an assertion in debug builds, a failed write in release, never a
// dropped piece); sendAll over a socket pair whose reader waits.

#include "server/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/recording_transport.h"

namespace server {
namespace {

// `count` pieces "p0", "p1", ... and their bytes in order.
std::vector<std::string> piecesOf(int count) {
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) texts.push_back(std::string(1, 'p').append(std::to_string(i)));
    return texts;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) {
    return {texts.begin(), texts.end()};
}

TEST(WriteBuffer, WritesWithinTheBufferAreCopiedAndLeaveOnFlush) {
    RecordingTransport t;
    WriteBuffer wb(t);
    const std::vector<std::string> texts = piecesOf(WriteBuffer::kMaxPieces);
    const std::vector<std::string_view> pieces = views(texts);
    ASSERT_TRUE(wb.write("head "));
    ASSERT_TRUE(wb.write(pieces.data(), static_cast<int>(pieces.size())));
    EXPECT_TRUE(t.pieces.empty());
    ASSERT_TRUE(wb.flush());
    ASSERT_EQ(1U, t.pieces.size());
    EXPECT_EQ(1, t.pieces[0]);
    EXPECT_FALSE(t.more[0]);
    EXPECT_EQ("head p0p1p2p3p4p5p6", t.bytes);
}

// A write or flush past the buffer gathers the buffered bytes and every non-empty piece, up to
// the limit, into one write: none is dropped.
TEST(WriteBuffer, GatheredWritesCarryEveryPiece) {
    const std::string big(WriteBuffer::kSize, 'x');
    struct Case {
        const char* note;
        bool viaFlush;
        int pieces;     // small pieces after one that overflows the buffer
        bool buffered;  // bytes wait in the buffer before the call
        int gathered;   // entries of the one write that leaves
    };
    const Case cases[] = {
        {"write: the buffer and a full set of pieces", false, WriteBuffer::kMaxPieces - 1, true, kMaxGather},
        {"write: an empty buffer takes no entry", false, WriteBuffer::kMaxPieces - 1, false, kMaxGather - 1},
        {"flush: the buffer and a full set of pieces", true, WriteBuffer::kMaxPieces - 1, true, kMaxGather},
        {"flush: one piece", true, 0, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        RecordingTransport t;
        WriteBuffer wb(t);
        if (c.buffered) {
            ASSERT_TRUE(wb.write("held "));
        }
        std::vector<std::string> texts = piecesOf(c.pieces);
        texts.insert(texts.begin(), big);
        std::vector<std::string_view> pieces = views(texts);
        const int count = static_cast<int>(pieces.size());
        ASSERT_LE(count, WriteBuffer::kMaxPieces);
        ASSERT_TRUE(c.viaFlush ? wb.flush(pieces.data(), count) : wb.write(pieces.data(), count));
        ASSERT_EQ(1U, t.pieces.size());
        EXPECT_EQ(c.gathered, t.pieces[0]);
        EXPECT_EQ(!c.viaFlush, t.more[0]);
        std::string expected = c.buffered ? "held " : "";
        for (const std::string& s : texts) expected += s;
        EXPECT_EQ(expected, t.bytes);
    }
}

TEST(WriteBuffer, EmptyPiecesTakeNoEntry) {
    RecordingTransport t;
    WriteBuffer wb(t);
    const std::string big(WriteBuffer::kSize + 1, 'y');
    const std::string_view pieces[] = {{}, big, "", "z"};
    ASSERT_TRUE(wb.write(pieces, 4));
    ASSERT_EQ(1U, t.pieces.size());
    EXPECT_EQ(2, t.pieces[0]);
    EXPECT_EQ(big + "z", t.bytes);
}

// A flush with nothing buffered sends nothing, and pushes out what a gathered write held back.
TEST(WriteBuffer, EmptyFlushPushesWhatWasHeldBack) {
    RecordingTransport t;
    WriteBuffer wb(t);
    ASSERT_TRUE(wb.flush());
    EXPECT_EQ(0, t.pushes);
    const std::string big(WriteBuffer::kSize + 1, 'y');
    ASSERT_TRUE(wb.write(big));
    ASSERT_TRUE(wb.flush());
    EXPECT_EQ(1, t.pushes);
    EXPECT_EQ(1U, t.pieces.size());
}

// One piece past the limit: the call fails whole (release) or stops the program (debug), and the
// buffer sends nothing more.
TEST(WriteBuffer, PiecesPastTheLimitFailTheWrite) {
    const std::string big(WriteBuffer::kSize, 'x');
    for (bool viaFlush : {false, true}) {
        for (bool fits : {true, false}) {
            SCOPED_TRACE(std::string(viaFlush ? "flush" : "write") +
                         (fits ? ", fits the buffer" : ", overflows"));
            RecordingTransport t;
            WriteBuffer wb(t);
            ASSERT_TRUE(wb.write("held "));
            std::vector<std::string> texts = piecesOf(WriteBuffer::kMaxPieces + 1);
            if (!fits) texts[0] = big;
            const std::vector<std::string_view> pieces = views(texts);
            const int count = static_cast<int>(pieces.size());
            bool ok = true;
            EXPECT_DEBUG_DEATH(
                ok = viaFlush ? wb.flush(pieces.data(), count) : wb.write(pieces.data(), count),
                "more pieces than one gathered write carries");
            if (kAssertsOn) continue;
            EXPECT_FALSE(ok);
            EXPECT_EQ(EINVAL, wb.error());
            EXPECT_FALSE(wb.write("after"));
            EXPECT_FALSE(wb.flush());
            EXPECT_TRUE(t.pieces.empty());
        }
    }
}

TEST(WriteBuffer, AFailedWriteFailsEveryLaterOne) {
    RecordingTransport t;
    t.failAfter = 0;  // every write refused
    WriteBuffer wb(t);
    ASSERT_TRUE(wb.write("a"));
    EXPECT_FALSE(wb.flush());
    EXPECT_EQ(EPIPE, wb.error());
    EXPECT_FALSE(wb.write("b"));
    EXPECT_FALSE(wb.flush());
    EXPECT_FALSE(wb.yield());
    EXPECT_EQ(1, t.writes);
}

// A socket pair with a small send buffer that nobody reads until the writer waits.
class SocketPair {
  public:
    SocketPair() {
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd_));
        const int small = 4096;
        setsockopt(fd_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        fcntl(fd_[0], F_SETFL, O_NONBLOCK);
    }
    ~SocketPair() {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int writer() const { return fd_[0]; }
    int reader() const { return fd_[1]; }

  private:
    int fd_[2] = {-1, -1};
};

// What sendAll's wait sees: the socket pair, how often it was called, and what it answers.
struct WaitProbe {
    const SocketPair* pair;
    int answer;  // 0: drain the reader and go on; else the error to end the write with
    int calls = 0;
    std::string drained = {};
};

int probeWait(void* ctx) {
    auto* w = static_cast<WaitProbe*>(ctx);
    ++w->calls;
    if (w->answer != 0) return w->answer;
    char buf[65536];
    ssize_t n = ::read(w->pair->reader(), buf, sizeof buf);
    if (n > 0) w->drained.append(buf, static_cast<size_t>(n));
    return 0;
}

TEST(SendAll, AWaitThatFailsEndsTheWriteWithItsError) {
    const std::string big(1 << 20, 'q');
    struct Case {
        const char* note;
        int answer;
        int expected;
    };
    const Case cases[] = {
        {"the wait goes on: every byte arrives", 0, 0},
        {"the wait fails: its error ends the write", ECANCELED, ECANCELED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        SocketPair pair;
        WaitProbe probe{&pair, c.answer};
        const iovec iov[] = {{const_cast<char*>(big.data()), big.size() / 2},
                             {const_cast<char*>(big.data()) + big.size() / 2, big.size() - big.size() / 2}};
        EXPECT_EQ(c.expected, sendAll(pair.writer(), iov, 2, probeWait, &probe));
        if (c.answer != 0) {
            EXPECT_EQ(1, probe.calls);
            continue;
        }
        EXPECT_GT(probe.calls, 0);
        ::shutdown(pair.writer(), SHUT_WR);
        char buf[65536];
        ssize_t n = 0;
        while ((n = ::read(pair.reader(), buf, sizeof buf)) > 0)
            probe.drained.append(buf, static_cast<size_t>(n));
        EXPECT_EQ(big, probe.drained);
    }
}

TEST(SendAll, PiecesPastTheLimitAreRefused) {
    SocketPair pair;
    WaitProbe probe{&pair, 0};
    const std::string text = "abc";
    std::vector<iovec> iov(kMaxGather + 1, iovec{const_cast<char*>(text.data()), text.size()});
    int result = 0;
    EXPECT_DEBUG_DEATH(
        result = sendAll(pair.writer(), iov.data(), static_cast<int>(iov.size()), probeWait, &probe),
        "more pieces than one gathered write carries");
    if (kAssertsOn) return;
    EXPECT_EQ(EINVAL, result);
    char c = 0;
    EXPECT_EQ(-1, ::recv(pair.reader(), &c, 1, MSG_DONTWAIT));
    EXPECT_EQ(EAGAIN, errno);
}

}  // namespace
}  // namespace server
