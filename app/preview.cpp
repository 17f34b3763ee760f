#include "app/preview.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "app/preview_page.h"
#include "app/preview_source.h"
#include "server/errno_text.h"
#include "server/head.h"
#include "server/listener.h"
#include "server/reactor.h"
#include "server/response.h"
#include "server/router.h"

namespace preview {
namespace {

constexpr int kUsage = 2;
constexpr int kCannotServe = 1;

/// Reactor threads: the preview serves one author's browser, not a crowd.
constexpr int kReactors = 2;

// The events stream. Each open page holds one; a stream costs a parked fiber and wakes a few
// times a second, so their number is capped, and each ends after a while (the browser opens it
// again, and is told of any change it missed by the generation it names). A stream sends a few
// bytes every few seconds and ends at its first event, so a peer that never reads fills no buffer.
constexpr int kMaxStreams = 16;
constexpr int kPollMs = 100;
constexpr int kHeartbeatMs = 5000;
constexpr int kStreamLifetimeMs = 60000;

// The watcher: how often it looks at the file when the system reports nothing (a file system
// without change notification, a directory that appears later), and how long it lets a burst of
// reported changes settle.
constexpr int kStatPollMs = 250;
constexpr int kSettleMs = 20;

constexpr std::string_view kUsageLine = "usage: todo-layout-check --preview [--listen ADDR:PORT] [FILE]\n";
constexpr std::string_view kHelp = R"(
Serves the page todo-server would render from FILE (default layout.html), read again
whenever it changes, so that a browser shows each save at once:
  /                   the page; a failure shows its report instead (the page the
                      server would cut shows under a banner that holds the report)
  /.preview/explain   the layout with every value marked by where it lands and how
                      it is escaped
Open pages reload by themselves when the file changes.

Options:
  --listen ADDR:PORT  where to listen (default 127.0.0.1:8001, this machine only);
                      ":PORT" listens on every local address
  --help              print this text
)";

struct Preview {
    explicit Preview(std::string path) : source(std::move(path)) {}
    LayoutSource source;
    std::atomic<int> streams{0};
    /// The Host values a request may carry; any when empty. On a loopback address only the
    /// machine's own names pass, so that a web site whose name is made to point at 127.0.0.1
    /// cannot read the layout through a visitor's browser. Written before serving starts.
    std::vector<std::string> hosts;

