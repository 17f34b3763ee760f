#pragma once
// Reactor threads: each runs an epoll loop and one fiber per connection. Code inside a fiber
// is written in blocking style; a read or write that would block parks the fiber until epoll
// reports the socket ready. Timers (the wait before a linger close) live in the reactor too.
//
// Thread safety: post() may be called from any thread; everything else runs on the reactor's
// own thread.

#include <sys/socket.h>

#include <memory>
#include <span>
#include <vector>

#include "server/router.h"

namespace server {

class Reactor;

/// A pool of reactor threads that connections are handed to round-robin.
class ReactorPool {
  public:
    /// Starts one reactor per entry of `cpus`, each kept on that CPU, serving connections with
    /// `router`, which must outlive the pool. A negative entry starts a reactor that runs
    /// wherever the system places it.
    ReactorPool(std::span<const int> cpus, const Router& router);
    ~ReactorPool();

    /// Hands an accepted, non-blocking socket to the next reactor, which owns it from now on.
    void post(int fd, const sockaddr_storage& peer);

  private:
    std::vector<std::unique_ptr<Reactor>> reactors_;
    size_t next_ = 0;
};

}  // namespace server
