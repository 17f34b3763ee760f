#pragma once
// Reactor threads: each runs an epoll loop and one fiber per connection. Code inside a fiber
// is written in blocking style; a read or write that would block parks the fiber until epoll
// reports the socket ready. Timers (the wait before a linger close) live in the reactor too.
// The reactors run for the rest of the process. A system call that fails on one connection's
// socket closes that connection; one that leaves a reactor unable to wait for its sockets ends
// the process with the failure on stderr and status 1.
//
// Thread safety: post() may be called from any thread; everything else runs on the reactor's
// own thread.

#include <sys/socket.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "server/router.h"

namespace server {

class Reactor;

/// A pool of reactor threads that connections are handed to round-robin. It lives for the rest
/// of the process: its threads serve until the process ends, which it does with _exit, and
/// nothing could stop them safely (a thread may be inside any connection's fiber at any moment).
/// So the pool has no destructor and is made only by start().
class ReactorPool {
  public:
    /// Starts one reactor per entry of `cpus`, each kept on that CPU, serving connections with
    /// `router`, which must live for the process. A negative entry starts a reactor that runs
    /// wherever the system places it; no entry, one such reactor. Returns the pool, or null with
    /// `error` naming the call that failed and why ("reactor: epoll_create1: too many open
    /// files"); the caller then ends the process.
    static ReactorPool* start(std::span<const int> cpus, const Router& router, std::string& error);

    ReactorPool(const ReactorPool&) = delete;
    ReactorPool& operator=(const ReactorPool&) = delete;
    ~ReactorPool() = delete;

    /// Hands an accepted, non-blocking socket to the next reactor, which owns it from now on.
    void post(int fd, const sockaddr_storage& peer);

  private:
    explicit ReactorPool(std::vector<std::unique_ptr<Reactor>> reactors);

    std::vector<std::unique_ptr<Reactor>> reactors_;
    size_t next_ = 0;
};

}  // namespace server
