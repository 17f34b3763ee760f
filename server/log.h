#pragma once
// The server's log: one line per message on standard error, prefixed with the local time.
// Thread-safe: each line is written in one write while holding the log's lock.

#include <string_view>

namespace server {

/// Writes all of `text` to standard error, retrying short writes; gives up on an error.
void writeStderr(std::string_view text);

/// Writes the prefix, `message` and a line feed unless `message` already ends with one.
void logLine(std::string_view message);

}  // namespace server
