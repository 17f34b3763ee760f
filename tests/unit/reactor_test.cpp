// The reactor pool: start-up failures reported by the call that failed, with nothing left open;
// connections over loopback TCP served by one or more reactors, including replies that fill the
// socket so that the writer waits for writability.

#include "server/reactor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "server/response.h"
#include "server/router.h"

namespace server {
namespace {

// The lowest descriptor number free now: the next one the system hands out.
int nextDescriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    ::close(fd);
    return fd;
}

// Lowers the process's descriptor limit so that only `spare` more descriptors can be opened,
// and puts it back when it goes.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(int spare) {
        EXPECT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved_));
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(nextDescriptor()) + static_cast<rlim_t>(spare);
        EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    }
    ~DescriptorLimit() { EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved_)); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit saved_{};
};

TEST(ReactorPool, AStartUpFailureNamesTheCallAndLeavesNothingOpen) {
    static const Router router;
    struct Case {
        int spare;  // descriptors the pool may still open
        const char* expected;
    };
    const Case cases[] = {
        {0, "reactor: epoll_create1: too many open files"},
        {1, "reactor: eventfd: too many open files"},
    };
    const std::vector<int> twoReactors = {-1, -1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        const int before = nextDescriptor();
        std::string error;
        ReactorPool* pool = nullptr;
        {
            DescriptorLimit limit(c.spare);
            pool = ReactorPool::start(twoReactors, router, error);
        }
        EXPECT_EQ(nullptr, pool);
        EXPECT_EQ(c.expected, error);
        EXPECT_EQ(before, nextDescriptor());
    }
    // The second reactor's descriptors are the ones past the limit: the first reactor's are
    // closed again.
    const int before = nextDescriptor();
    std::string error;
    {
        DescriptorLimit limit(2);
        EXPECT_EQ(nullptr, ReactorPool::start(twoReactors, router, error));
    }
    EXPECT_EQ("reactor: epoll_create1: too many open files", error);
    EXPECT_EQ(before, nextDescriptor());
}

// `size` bytes of a repeating text.
std::string textOf(size_t size) {
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += std::to_string(i % 10);
    text.resize(size);
    return text;
}

// A reply of fixed bytes; the header keeps views, so the texts live as long as the router.
struct Reply {
    std::string body;
    std::string length = std::to_string(body.size());
};

void answer(void* ctx, Response& w, const Request&) {
    const auto& reply = *static_cast<const Reply*>(ctx);
    w.header().set("Content-Type", "text/plain");
    w.header().set("Content-Length", reply.length);
    w.write(reply.body);
}

// A listening loopback socket on a free port.
class Loopback {
  public:
    Loopback() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        EXPECT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a));
        EXPECT_EQ(0, ::listen(fd_, 16));
        socklen_t len = sizeof addr_;
        EXPECT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len));
    }
    ~Loopback() { ::close(fd_); }
    Loopback(const Loopback&) = delete;
    Loopback& operator=(const Loopback&) = delete;

    // Connects a client and hands the accepted end to `pool`: the client's descriptor.
    int connectThrough(ReactorPool& pool) const {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(0, ::connect(client, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_));
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        const int served =
            ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        EXPECT_GE(served, 0);
        pool.post(served, peer);
        return client;
    }

  private:
    int fd_;
    sockaddr_in addr_{};
};

void sendAllText(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// Everything the server sends until it ends the stream.
std::string readToEnd(int fd) {
    std::string got;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
}

// The body of a whole reply with Content-Length, or a note on what is wrong with it.
std::string bodyOf(const std::string& reply) {
    const size_t headEnd = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || headEnd == std::string::npos) return "(no 200 head)";
    const size_t at = reply.find("\r\nContent-Length: ");
    if (at == std::string::npos || at > headEnd) return "(no Content-Length)";
    const size_t length = std::stoul(reply.substr(at + 18, headEnd - at - 18));
    std::string body = reply.substr(headEnd + 4);
    if (body.size() != length) {
        std::string note = std::to_string(body.size());
        return note.append(" bytes, announced ").append(std::to_string(length));
    }
    return body;
}

TEST(ReactorPool, ServesConnectionsOnEveryReactor) {
    struct Case {
        const char* note;
        std::vector<int> cpus;
        size_t bodySize;
        int connections;
        bool readLate;  // the client reads only once every request is sent, so replies fill the sockets
    };
    static const std::vector<Case> cases = {
        {"one reactor, a small reply", {-1}, 5, 1, false},
        {"no entry: one reactor", {}, 100, 2, false},
        {"two reactors, connections round-robin", {-1, -1}, 3000, 5, false},
        {"replies larger than the socket takes at once", {-1, -1}, size_t{16} << 20, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // Each pool, with its router and reply, lives for the rest of the process: it is held from
        // here, which is never destroyed, so that nothing of it counts as leaked at exit.
        struct Served {
            Reply reply;
            Router router;
            ReactorPool* pool = nullptr;
        };
        static auto* served = new std::vector<Served*>;
        auto* s = served->emplace_back(new Served{Reply{textOf(c.bodySize)}, {}});
        s->router.handle("/", Handler{answer, &s->reply});
        std::string error;
        s->pool = ReactorPool::start(c.cpus, s->router, error);
        ASSERT_NE(nullptr, s->pool) << error;
        ReactorPool* pool = s->pool;
        EXPECT_EQ("", error);

        const std::string& expected = s->reply.body;

        Loopback listener;
        std::vector<int> clients;
        for (int i = 0; i < c.connections; ++i) {
            clients.push_back(listener.connectThrough(*pool));
            sendAllText(clients.back(), "GET /page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
            if (!c.readLate) {
                EXPECT_EQ(expected, bodyOf(readToEnd(clients.back())));
                ::close(clients.back());
                clients.pop_back();
            }
        }
        for (int fd : clients) {
            EXPECT_EQ(expected, bodyOf(readToEnd(fd)));
            ::close(fd);
        }
    }
}

}  // namespace
}  // namespace server
