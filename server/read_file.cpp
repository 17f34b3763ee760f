/*
 * Loads a file into the caller's string in blocks of up to 64 KiB, after what the string already
 * holds, and turns a failed open or read into a message.
 */
#include "server/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "server/errno_text.h"

namespace server {

std::string readWholeFile(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "open " + path + ": " + errnoText(errno);
    std::array<char, 65536> buffer;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may change errno, so the read's error is saved first.
            int err = errno;
            ::close(fd);
            return "read " + path + ": " + errnoText(err);
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return {};
}

}  // namespace server
