#pragma once
// Time texts: the HTTP Date field (UTC) and the log line prefix (local time).

#include <ctime>
#include <string_view>

namespace server {

/// Formats `t` as an IMF-fixdate ("Sun, 14 Mar 2027 09:26:53 GMT") into `out` (29 bytes).
void formatHttpDate(time_t t, char* out);

/// The current time as an IMF-fixdate, formatted once per second per thread. The view stays
/// valid until the calling thread asks again.
std::string_view currentHttpDate();

/// Formats `t` in local time as "2006/01/02 15:04:05 " into `out` (20 bytes).
void formatLogPrefix(time_t t, char* out);

}  // namespace server
