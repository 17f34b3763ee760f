// The load comparison's limit: a server that answers every request with the same bytes, read from
// a file at start-up, and does nothing else. It parses nothing beyond finding the end of each
// request head (the empty line), so its time per request is what the kernel and the event loop
// cost alone.
//
//     canned_server PORT RESPONSE_FILE MODE THREADS
//
// MODE "one": each response leaves in one send. MODE "4k": in sends of at most 4,096 bytes, every
// one but the last with MSG_MORE, as a server that streams its response through a 4 KB buffer.
// THREADS event loops, each on its own listening socket (SO_REUSEPORT) and kept on one CPU of
// the set the process may run on. Runs until killed.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string gResponse;
size_t gSendSize = 0;  // 0: the whole response in one send

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "canned_server: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

/// One connection: how far it is into its current response, and how many more responses it owes.
struct Conn {
    size_t sent = 0;       // bytes of the current response already sent
    size_t owed = 0;       // responses not yet fully sent (the current one included)
    int matched = 0;       // bytes of "\r\n\r\n" matched at the end of what was read
    bool waiting = false;  // registered for EPOLLOUT
};

/// Counts the request heads that end in `bytes`, carrying a partial "\r\n\r\n" across reads.
size_t countHeads(std::string_view bytes, int& matched) {
    static constexpr char kEnd[] = "\r\n\r\n";
    size_t heads = 0;
    for (char c : bytes) {
        if (c == kEnd[matched]) {
            if (++matched == 4) {
                ++heads;
                matched = 0;
            }
        } else {
            matched = c == '\r' ? 1 : 0;
        }
    }
    return heads;
}

/// Sends what `c` owes until done or the socket is full. Returns false when the peer is gone.
bool flush(int fd, Conn& c) {
    while (c.owed > 0) {
        const size_t left = gResponse.size() - c.sent;
        size_t n = left;
        int flags = MSG_NOSIGNAL;
        if (gSendSize != 0 && left > gSendSize) {
            n = gSendSize;
            flags |= MSG_MORE;
        }
        ssize_t w = ::send(fd, gResponse.data() + c.sent, n, flags);
        if (w < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            if (errno == EINTR) continue;
            return false;
        }
        c.sent += static_cast<size_t>(w);
        if (c.sent == gResponse.size()) {
            c.sent = 0;
            --c.owed;
        }
    }
    return true;
}

int listenOn(int port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
    if (::listen(fd, 65535) < 0) die("listen");
    return fd;
}

void closeConn(int ep, int fd, std::unordered_map<int, Conn>& conns) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
}

void loop(int port, int cpu) {
    if (cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
    }
    const int lfd = listenOn(port);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev) < 0) die("epoll_ctl");
    std::unordered_map<int, Conn> conns;
    std::vector<char> buf(65536);
    epoll_event events[256];
    for (;;) {
        int n = ::epoll_wait(ep, events, 256, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("epoll_wait");
        }
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == lfd) {
                for (;;) {
                    int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    int one = 1;
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLRDHUP;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                    conns[c] = Conn{};
                }
                continue;
            }
            Conn& c = conns[fd];
            if (events[i].events & EPOLLIN) {
                ssize_t r = ::read(fd, buf.data(), buf.size());
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) {
                    closeConn(ep, fd, conns);
                    continue;
                }
                if (r > 0) c.owed += countHeads({buf.data(), static_cast<size_t>(r)}, c.matched);
            } else if (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                closeConn(ep, fd, conns);
                continue;
            }
            if (!flush(fd, c)) {
                closeConn(ep, fd, conns);
                continue;
            }
            const bool wait = c.owed > 0;
            if (wait != c.waiting) {
                c.waiting = wait;
                epoll_event mev{};
                mev.events = EPOLLIN | EPOLLRDHUP | (wait ? EPOLLOUT : 0u);
                mev.data.fd = fd;
                ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mev);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: canned_server PORT RESPONSE_FILE one|4k THREADS\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::ifstream in(argv[2], std::ios::binary);
    gResponse.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) die("reading the response");
    if (gResponse.empty()) {
        std::fprintf(stderr, "canned_server: empty response file\n");
        return 2;
    }
    const std::string_view mode = argv[3];
    if (mode == "4k") {
        gSendSize = 4096;
    } else if (mode != "one") {
        std::fprintf(stderr, "canned_server: mode is one or 4k\n");
        return 2;
    }
    const int threads = std::max(1, std::atoi(argv[4]));
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    std::vector<std::thread> loops;
    loops.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t)
        loops.emplace_back(loop, port, cpus.empty() ? -1 : cpus[static_cast<size_t>(t) % cpus.size()]);
    for (auto& t : loops) t.join();
}
