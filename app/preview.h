#pragma once
// The live preview: `todo-layout-check --preview [--listen ADDR:PORT] [FILE]` serves the page the
// server would render from FILE, as it is at each request, with a script that reloads open pages
// when the file changes, the checker's report in the browser when the layout fails, and a view of
// where each value lands. Built on the server library with its own handlers; it serves only the
// layout and its own pages, never another file.

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace preview {

/// Where the preview listens when --listen does not say: this machine only.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8001";

/// Reads "ADDR:PORT" (IPv4 "127.0.0.1:8001", IPv6 "[::1]:8001", "localhost:8001", or ":8001" for
/// every local address) into `addr`; the empty text, or what is wrong with it.
std::string parseListen(std::string_view text, sockaddr_storage& addr);

/// Runs the preview with the command line of todo-layout-check whose first argument is
/// "--preview". Returns only when it cannot start: the exit status (1 when it cannot listen, 2 for
/// a wrong command line).
int run(int argc, char** argv);

}  // namespace preview
