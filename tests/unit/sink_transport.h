#pragma once
// An in-memory transport for response tests: keeps what reaches the socket, and can fail writes.

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "server/io.h"

namespace server::test_support {

// Collects what reaches the socket; fails every write once `failAfter` writes went through.
class Sink final : public Transport {
  public:
    std::string bytes;
    int writes = 0;
    int failAfter = 1 << 30;
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec* iov, int count) override {
        if (writes++ >= failAfter) return EPIPE;
        for (int i = 0; i < count; ++i)
            bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return 0;
    }
    void shutdownWrite() override {}
    void sleepMs(int) override {}
};

}  // namespace server::test_support
