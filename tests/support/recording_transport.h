#pragma once
// A transport for tests that records what reaches the socket, write by write, can fail every write
// from a chosen one on, and tells whether asserts are on in this build (a broken contract then
// stops the program instead of failing the call).

#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "server/io.h"

namespace server {

#ifdef NDEBUG
inline constexpr bool kAssertsOn = false;
#else
inline constexpr bool kAssertsOn = true;
#endif

/// Counts every write tried; collects the bytes of every write that went through and, per such
/// write, whether it said that more of the response follows and how many pieces it gathered;
/// counts the pushes of what was held back. Once `failAfter` writes were tried, every later
/// write fails with EPIPE and records nothing else.
class RecordingTransport final : public Transport {
  public:
    std::string bytes;
    std::vector<bool> more;   ///< one entry per write that went through
    std::vector<int> pieces;  ///< one entry per write that went through
    int pushes = 0;
    int writes = 0;  ///< writes tried, the failed ones included
    int failAfter = 1 << 30;
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec* iov, int count) override { return take(iov, count, false); }
    int writevMore(const iovec* iov, int count) override { return take(iov, count, true); }
    void push() override { ++pushes; }
    void shutdownWrite() override {}
    void sleepMs(int) override {}

  private:
    int take(const iovec* iov, int count, bool m) {
        if (writes++ >= failAfter) return EPIPE;
        for (int i = 0; i < count; ++i)
            bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        more.push_back(m);
        pieces.push_back(count);
        return 0;
    }
};

}  // namespace server
