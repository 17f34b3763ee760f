/*
 * Keeps routes in two lists, one compared whole and one by prefix, and scans the first before the
 * second.
 */
#include "server/router.h"

#include <algorithm>

namespace server {

void Router::handle(std::string pattern, Handler h) {
    for (Entry& e : exact_)
        if (e.pattern == pattern) {
            e.handler = h;
            return;
        }
    exact_.push_back({pattern, h});
    if (!pattern.empty() && pattern.back() == '/') {
        prefixes_.push_back({std::move(pattern), h});
        // Longest first lets lookup() stop at its first hit: "/a/b/c" meets "/a/b/" before "/a/".
        std::stable_sort(prefixes_.begin(), prefixes_.end(),
                         [](const Entry& a, const Entry& b) { return a.pattern.size() > b.pattern.size(); });
    }
}

Handler Router::lookup(std::string_view path) const {
    for (const Entry& e : exact_)
        if (e.pattern == path) return e.handler;
    for (const Entry& e : prefixes_)
        if (path.substr(0, e.pattern.size()) == e.pattern) return e.handler;
    return {};
}

}  // namespace server
