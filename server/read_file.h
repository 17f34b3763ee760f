#pragma once
// Reading a file whole, with the messages start-up reports.

#include <string>

namespace server {

/// Reads the file at `path` (relative to the working directory) whole into `content`. Returns the
/// empty text, or on failure "open PATH: TEXT" or "read PATH: TEXT" with the system's error text.
std::string readWholeFile(const std::string& path, std::string& content);

}  // namespace server
