#pragma once
// The listening socket and the accept loop (run on the main thread).

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace server {

class ReactorPool;

/// The listen backlog from the first line of the kernel's connection limit file: 128 when the
/// number is missing, 0 or at least 16,777,215; above 65,535 cut to 65,535 on kernels before 4.1.
int backlogFromLine(std::string_view line, bool kernelAtLeast41);

/// Opens a non-blocking, close-on-exec TCP socket listening on `port` on every local address
/// (one dual-stack IPv6 socket where possible) with address reuse. Returns the descriptor and
/// sets `addrText` (such as "[::]:8000"); or returns -1 and sets `error` to the failed step and
/// the system's reason, such as "listen tcp :8000: bind: address already in use".
int listenAll(uint16_t port, std::string& addrText, std::string& error);

/// Opens a non-blocking, close-on-exec TCP socket listening on the one address `addr` (IPv4, or
/// IPv6 for IPv6 peers only; port 0 lets the system choose) with address reuse and the same
/// backlog. Returns the descriptor and sets `addrText` to the address bound (such as
/// "127.0.0.1:8001"), or returns -1 with errno set.
int listenOn(const sockaddr_storage& addr, std::string& addrText);

/// Accepts connections and hands them to `pool`. Temporary failures are logged and retried with
/// a growing delay; any other failure closes the socket and ends the loop, which returns that
/// failure's text, such as "accept tcp [::]:8000: accept4: invalid argument".
std::string acceptLoop(int fd, std::string_view addrText, ReactorPool& pool);

}  // namespace server
