// Whole requests through the connection loop as the reactor runs it: a fresh Connection per
// request (the state of a parked connection carried over), the head reader, the route table,
// the page handler rendering a layout with escaping into the response writer, and the write
// buffer, over a transport that hands out one request per read and drops what is written.
// Counts the heap allocations per request (steady state for the example page: none).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "app/handler.h"
#include "bench/read_layout.h"
#include "server/connection.h"
#include "server/response.h"
#include "server/router.h"
#include "tests/support/count_allocations.h"

namespace {

const std::string kRequest =
    "GET /index.html HTTP/1.1\r\n"
    "Host: localhost:8000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// One request per read; writes are counted and dropped; the connection parks after each reply.
class ReplayTransport final : public server::Transport {
  public:
    ssize_t read(char* buf, size_t n) override {
        if (n < kRequest.size()) return 0;
        kRequest.copy(buf, kRequest.size());
        return static_cast<ssize_t>(kRequest.size());
    }
    int writev(const iovec* iov, int count) override {
        for (int i = 0; i < count; ++i) written += iov[i].iov_len;
        return 0;
    }
    void shutdownWrite() override {}
    void sleepMs(int) override {}
    bool parkWhenIdle() override { return true; }
    size_t written = 0;
};

void requestLoop(benchmark::State& state, const char* layoutPath) {
    app::Layout page;
    std::string layout = readLayout(layoutPath);
    if (layout.empty()) {
        state.SkipWithError("layout not found");
        return;
    }
    if (tmpl::Status st = page.load(std::move(layout)); !st.ok()) {
        state.SkipWithError(std::string(st.message()).c_str());
        return;
    }
    server::Router router;
    router.handle("/", server::Handler{app::pageHandler, &page});
    ReplayTransport t;
    sockaddr_storage peer{};
    server::IdleState idle;
    auto once = [&] {
        server::Connection c(t, router, peer, idle);
        bool parked = c.serve() == server::Connection::Outcome::Idle;
        idle = c.idleState();
        return parked;
    };
    for (int warm = 0; warm < 2; ++warm) {  // the first render runs the escaping analysis
        if (!once()) {
            state.SkipWithError("the connection did not park after a reply");
            return;
        }
    }
    size_t before = gAllocations.load(std::memory_order_relaxed);
    size_t bytesBefore = t.written;
    for (auto _ : state) benchmark::DoNotOptimize(once());
    size_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_request"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(t.written - bytesBefore));
}

void BM_RequestExamplePage(benchmark::State& state) {
    requestLoop(state, "bench/layouts/example.html");
}
BENCHMARK(BM_RequestExamplePage);

void BM_RequestLargePage(benchmark::State& state) {
    requestLoop(state, "bench/layouts/large.html");
}
BENCHMARK(BM_RequestLargePage);

void BM_RequestTablePage(benchmark::State& state) {
    requestLoop(state, "bench/layouts/table.html");
}
BENCHMARK(BM_RequestTablePage);

}  // namespace
