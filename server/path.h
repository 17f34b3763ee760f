#pragma once
// Request path cleaning and the texts of the redirect reply. Pure functions; thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

/// The canonical form of a decoded path: rooted, no empty, "." or ".." segments, the trailing
/// slash kept. Writes into `out` (capacity at least p.size() + 2) and returns the length.
size_t cleanPath(std::string_view p, char* out);

/// Appends `path` to `out` as a URL path: bytes outside the path set become %XX (upper case).
void appendEscapedPath(std::string_view path, std::string& out);

/// Appends `s` with & < > " ' replaced by their character references.
void appendHtmlEscaped(std::string_view s, std::string& out);

}  // namespace server
