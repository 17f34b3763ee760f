#pragma once
// Content sniffing: the media type of a body from its first bytes. Pure; thread-safe.

#include <string_view>

namespace server {

/// The type detected from at most the first 512 bytes of `data`; "application/octet-stream"
/// when no signature matches. The result is a static text.
std::string_view detectContentType(std::string_view data);

}  // namespace server
