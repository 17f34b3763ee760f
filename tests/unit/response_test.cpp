// The response writer against an in-memory sink: status line forms, field order, write
// failures. Framing by size and version is covered over a socket pair in connection_test.

#include "server/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

// Collects what reaches the socket; fails every write once `failAfter` writes went through.
class Sink final : public Transport {
  public:
    std::string bytes;
    int writes = 0;
    int failAfter = 1 << 30;
    ssize_t read(char*, size_t) override { return 0; }
    int writev(const iovec* iov, int count) override {
        if (writes++ >= failAfter) return EPIPE;
        for (int i = 0; i < count; ++i)
            bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return 0;
    }
    void shutdownWrite() override {}
    void sleepMs(int) override {}
};

// One request parsed from `head`, answered by `handle`; returns the bytes sent with the Date
// value replaced by "D".
template <typename Handle>
std::string respond(const std::string& head, Handle handle, Sink& sink) {
    std::vector<char> buf(head.begin(), head.end());
    HeadParser p;
    p.reset();
    EXPECT_EQ(static_cast<int>(HeadResult::Complete),
              static_cast<int>(p.parse(buf.data(), buf.size(), false)));
    Request r;
    p.request(buf.data(), r);
    WriteBuffer wb(sink);
    ReadBuffer rb;
    RequestBody body;
    body.reset(r, rb, sink);
    Response w;
    w.reset(r, wb, body);
    handle(w);
    w.finish();
    std::string out = sink.bytes;
    size_t at = out.find("\r\nDate: ");
    if (at != std::string::npos) {
        out.erase(at + 8, 28);
        out[at + 8] = 'D';
    }
    return out;
}

const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(Response, StatusLineForms) {
    struct Case {
        int code;
        const char* head;
        const char* line;
    } cases[] = {
        {200, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
        {404, "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n"},
        {418, "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 418 I'm a teapot\r\n"},
        {299, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 299 status code 299\r\n"},
        {42, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 042 status code 42\r\n"},
    };
    for (const Case& c : cases) {
        Sink sink;
        std::string out = respond(
            c.head, [&](Response& w) { w.writeHeader(c.code); }, sink);
        EXPECT_EQ(c.line, out.substr(0, out.find("\r\n") + 2)) << c.code;
    }
}

TEST(Response, HandlerFieldsSortedThenAddedFields) {
    Sink sink;
    std::string out = respond(
        kGet,
        [](Response& w) {
            w.header().set("X-B", "2");
            w.header().set("Cache-Control", "no-store");
            w.header().set("A-First", "1");
            w.write("<p>x");
        },
        sink);
    EXPECT_EQ(
        "HTTP/1.1 200 OK\r\nA-First: 1\r\nCache-Control: no-store\r\nX-B: 2\r\nDate: D\r\nContent-Length: "
        "4\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n<p>x",
        out);
}

TEST(Response, StatusWithoutBody) {
    Sink sink;
    std::string out = respond(
        kGet,
        [](Response& w) {
            w.writeHeader(204);
            EXPECT_FALSE(w.write("x")) << "no body for 204";
        },
        sink);
    EXPECT_EQ("HTTP/1.1 204 No Content\r\nDate: D\r\n\r\n", out);
}

TEST(Response, WritesFailAfterTheSocketFails) {
    Sink sink;
    sink.failAfter = 0;
    bool first = true, later = true;
    respond(
        kGet,
        [&](Response& w) {
            first = w.write(std::string(5000, 'a'));  // reaches the socket at once, and fails
            later = w.write("b");
        },
        sink);
    EXPECT_FALSE(first);
    EXPECT_FALSE(later);
    EXPECT_EQ("", sink.bytes);
}

TEST(Response, SmallPageLeavesInOneWrite) {
    Sink sink;
    respond(
        kGet,
        [](Response& w) {
            for (int i = 0; i < 20; ++i) w.write("<li>item</li>\n");
        },
        sink);
    EXPECT_EQ(1, sink.writes);
}

}  // namespace
}  // namespace server
