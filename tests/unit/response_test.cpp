// The response writer against an in-memory sink: status line forms, field order, write failures,
// the body room, and writes that leave in one piece. The head plan and the connection's fate are
// tables in head_plan_test; framing by size and version is covered over a socket pair in
// connection_test.

#include "server/response.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "tests/support/recording_transport.h"

namespace server {
namespace {

// One request parsed from `head`, answered by `handle`; returns the bytes sent with the Date
// value replaced by "D", and the response's plan in `plan` when it is given.
template <typename Handle>
std::string respond(const std::string& head, Handle handle, RecordingTransport& sink,
                    HeadPlan* plan = nullptr) {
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
    if (plan != nullptr) *plan = w.plan();
    std::string out = sink.bytes;
    size_t at = out.find("\r\nDate: ");
    if (at != std::string::npos) {
        out.erase(at + 8, 28);
        out[at + 8] = 'D';
    }
    return out;
}

// HTTP/1.1 requires the Host field, so the shortest usable request still carries one.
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
        RecordingTransport sink;
        std::string out = respond(
            c.head, [&](Response& w) { w.writeHeader(c.code); }, sink);
        EXPECT_EQ(c.line, out.substr(0, out.find("\r\n") + 2)) << c.code;
    }
}

TEST(Response, HandlerFieldsSortedThenAddedFields) {
    RecordingTransport sink;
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
    RecordingTransport sink;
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
    RecordingTransport sink;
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

// Bytes copied into the body room and taken in with commitBody() leave as written bytes would:
// the same response, buffered or chunked; no room while a length bounds the writes.
TEST(Response, BodyRoomCopiesCountAsWrites) {
    const auto viaRoom = [](Response& w, std::string_view bytes) {
        const std::span<char> room = w.bodyRoom();
        if (room.size() <= bytes.size()) return w.write(bytes);
        std::memcpy(room.data(), bytes.data(), bytes.size());
        w.commitBody(bytes.size());
        return true;
    };
    const std::vector<std::string> parts = {
        "<p>", "first", "</p>", std::string(1500, 'a'), "<b>", std::string(3000, 'b'), "end"};
    for (size_t upTo : {size_t{3}, parts.size()}) {
        SCOPED_TRACE(upTo);
        RecordingTransport plain, roomy;
        int64_t written[2] = {-1, -1};
        const auto page = [&](Response& w, bool room) {
            for (size_t i = 0; i < upTo; ++i) EXPECT_TRUE(room ? viaRoom(w, parts[i]) : w.write(parts[i]));
            written[room ? 1 : 0] = w.written();
        };
        const std::string want = respond(
            kGet, [&](Response& w) { page(w, false); }, plain);
        EXPECT_EQ(respond(
                      kGet, [&](Response& w) { page(w, true); }, roomy),
                  want);
        EXPECT_EQ(written[1], written[0]);
    }
    RecordingTransport sink;
    respond(
        kGet,
        [](Response& w) {
            EXPECT_TRUE(w.bodyRoom().empty()) << "before the first write";
            w.header().set("Content-Length", "5");
            w.write("ab");
            EXPECT_TRUE(w.bodyRoom().empty()) << "a length bounds the writes";
            w.write("cde");
        },
        sink);
}

TEST(Response, SmallPageLeavesInOneWrite) {
    RecordingTransport sink;
    respond(
        kGet,
        [](Response& w) {
            for (int i = 0; i < 20; ++i) w.write("<li>item</li>\n");
        },
        sink);
    EXPECT_EQ(1, sink.writes);
}

// The body of a chunked message, decoded; "!" when the framing is wrong.
std::string dechunk(std::string_view s) {
    std::string out;
    while (true) {
        // Each turn takes a size line, then that many bytes and their line break. For
        // "5\r\nhello\r\n0\r\n\r\n" the first turn appends "hello", and the second reads 0 and
        // finds only the closing line break.
        size_t eol = s.find("\r\n");
        if (eol == std::string_view::npos) return "!";
        size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
        s.remove_prefix(eol + 2);
        // After the zero chunk exactly one line break may remain, so stray bytes behind the
        // message count as wrong framing.
        if (n == 0) return s == "\r\n" ? out : "!";
        // The size is compared first, which keeps substr() from being asked for a position past
        // the end.
        if (s.size() < n + 2 || s.substr(n, 2) != "\r\n") return "!";
        out.append(s.substr(0, n));
        s.remove_prefix(n + 2);
    }
}

TEST(Response, LongPageEndsWithAWriteThatHoldsNothingBack) {
    struct Case {
        size_t size, piece;
    } cases[] = {{2049, 64}, {5000, 64}, {20474, 100}, {3000, 3000}, {8192, 2048}};
    for (const Case& c : cases) {
        RecordingTransport sink;
        std::string page;
        for (size_t i = 0; i < c.size; ++i) page += static_cast<char>('a' + i % 26);
        respond(
            kGet,
            [&](Response& w) {
                for (size_t off = 0; off < page.size(); off += c.piece)
                    w.write(std::string_view(page).substr(off, c.piece));
            },
            sink);
        ASSERT_FALSE(sink.more.empty());
        EXPECT_FALSE(sink.more.back()) << c.size << ": the last write must not hold bytes back";
        for (size_t i = 0; i + 1 < sink.more.size(); ++i)
            EXPECT_TRUE(sink.more[i]) << c.size << " write " << i;
        EXPECT_EQ(0, sink.pushes) << c.size;
        size_t headEnd = sink.bytes.find("\r\n\r\n");
        ASSERT_NE(std::string::npos, headEnd);
        EXPECT_NE(std::string::npos, sink.bytes.substr(0, headEnd).find("Transfer-Encoding: chunked"))
            << c.size;
        EXPECT_EQ(page, dechunk(std::string_view(sink.bytes).substr(headEnd + 4))) << c.size;
    }
}

// The sizes of the chunks of a chunked message, the last (empty) one left out.
std::vector<size_t> chunkSizes(std::string_view s) {
    std::vector<size_t> sizes;
    while (true) {
        const size_t eol = s.find("\r\n");
        if (eol == std::string_view::npos) return sizes;
        const size_t n = std::stoul(std::string(s.substr(0, eol)), nullptr, 16);
        if (n == 0) return sizes;
        sizes.push_back(n);
        s.remove_prefix(std::min(s.size(), eol + 2 + n + 2));
    }
}

// The chunks the buffering rule makes of writes of these sizes, worked out on their sizes alone:
// a write that fits the free space of the 2,048-byte buffer is copied; one that does not tops a
// buffer that holds bytes up and passes it on, and its rest is treated the same way; a rest that
// does not fit an empty buffer passes on whole. What is left in the buffer ends the body.
std::vector<size_t> chunksByRule(std::initializer_list<size_t> writes) {
    std::vector<size_t> chunks;
    size_t held = 0;
    for (size_t n : writes) {
        while (n > Response::kBodyBuffer - held) {
            if (held == 0) {
                chunks.push_back(n);
                n = 0;
                break;
            }
            n -= Response::kBodyBuffer - held;
            chunks.push_back(Response::kBodyBuffer);
            held = 0;
        }
        held += n;
    }
    if (held != 0) chunks.push_back(held);
    return chunks;
}

// A write announced with beginWrite() and made in pieces leaves exactly as the one write of the
// joined pieces does: the same head (content sniffing sees the same first bytes), the same chunks,
// the same bytes, for every fill of the body buffer before it, for a write just over and far over
// the free space, chunked, ended by closing (HTTP/1.0) and for HEAD.
TEST(Response, AnnouncedWriteInPiecesLeavesAsOneWrite) {
    const std::string kTail = "</p></body>";  // 11 bytes after the value
    struct Value {
        const char* note;
        std::string (*make)(size_t n);
    };
    const Value values[] = {
        {"html from its first byte",
         [](size_t n) {
             std::string v = "<html lang=en>";
             while (v.size() < n) v += static_cast<char>('a' + v.size() % 26);
             return v.substr(0, n);
         }},
        // Sniffed from fewer than 512 bytes the value would pass as text.
        {"a control byte at 400",
         [](size_t n) {
             std::string v(n, 'x');
             if (n > 400) v[400] = '\x01';
             return v;
         }},
    };
    struct Split {
        const char* note;
        size_t first, then;  ///< the first piece's size, then the others'
    };
    const Split splits[] = {{"1 byte, then 1 KiB pieces", 1, 1024},
                            {"pieces of 7", 7, 7},
                            {"511 bytes, then 3000", 511, 3000},
                            {"one piece", SIZE_MAX, SIZE_MAX}};
    const char* requests[] = {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.0\r\n\r\n",
                              "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"};
    for (const char* request : requests) {
        for (size_t fill : {size_t{0}, size_t{17}, size_t{2047}, size_t{2048}}) {
            const size_t room = Response::kBodyBuffer - fill;
            for (size_t n : {room + 1, room + 100'000}) {
                for (const Value& value : values) {
                    const std::string before(fill, 'b');
                    const std::string v = value.make(n);
                    RecordingTransport whole;
                    const std::string want = respond(
                        request,
                        [&](Response& w) {
                            EXPECT_TRUE(w.write(before));
                            EXPECT_TRUE(w.write(v));
                            EXPECT_TRUE(w.write(kTail));
                        },
                        whole);
                    const bool chunked = std::string_view(request).starts_with("GET / HTTP/1.1");
                    if (chunked) {
                        const size_t headEnd = want.find("\r\n\r\n");
                        ASSERT_NE(std::string::npos, headEnd);
                        EXPECT_EQ(chunksByRule({fill, n, kTail.size()}), chunkSizes(want.substr(headEnd + 4)))
                            << fill << " then " << n;
                        std::string page = before;
                        page += v;
                        page += kTail;
                        EXPECT_EQ(page, dechunk(want.substr(headEnd + 4)));
                    }
                    for (const Split& split : splits) {
                        SCOPED_TRACE(testing::Message() << request << " fill " << fill << ", " << n
                                                        << " bytes, " << value.note << ", " << split.note);
                        RecordingTransport pieces;
                        const std::string got = respond(
                            request,
                            [&](Response& w) {
                                EXPECT_TRUE(w.write(before));
                                EXPECT_TRUE(w.beginWrite(v.size()));
                                EXPECT_TRUE(w.bodyRoom().empty()) << "no room lent inside the write";
                                for (size_t at = 0, size = split.first; at < v.size(); size = split.then) {
                                    const std::string_view piece = std::string_view(v).substr(at, size);
                                    EXPECT_TRUE(w.write(piece));
                                    at += piece.size();
                                }
                                EXPECT_TRUE(w.endWrite());
                                EXPECT_TRUE(w.write(kTail));
                                EXPECT_EQ(static_cast<int64_t>(fill + n + kTail.size()), w.written());
                            },
                            pieces);
                        EXPECT_EQ(want, got);
                    }
                }
            }
        }
    }
}

// An announced write that fits the free space is only copied, and the page is still sent with a
// length; one whose pieces fall short of the total, or go past it, cuts the reply off (no last
// chunk: the peer sees the body end early) and closes the connection; a socket that fails inside
// the write fails it and every write after it.
TEST(Response, AnnouncedWriteEdges) {
    {
        RecordingTransport sink;
        const std::string got = respond(
            kGet,
            [](Response& w) {
                EXPECT_TRUE(w.write("<p>"));
                EXPECT_TRUE(w.beginWrite(2045));
                EXPECT_TRUE(w.write(std::string(1000, 'a')));
                EXPECT_TRUE(w.write(std::string(1045, 'a')));
                EXPECT_TRUE(w.endWrite());
                EXPECT_EQ(0u, w.bodyRoom().size()) << "the buffer is full";
            },
            sink);
        EXPECT_NE(std::string::npos, got.find("Content-Length: 2048\r\n"));
        EXPECT_TRUE(got.ends_with("\r\n\r\n<p>" + std::string(2045, 'a')));
    }
    struct Broken {
        const char* note;
        std::string before;  ///< written before the announced write
        size_t total;
        std::vector<size_t> pieces;
    };
    const Broken broken[] = {
        {"short, passing on whole", "", 10'000, {4000}},
        {"short, while gathering the first bytes", "", 10'000, {100}},
        {"short, topping up", "<p>", 5000, {1000}},
        {"a piece past the total", "", 3000, {2000, 2000}},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.note);
        RecordingTransport sink;
        bool endOk = true, later = true;
        HeadPlan plan;
        const std::string got = respond(
            kGet,
            [&](Response& w) {
                EXPECT_TRUE(w.write(b.before));
                EXPECT_TRUE(w.beginWrite(b.total));
                for (size_t size : b.pieces) (void)w.write(std::string(size, 'a'));
                endOk = w.endWrite();
                later = w.write("b");
            },
            sink, &plan);
        EXPECT_FALSE(endOk);
        EXPECT_FALSE(later);
        EXPECT_NE(Closing::No, plan.closing);
        EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "no last chunk";
    }
    {
        RecordingTransport sink;
        sink.failAfter = 0;
        bool begun = false, piece = true, later = true;
        respond(
            kGet,
            [&](Response& w) {
                begun = w.beginWrite(100'000);
                piece = w.write(std::string(100'000, 'a'));  // reaches the socket at once, and fails
                later = w.write("b");
            },
            sink);
        EXPECT_TRUE(begun);
        EXPECT_FALSE(piece);
        EXPECT_FALSE(later);
        EXPECT_EQ("", sink.bytes);
    }
}

TEST(WriteBuffer, FlushAfterAWriteThatHeldBytesBackPushesThem) {
    RecordingTransport sink;
    WriteBuffer wb(sink);
    EXPECT_TRUE(wb.write("head"));
    EXPECT_TRUE(wb.write(std::string(5000, 'x')));  // does not fit: leaves with the head
    EXPECT_EQ((std::vector<bool>{true}), sink.more);
    EXPECT_TRUE(wb.flush());  // nothing buffered, but the transport may hold the tail
    EXPECT_EQ(1, sink.pushes);
    EXPECT_TRUE(wb.flush());
    EXPECT_EQ(1, sink.pushes) << "nothing held any more";
    EXPECT_TRUE(wb.write("tail"));
    EXPECT_TRUE(wb.flush());
    EXPECT_EQ((std::vector<bool>{true, false}), sink.more);
    EXPECT_EQ(1, sink.pushes);
    EXPECT_EQ("head" + std::string(5000, 'x') + "tail", sink.bytes);
}

}  // namespace
}  // namespace server
