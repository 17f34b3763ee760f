#pragma once
// A transport for tests that records what reaches the socket, write by write, and whether asserts
// are on in this build (a broken contract then stops the program instead of failing the call).

#include <string>
#include <vector>

#include "server/io.h"

namespace server {

#ifdef NDEBUG
inline constexpr bool kAssertsOn = false;
#else
inline constexpr bool kAssertsOn = true;
#endif

/// Collects the bytes of every write; per write, whether it said that more of the response
/// follows and how many pieces it gathered; and the pushes of what was held back.
class RecordingTransport final : public Transport {
  public:
    std::string bytes;
    std::vector<bool> more;   ///< one entry per write
    std::vector<int> pieces;  ///< one entry per write
    int pushes = 0;
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec* iov, int count) override { return take(iov, count, false); }
    int writevMore(const iovec* iov, int count) override { return take(iov, count, true); }
    void push() override { ++pushes; }
    void shutdownWrite() override {}
    void sleepMs(int) override {}

  private:
    int take(const iovec* iov, int count, bool m) {
        for (int i = 0; i < count; ++i)
            bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        more.push_back(m);
        pieces.push_back(count);
        return 0;
    }
};

}  // namespace server
