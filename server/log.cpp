/*
 * Builds each log line whole, prefix first, and hands it to standard error under one lock, so that
 * lines from different threads do not mix.
 */
#include "server/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "server/clock.h"

namespace server {

void writeStderr(std::string_view text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void logLine(std::string_view message) {
    static std::mutex mu;
    std::lock_guard lock(mu);
    // The 20 bytes are the room formatLogPrefix fills; they also keep `line.back()` valid for an
    // empty message.
    std::string line(20, ' ');
    formatLogPrefix(time(nullptr), line.data());
    line += message;
    if (line.back() != '\n') line.push_back('\n');
    writeStderr(line);
}

}  // namespace server
