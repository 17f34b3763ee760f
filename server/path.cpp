/*
 * Normalizes request paths and escapes text for URLs and HTML. cleanPath works in one pass into
 * the caller's buffer, while the two escapers append to a string and keep what it already holds.
 */
#include "server/path.h"

#include "server/bytes.h"

namespace server {

size_t cleanPath(std::string_view p, char* out) {
    if (p.empty()) {
        out[0] = '/';
        return 1;
    }
    // The working text: p, with a slash in front when it has none (one byte of `out` spare).
    bool addSlash = p[0] != '/';
    size_t n = p.size() + (addSlash ? 1 : 0);
    auto at = [&](size_t i) { return addSlash ? (i == 0 ? '/' : p[i - 1]) : p[i]; };
    // `r` reads the input, `w` is the length written, and `dotdot` is the floor that ".." cannot
    // go below, so "/../x" gives "/x".
    size_t w = 1, r = 1, dotdot = 1;
    out[0] = '/';
    while (r < n) {
        char c = at(r);
        if (c == '/' || (c == '.' && (r + 1 == n || at(r + 1) == '/'))) {  // an empty or "." segment
            ++r;
        } else if (c == '.' && at(r + 1) == '.' && (r + 2 == n || at(r + 2) == '/')) {
            r += 2;
            // Backs up over the last segment and its slash: for "/a/b/../c", `w` goes from 4 to 2,
            // leaving "/a", and "/c" follows.
            if (w > dotdot) {
                --w;
                while (w > dotdot && out[w] != '/') --w;
            }
        } else {
            if (w != 1) out[w++] = '/';
            for (; r < n && at(r) != '/'; ++r) out[w++] = at(r);
        }
    }
    // Segments are written without their closing slash, so it is put back here; the root already
    // has one.
    if (at(n - 1) == '/' && w != 1) out[w++] = '/';
    return w;
}

void appendEscapedPath(std::string_view path, std::string& out) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Unsigned bytes keep the table index from going negative above 127.
    for (unsigned char c : path) {
        if (kPathKeepByte[c]) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
}

void appendHtmlEscaped(std::string_view s, std::string& out) {
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
}

}  // namespace server