    bool allows(std::string_view host) const {
        return hosts.empty() || std::find(hosts.begin(), hosts.end(), host) != hosts.end();
    }
};

void noStore(server::Response& w) {
    w.header().set("Cache-Control", "no-store");
}

/// A reply of the preview's own: its type, status and body.
void reply(server::Response& w, std::string_view type, int status, std::string_view body) {
    noStore(w);
    w.header().set("Content-Type", type);
    w.header().set("X-Content-Type-Options", "nosniff");
    if (type.starts_with("text/html")) {
        // The preview's pages show the layout's text: nothing in them may run but its own script.
        w.header().set("Content-Security-Policy", "default-src 'self'; frame-ancestors 'self'");
    }
    w.writeHeader(status);
    (void)w.write(body);
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

/// The number after "NAME=" in a query, or `fallback`.
uint64_t queryNumber(std::string_view query, std::string_view name, uint64_t fallback) {
    while (!query.empty()) {
        const size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (!pair.starts_with(name) || pair.size() <= name.size() || pair[name.size()] != '=') continue;
        pair.remove_prefix(name.size() + 1);
        uint64_t v = 0;
        auto [end, ec] = std::from_chars(pair.data(), pair.data() + pair.size(), v);
        if (ec == std::errc() && end == pair.data() + pair.size()) return v;
    }
    return fallback;
}

/// Refuses a request whose Host is not one of the preview's own names; true when it did.
bool refused(const Preview& p, server::Response& w, const server::Request& r) {
    if (p.allows(r.host)) return false;
    reply(w, "text/plain; charset=utf-8", 403,
          "403 forbidden: the preview answers only to the address it listens on\n");
    return true;
}

// "/": the page as the server renders it, with the script at its end; or, when the page cannot
// carry it, the preview's page about it.
void pageRoute(void* ctx, server::Response& w, const server::Request& r) {
    auto& p = *static_cast<Preview*>(ctx);
    if (refused(p, w, r)) return;
    const std::shared_ptr<const Snapshot> snap = p.source.current();
    if (snap->servesAsPage()) {
        noStore(w);
        app::pageHandler(const_cast<app::Layout*>(&snap->layout), w, r);
        (void)w.write(liveScriptTag(snap->generation));
        return;
    }
    if (snap->stage < Stage::Cut) {
        reply(w, kHtml, 500, errorPage(*snap, snap->findings));
    } else {
        reply(w, kHtml, 200, bannerPage(*snap, snap->findings));
    }
}

// One events stream: "event: reload" as soon as the layout's generation differs from the one the
// page was made from, then the end.
void events(Preview& p, server::Response& w, const server::Request& r) {
    noStore(w);
    w.header().set("Content-Type", "text/event-stream");
    w.writeHeader(200);
    if (r.isHead()) return;
    const uint64_t since = queryNumber(r.rawQuery, "since", p.source.generation());
    struct Slot {
        std::atomic<int>& n;
        ~Slot() { n.fetch_sub(1, std::memory_order_relaxed); }
    } slot{p.streams};
    if (p.streams.fetch_add(1, std::memory_order_relaxed) >= kMaxStreams) {
        // Too many open: this one ends at once and the browser tries again a little later.
        (void)w.write("retry: 3000\n\n");
        return;
    }
    if (!w.write("retry: 500\n\n") || !w.flush()) return;
    for (int waited = 0, quiet = 0; waited < kStreamLifetimeMs; waited += kPollMs, quiet += kPollMs) {
        const uint64_t now = p.source.generation();
        if (now != since) {
            (void)w.write("event: reload\ndata: " + std::to_string(now) + "\n\n");
            return;
        }
        if (quiet >= kHeartbeatMs) {
            // A comment line: it keeps proxies from timing out, and a peer that has gone away
            // answers it with a reset, which ends the stream.
            quiet = 0;
            if (!w.write(":\n\n") || !w.flush() || !w.checkpoint()) return;
        }
        w.sleepMs(kPollMs);
    }
}

// "/.preview/...": the preview's own files and views; nothing else below it exists.
void ownRoute(void* ctx, server::Response& w, const server::Request& r) {
    auto& p = *static_cast<Preview*>(ctx);
    if (refused(p, w, r)) return;
    const std::string_view path = r.path;
    if (path == "/.preview/events") return events(p, w, r);
    if (path == "/.preview/live.js") return reply(w, "text/javascript; charset=utf-8", 200, kLiveScript);
    if (path == "/.preview/preview.css") return reply(w, "text/css; charset=utf-8", 200, kStyleSheet);
    if (path == "/.preview/status") {
        const std::shared_ptr<const Snapshot> snap = p.source.current();
        return reply(w, "application/json", 200, statusJson(*snap, snap->findings));
    }
    if (path == "/.preview/explain") {
        const std::shared_ptr<const Snapshot> snap = p.source.current();
        return reply(w, kHtml, 200, explainPage(*snap, snap->findings));
    }
    if (path == "/.preview/page") {
        // The page exactly as the server sends it, for the frame under the banner.
        const std::shared_ptr<const Snapshot> snap = p.source.current();
        if (snap->stage <= Stage::Unparsed)
            return reply(w, "text/plain; charset=utf-8", 503,
                         "the server would not start: " + snap->reason + "\n");
        return app::pageHandler(const_cast<app::Layout*>(&snap->layout), w, r);
    }
    reply(w, "text/plain; charset=utf-8", 404, "404 page not found\n");
}

// The watcher thread: makes a new snapshot as soon as the file changes, which tells every events
// stream. The system's change notification on the file's folder wakes it at once (an editor may
// replace the file rather than write it); without one it looks every kStatPollMs.
[[noreturn]] void watch(Preview& p) {
    const std::string& path = p.source.path();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, folder.c_str(),
                                     IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                         IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
        ::close(fd);
        fd = -1;
    }
    alignas(inotify_event) std::array<char, 4096> buf;
    while (true) {
        pollfd pfd{fd, POLLIN, 0};
        if (fd >= 0 && ::poll(&pfd, 1, kStatPollMs) > 0) {
            ::usleep(kSettleMs * 1000);
            while (::read(fd, buf.data(), buf.size()) > 0) {
            }
        } else if (fd < 0) {
            ::usleep(kStatPollMs * 1000);
        }
        (void)p.source.current();
    }
}

std::string urlOf(const std::string& addrText) {
    return "http://" + addrText + "/";
}

int usage(const std::string& message) {
    std::fprintf(stderr, "todo-layout-check: %s (try --preview --help)\n", message.c_str());
    std::fwrite(kUsageLine.data(), 1, kUsageLine.size(), stderr);
    return kUsage;
}

}  // namespace

