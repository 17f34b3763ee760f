/*
 * Opens listening sockets and feeds accepted connections to the reactors. Both ways of opening one
 * size the queue of pending connections from the kernel's own limit and return a non-blocking
 * descriptor. acceptLoop sleeps in poll() while no connection is pending and posts each accepted
 * socket to the pool. It backs off when descriptors run short, and closes the listening socket on
 * a failure it does not retry.
 */
#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "server/connection.h"
#include "server/errno_text.h"
#include "server/log.h"
#include "server/reactor.h"

namespace server {
namespace {

bool kernelAtLeast41() {
    utsname u;
    if (uname(&u) != 0) return true;
    int major = 0, minor = 0;
    // One number is enough, the minor then counting as 0. A release that cannot be read is taken
    // for a recent kernel.
    if (std::sscanf(u.release, "%d.%d", &major, &minor) < 1) return true;
    return major > 4 || (major == 4 && minor >= 1);
}

int readBacklog() {
    int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 128;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n <= 0) return 128;
    std::string_view text(buf, static_cast<size_t>(n));
    // Without a line feed find() returns npos and substr() keeps the whole text.
    return backlogFromLine(text.substr(0, text.find('\n')), kernelAtLeast41());
}

void setOption(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

int backlogFromLine(std::string_view line, bool atLeast41) {
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    int64_t n = 0;
    size_t digits = 0;
    constexpr int64_t kBig = 0xFFFFFF;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i, ++digits) {
        n = n * 10 + (line[i] - '0');
        // Checked after each digit, so a long number cannot overflow: n is at most 16,777,214
        // before a digit and 167,772,149 after it.
        if (n >= kBig) return 128;
    }
    if (digits == 0 || n == 0) return 128;
    // Kernels before 4.1 keep the backlog in 16 bits, where 65,536 would wrap to 0.
    if (n > 65535 && !atLeast41) return 65535;
    return static_cast<int>(n);
}

int listenAll(uint16_t port, std::string& addrText, std::string& error) {
    int backlog = readBacklog();
    auto fail = [&](int fd, const char* step) {
        // The text is built before close(), which may change errno.
        error = "listen tcp :" + std::to_string(port) + ": " + step + ": " + errnoText(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    };
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int off = 0;
        // This has to be set before bind(). Where IPv6 or dual-stack use is not available, the
        // IPv4 socket below takes over; a failed bind or listen is reported instead, with no
        // second try over IPv4.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) {
        setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_any;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(fd, "bind");
        if (::listen(fd, backlog) != 0) return fail(fd, "listen");
        addrText = "[::]:" + std::to_string(port);
        return fd;
    }
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd, "socket");
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(fd, "bind");
    if (::listen(fd, backlog) != 0) return fail(fd, "listen");
    addrText = "0.0.0.0:" + std::to_string(port);
    return fd;
}

int listenOn(const sockaddr_storage& addr, std::string& addrText) {
    const socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Keeps the socket off IPv4, so a separate IPv4 listener can use the same port.
    if (addr.ss_family == AF_INET6) setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
    setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, readBacklog()) != 0) {
        // The caller reads the reason from errno, which close() may overwrite.
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The address as bound: port 0 asks the system for a free port.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) bound = addr;
    addrText = formatAddress(bound);
    return fd;
}

std::string acceptLoop(int fd, std::string_view addrText, ReactorPool& pool) {
    int delayMs = 0;
    while (true) {
        sockaddr_storage peer{};
        // accept4 overwrites the length, so it is set again for every call.
        socklen_t len = sizeof peer;
        int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
            int e = errno;
            // Either a signal cut the call short or the client gave up before being accepted; the
            // listening socket itself still works.
            if (e == EINTR || e == ECONNABORTED) continue;
            if (e == EAGAIN) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (e == EMFILE || e == ENFILE || e == ETIMEDOUT) {
                // The delays run 5, 10, 20 and so on to 640 ms, then stay at 1 s. Sleeping is
                // needed because the pending connection keeps the socket readable, so poll() would
                // return at once and the loop would spin.
                delayMs = delayMs == 0 ? 5 : delayMs * 2;
                if (delayMs > 1000) delayMs = 1000;
                std::string delay = delayMs >= 1000 ? "1s" : std::to_string(delayMs) + "ms";
                logLine("http: Accept error: accept tcp " + std::string(addrText) +
                        ": accept4: " + errnoText(e) + "; retrying in " + delay);
                sleepMs(delayMs);
                continue;
            }
            ::close(fd);
            return "accept tcp " + std::string(addrText) + ": accept4: " + errnoText(e);
        }
        // A successful accept ends the run of failures, so the next one starts again at 5 ms.
        delayMs = 0;
        setOption(c, IPPROTO_TCP, TCP_NODELAY, 1);
        setOption(c, SOL_SOCKET, SO_KEEPALIVE, 1);
        setOption(c, IPPROTO_TCP, TCP_KEEPINTVL, 15);
        // A silent connection is probed after 15 seconds and then every 15 seconds, so a vanished
        // peer is noticed in the end.
        setOption(c, IPPROTO_TCP, TCP_KEEPIDLE, 15);
        // The descriptor now belongs to the reactor chosen, which closes it. The pool picks
        // reactors in turn without a lock, so only one thread may post at a time.
        pool.post(c, peer);
    }
}

}  // namespace server
