// The head reader on a typical browser request head, and the response writer composing and
// framing a small page into the write buffer (a transport that drops the bytes).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/body.h"
#include "server/head.h"
#include "server/response.h"

namespace {

// Measures parsing a request head and writing a response, both without a socket. The parsing loop
// resets one parser and reads the same buffer again each time. The response loop parses the head
// once, then resets the body and the response for every page it sends through a WriteBuffer into
// NullTransport. The request refers to the character buffer and the parser, so both must outlive
// its use.
const std::string kHead =
    "GET /index.html?x=1 HTTP/1.1\r\n"
    "Host: localhost:8000\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "\r\n";

void BM_ParseHead(benchmark::State& state) {
    server::HeadParser p;
    std::vector<char> buf(kHead.begin(), kHead.end());
    server::Request r;
    for (auto _ : state) {
        // The parser is reused, so without the reset the next parse would start from the finished
        // state of the last one.
        p.reset();
        auto res = p.parse(buf.data(), buf.size(), false);
        p.request(buf.data(), r);
        benchmark::DoNotOptimize(res);
        benchmark::DoNotOptimize(r.fieldCount);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHead.size()));
}
BENCHMARK(BM_ParseHead);

class NullTransport final : public server::Transport {
  public:
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec*, int) override { return 0; }
    void shutdownWrite() override {}
    void sleepMs(int) override {}
};

void BM_SmallResponse(benchmark::State& state) {
    server::HeadParser p;
    std::vector<char> buf(kHead.begin(), kHead.end());
    p.reset();
    p.parse(buf.data(), buf.size(), false);
    server::Request r;
    p.request(buf.data(), r);
    NullTransport t;
    server::WriteBuffer wb(t);
    server::ReadBuffer rb;
    server::RequestBody body;
    server::Response w;
    std::string page(static_cast<size_t>(state.range(0)), 'x');
    // Overwrites exactly 15 bytes with 15, so the page keeps the size given by the benchmark's
    // argument.
    page.replace(0, 15, "<!DOCTYPE html>");
    for (auto _ : state) {
        // The body is reset first because the response is then reset with it.
        body.reset(r, rb, t);
        w.reset(r, wb, body);
        // Writes in pieces of 64 bytes, and substr shortens the last: 600 bytes make nine full
        // pieces and one of 24.
        for (size_t off = 0; off < page.size(); off += 64) w.write(std::string_view(page).substr(off, 64));
        w.finish();
    }
    // Counts page bytes only, so the head and any framing add time but no throughput.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_SmallResponse)->Arg(600)->Arg(5000);

}  // namespace