std::string parseListen(std::string_view text, sockaddr_storage& addr) {
    addr = {};
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return "--listen needs ADDR:PORT, such as 127.0.0.1:8001";
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
        return "--listen needs a port from 0 to 65535 after the last \":\"";
    if (host.empty()) {
        addr.ss_family = AF_UNSPEC;  // every local address
        reinterpret_cast<sockaddr_in6&>(addr).sin6_port = htons(static_cast<uint16_t>(port));
        return {};
    }
    if (host == "localhost") host = "127.0.0.1";
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        const std::string h(host.substr(1, host.size() - 2));
        auto& a6 = reinterpret_cast<sockaddr_in6&>(addr);
        if (inet_pton(AF_INET6, h.c_str(), &a6.sin6_addr) != 1) return "--listen: not an IPv6 address: " + h;
        a6.sin6_family = AF_INET6;
        a6.sin6_port = htons(static_cast<uint16_t>(port));
        return {};
    }
    const std::string h(host);
    auto& a4 = reinterpret_cast<sockaddr_in&>(addr);
    if (inet_pton(AF_INET, h.c_str(), &a4.sin_addr) != 1)
        return "--listen: not an IPv4 address (or [IPv6], or localhost): " + h;
    a4.sin_family = AF_INET;
    a4.sin_port = htons(static_cast<uint16_t>(port));
    return {};
}

int run(int argc, char** argv) {
    std::string listen(kDefaultListen);
    std::string path;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kUsageLine.data(), 1, kUsageLine.size(), stdout);
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return 0;
        }
        if (arg == "--listen") {
            if (i + 1 >= argc) return usage("--listen needs ADDR:PORT");
            listen = argv[++i];
        } else if (arg.starts_with("--listen=")) {
            listen = arg.substr(std::string_view("--listen=").size());
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option for --preview: " + std::string(arg));
        } else if (path.empty()) {
            path = arg;
        } else {
            return usage("--preview shows one layout file");
        }
    }
    if (path.empty()) path = app::kLayoutPath;
    sockaddr_storage addr{};
    if (std::string error = parseListen(listen, addr); !error.empty()) return usage(error);

    static Preview preview(path);
    (void)preview.source.current();

    std::string addrText;
    int fd = -1;
    const bool everywhere = addr.ss_family == AF_UNSPEC;
    const auto port = ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    std::string error;
    fd = everywhere ? server::listenAll(port, addrText, error) : server::listenOn(addr, addrText);
    if (fd < 0) {
        if (!everywhere) error = server::errnoText(errno);
        std::fprintf(stderr, "todo-layout-check: cannot listen on %s: %s\n", listen.c_str(), error.c_str());
        return kCannotServe;
    }

    bool loopback = false;
    if (addr.ss_family == AF_INET) {
        loopback = (ntohl(reinterpret_cast<const sockaddr_in&>(addr).sin_addr.s_addr) >> 24) == 127;
    } else if (addr.ss_family == AF_INET6) {
        loopback = IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
    }
    const std::string portText = addrText.substr(addrText.rfind(':') + 1);
    if (loopback) {
        const std::string bound = addrText.substr(0, addrText.rfind(':'));
        for (std::string_view name : {std::string_view(bound), std::string_view("localhost"),
                                      std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
            std::string host(name);
            if (portText == "80") preview.hosts.push_back(host);
            host += ':';
            host += portText;
            preview.hosts.push_back(std::move(host));
        }
    }

    static server::Router router;
    router.handle("/", server::Handler{pageRoute, &preview});
    router.handle("/.preview/", server::Handler{ownRoute, &preview});
    static const std::vector<int> cpus(kReactors, -1);
    server::ReactorPool* pool = server::ReactorPool::start(cpus, router, error);
    if (pool == nullptr) {
        std::fprintf(stderr, "todo-layout-check: cannot serve the preview: %s\n", error.c_str());
        return kCannotServe;
    }
    std::thread(watch, std::ref(preview)).detach();

    std::string url = urlOf(addrText);
    if (everywhere) url = "http://127.0.0.1:" + portText + "/";
    const std::string where = loopback ? "on this machine only; --listen ADDR:PORT serves another address"
                              : everywhere
                                  ? "on every local address: anyone who can reach this machine can open it"
                                  : "on " + addrText + ": anyone who can reach that address can open it";
    std::printf("todo-layout-check: previewing %s at %s (%s); Ctrl-C stops it\n", path.c_str(), url.c_str(),
                where.c_str());
    std::fflush(stdout);

    const std::string stopped = server::acceptLoop(fd, addrText, *pool);
    std::fprintf(stderr, "todo-layout-check: the preview stopped accepting connections: %s\n",
                 stopped.c_str());
    // Reactor threads are still running: leave without running destructors.
    std::fflush(stderr);
    _exit(kCannotServe);
}

}  // namespace preview
