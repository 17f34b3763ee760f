#pragma once
// The route table and the handler type. The table is filled before serving starts and only
// read afterwards, so lookups take no lock.

#include <string>
#include <string_view>
#include <vector>

namespace server {

class Response;
struct Request;

/// A handler: a plain function with a context pointer. It must not keep `w` or `r` beyond the
/// call. It may throw; the connection then logs the fault and closes.
struct Handler {
    void (*fn)(void* ctx, Response& w, const Request& r) = nullptr;
    void* ctx = nullptr;
    explicit operator bool() const { return fn != nullptr; }
    void operator()(Response& w, const Request& r) const { fn(ctx, w, r); }
};

class Router {
  public:
    /// Registers `h` for `pattern` (a path; one ending in "/" also matches every path below it).
    /// REQUIRES: called before serving starts.
    void handle(std::string pattern, Handler h);

    /// The handler for `path`: the exact pattern, else the longest "/"-ending pattern that is a
    /// prefix of it; an empty Handler when none matches.
    Handler lookup(std::string_view path) const;

  private:
    struct Entry {
        std::string pattern;
        Handler handler;
    };
    std::vector<Entry> exact_;
    std::vector<Entry> prefixes_;  ///< longest first
};

}  // namespace server
