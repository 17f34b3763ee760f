// The connection loop and the response writer over a socket pair: each case sends a byte stream
// (often two requests, to see whether the connection was kept) and compares every byte the
// server sends until it closes. Date values are replaced by "D".

#include "server/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "server/clock.h"

namespace server {
namespace {

// Bodies by path: small, chunk edges, many small pieces, empty, a fault midway, short of the
// handler's length, and a request marked too large once the head is out.
void testHandler(void*, Response& w, const Request& r) {
    // A path that matches no branch, such as /empty or the //s of the CONNECT case, writes nothing
    // and is expected to give a 200 with Content-Length: 0.
    if (r.path == "/s") {
        // Five bytes stay in the body buffer until the handler returns, so the reply can announce
        // Content-Length: 5 (see kSmall).
        w.write("hello");
    } else if (r.path == "/x2049") {
        // One byte more than the buffer's 2048, in a single write: the expected reply is one chunk
        // of 0x801 = 2049 bytes, not a split into 2048 and 1.
        w.write(std::string(2049, 'a'));
    } else if (r.path == "/p2048+1") {
        // Exactly 2048 bytes, then one more: the full buffer goes out as chunk 800 and the "b"
        // follows in a chunk of its own.
        w.write(std::string(2048, 'a'));
        w.write("b");
    } else if (r.path == "/big") {
        // 50 writes of 100 bytes make 5000. The chunks follow the buffer and not the writes: 2048
        // + 2048 + 904, in hex 800, 800 and 388.
        for (int i = 0; i < 50; ++i) w.write(std::string(100, 'c'));
    } else if (r.path == "/throw") {
        // These ten bytes are still held when the exception is thrown, so the peer is expected to
        // see none of them, nor a head.
        w.write("0123456789");
        throw std::runtime_error("boom");
    } else if (r.path == "/short") {
        // Announces ten bytes but writes five. The connection cannot be kept after that, because
        // the client would take the start of the next reply as the missing five.
        w.header().set("Content-Length", "10");
        w.write("hello");
    } else if (r.path == "/probe") {  // a long render: a checkpoint between two writes
        w.write("hello");
        // The checkpoint is expected to return true whether or not the peer has ended its sending
        // side; only the framing of the reply differs between the two.
        EXPECT_TRUE(w.checkpoint());
        w.write("world");
    } else if (r.path == "/probe-first") {  // a checkpoint before anything was written
        // With no body bytes held there is nothing to derive a type from, so the head this sends
        // is expected to have no Content-Type.
        EXPECT_TRUE(w.checkpoint());
        w.write("hello");
    } else if (r.path == "/late") {
        w.write(std::string(2049, 'a'));  // passes on: the head is out
        // The 200 has already been sent and cannot be changed, so the mark can show only in how
        // the connection ends; HowItEnds checks that.
        w.requestTooLarge();
    }
}

// When the test's end of the socket pair ends its sending side.
enum class PeerEnds : uint8_t {
    AfterSending,   ///< once the input is sent, while the server may already be serving
    BeforeServing,  ///< before the server starts (the input must fit the socket's buffer)
    Never,          ///< the input must make the server close
};

// Runs the server on a second thread and sends and reads on this one. It returns only after the
// server has closed its end, so each case needs an input, or an end of input, that makes serve()
// finish.
std::string exchange(const std::string& input, PeerEnds ends = PeerEnds::AfterSending) {
    int sv[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    Router router;
    router.handle("/", Handler{testHandler, nullptr});
    auto send = [&] {
        size_t off = 0;
        // send() may take only part of the input, so the loop goes on from the offset reached.
        while (off < input.size()) {
            // The server may close before it has read everything, as after a malformed head.
            // MSG_NOSIGNAL turns the write to a closed socket into an error that ends the loop,
            // where SIGPIPE would kill the test process.
            ssize_t n = ::send(sv[1], input.data() + off, input.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        // Ends one direction only: the server sees the end of the input after the last request and
        // leaves its keep-alive loop, while its replies can still be read here.
        if (ends != PeerEnds::Never) ::shutdown(sv[1], SHUT_WR);
    };
    // Done before the server thread exists, so the end of the input is already visible when a
    // handler reaches its checkpoint and the case does not depend on timing.
    if (ends == PeerEnds::BeforeServing) send();
    // The lambda uses sv and router by reference, so the thread must be joined before this
    // function returns.
    std::thread server([&] {
        FdTransport t(sv[0]);
        // A socket pair has no network address, so the connection is given a zeroed one.
        sockaddr_storage peer{};
        Connection c(t, router, peer);
        // Returns when the connection is over; the close that follows gives the reading loop below
        // its end of file.
        c.serve();
        ::close(sv[0]);
    });
    // All the input is sent before the first reply is read, so what the server writes in the
    // meantime must fit the socket's buffer, or both sides could block.
    if (ends != PeerEnds::BeforeServing) send();
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(sv[1], buf, sizeof buf);
        // Zero is the server's close. An error ends the loop too, and what arrived before it is
        // still compared.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    server.join();
    ::close(sv[1]);
    // Each "Date: " field holds 29 bytes ending in " GMT"; replace them by "D".
    std::string norm;
    // Walks over every reply in the stream, as pipelined requests give several Date fields.
    for (size_t i = 0;;) {
        size_t at = out.find("\r\nDate: ", i);
        // The marker is 8 bytes long, so the value starts at at + 8 and its " GMT" at offset 25 of
        // the 29. A value that is cut off or ends differently is left as it is, with all that
        // follows, so that the comparison fails and shows it.
        if (at == std::string::npos || at + 8 + 29 > out.size() || out.compare(at + 8 + 25, 4, " GMT") != 0) {
            norm += out.substr(i);
            return norm;
        }
        // Copies everything up to and including "Date: "; the value is then skipped by moving i
        // past its 29 bytes.
        norm += out.substr(i, at + 8 - i);
        norm += "D";
        i = at + 8 + 29;
    }
}

// Most often appended to another request: its reply shows up in the output only if the connection
// was kept and the first request was consumed to its exact end.
const std::string kGet = "GET /s HTTP/1.1\r\nHost: x\r\n\r\n";
// The reply to kGet on a kept connection. HTTP/1.1 keeps connections by default, so it has no
// Connection field.
const std::string kSmall =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello";
// The reply from /s when the server has decided, before the head goes out, that it will close.
const std::string kSmallClose =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nhello";
// The head alone; each case appends its own chunk lines and trailer.
const std::string kChunkedPost = "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
// What stands between the status and the text in replies to heads that were refused. They have
// neither Date nor Content-Length, so the text ends where the connection closes.
const std::string kTwo = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

// The input may hold several requests, and the wanted text is then all their replies joined in
// order.
struct Case {
    const char* note;
    std::string input;
    std::string want;
};

// Each case gets a new socket pair and connection, and a mismatch does not stop the later ones.
// The trace puts the case's note into the failure message.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(c.want, exchange(c.input));
    }
}

// The framing depends on whether the whole body is known when the head goes out. If it is, the
// length is announced; if not, HTTP/1.1 uses chunks and HTTP/1.0 ends the body by closing, even
// when keep-alive was asked for. HEAD replies for the large and the empty body show no framing
// field.
TEST(Connection, KeepAliveAndFraming) {
    std::string chunkHead =
        "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    // All bytes are alike, so substr(0, n) can stand for any n-byte piece of the body.
    std::string big(5000, 'c');
    run({
        {"pipelined requests answered in order", kGet + kGet, kSmall + kSmall},
        {"HTTP/1.0 closes", "GET /s HTTP/1.0\r\n\r\n" + kGet,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\nhello"},
        {"HTTP/1.0 keep-alive stays", "GET /s HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: keep-alive\r\n\r\nhello" +
             kSmall},
        {"Connection: close", "GET /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nhello"},
        {"one write of 2049 bytes is one chunk", "GET /x2049 HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         chunkHead + "801\r\n" + std::string(2049, 'a') + "\r\n0\r\n\r\n" + kSmall},
        {"2048 then 1", "GET /p2048+1 HTTP/1.1\r\nHost: x\r\n\r\n",
         chunkHead + "800\r\n" + std::string(2048, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n"},
        {"5000 bytes in small pieces", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n",
         chunkHead + "800\r\n" + big.substr(0, 2048) + "\r\n800\r\n" + big.substr(0, 2048) + "\r\n388\r\n" +
             big.substr(0, 904) + "\r\n0\r\n\r\n"},
        {"HTTP/1.0 large body ends by closing", "GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + kGet,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + big},
        {"HEAD small", "HEAD /s HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\n" +
             kSmall},
        {"HEAD large", "HEAD /big HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kSmall},
        {"HEAD empty", "HEAD /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n"},
        {"GET empty", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"HTTP/1.0 keep-alive empty", "GET /empty HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
    });
}

// Most of these replies are made without the test handler. The two cases with 100-continue differ
// in who reads the body: /s never does, so no 100 is sent and the connection closes, as the client
// may or may not send the body; OPTIONS * reads it, so the 100 goes out first.
TEST(Connection, ServerReplies) {
    // The redirect text is 35 fixed bytes plus the escaped target: 35 + 6 = 41 for /s?x=1, 35 + 22
    // = 57 for the target with &lt; and &amp;, and 35 + 1 = 36 for /.
    run({
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + kSmall},
        {"OPTIONS * with a small body",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + kGet,
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n" + kSmall},
        {"OPTIONS * with a body over 4096 bytes",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'z'),
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
        {"GET *", "GET * HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"GET * HTTP/1.0", "GET * HTTP/1.0\r\n\r\n",
         "HTTP/1.0 400 Bad Request\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"redirect", "GET /a/../s?x=1 HTTP/1.1\r\nHost: x\r\n\r\n" + kGet,
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
         "/s?x=1\r\nDate: D\r\n"
         "Content-Length: 41\r\n\r\n<a href=\"/s?x=1\">Moved Permanently</a>.\n\n" +
             kSmall},
        {"redirect escapes the location and the body", "GET //a%20b/'?q=<& HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: "
         "/a%20b/%27?q=<&\r\n"
         "Date: D\r\nContent-Length: 57\r\n\r\n<a href=\"/a%20b/%27?q=&lt;&amp;\">Moved "
         "Permanently</a>.\n\n"},
        {"redirect for HEAD has no body", "HEAD /./s HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /s\r\nDate: "
         "D\r\n\r\n"},
        {"redirect for POST has no type", "POST //s HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /s\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"absolute target without a path", "GET http://h HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /\r\nDate: "
         "D\r\n"
         "Content-Length: 36\r\n\r\n<a href=\"/\">Moved Permanently</a>.\n\n"},
        {"CONNECT with an authority", "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
         "nosniff\r\n"
         "Date: D\r\nContent-Length: 19\r\n\r\n404 page not found\n"},
        {"CONNECT with a path is not cleaned", "CONNECT //s HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"other expectation", "GET /s HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n" + kGet,
         "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n"},
        {"100-continue never answered by a page",
         "POST /s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc" + kGet,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nhello"},
        {"100-continue answered when OPTIONS reads the body",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n"},
        {"a handler fault sends nothing the body buffer held",
         "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, ""},
    });
}

// A checkpoint after the peer ended its sending side sends what the response holds, the head
// included, so the body has no announced length: chunked for HTTP/1.1, ended by closing for
// HTTP/1.0. A peer that has not ended gets the response as usual.
TEST(Connection, CheckpointAfterThePeerEnded) {
    // The type is present because "hello" was already held when the checkpoint sent the head.
    const std::string chunkedText =
        "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
        "chunked\r\n\r\n";
    // Hides the Case above in order to carry the moment at which the peer ends.
    struct Case {
        const char* note;
        std::string input;
        PeerEnds ends;
        std::string want;
    } cases[] = {
        {"HTTP/1.1: chunked, the held bytes as the first chunk; the next request is served",
         "GET /probe HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, PeerEnds::BeforeServing,
         chunkedText + "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n" + kSmall},
        {"HTTP/1.0: no length, ended by closing", "GET /probe HTTP/1.0\r\n\r\n" + kGet,
         PeerEnds::BeforeServing,
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhelloworld"},
        {"nothing held: the head alone, without a type and without an empty chunk",
         "GET /probe-first HTTP/1.1\r\nHost: x\r\n\r\n", PeerEnds::BeforeServing,
         "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        {"HEAD: the head alone", "HEAD /probe HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, PeerEnds::BeforeServing,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kSmall},
        {"a peer still sending gets the length",
         "GET /probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", PeerEnds::Never,
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 10\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nhelloworld"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        // Calls exchange() directly, since run() would use AfterSending, where the checkpoint
        // might run before or after the end of the input.
        EXPECT_EQ(c.want, exchange(c.input, c.ends));
    }
}

// The handler never reads a body, so the connection has to get past it to reach the next request.
// A second kSmall proves that the end of the body was found exactly. Where it cannot be found, the
// first reply already says close, so the drain must come before the head is sent.
TEST(Connection, RequestBodies) {
    std::string post10k =
        "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + std::string(10000, 'p');
    // The trailer with a NUL gives its length, 13, because a string built from the bare literal
    // would stop at the NUL. The 300000 declared bytes exceed 256 KiB = 262144, and the case sends
    // only 1000 of them, so the declared length alone decides.
    run({
        {"a body is drained and the connection kept", post10k + kGet, kSmall + kSmall},
        {"stray CR LF after a POST is skipped",
         "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab\r\n" + kGet, kSmall + kSmall},
        {"stray CR LF after a GET is malformed", kGet + "\r\n" + kGet,
         kSmall + "HTTP/1.1 400 Bad Request" + kTwo + "400 Bad Request"},
        {"chunked body drained",
         "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + kGet,
         kSmall + kSmall},
        {"chunked body with extension and trailer",
         "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;a=b\r\nhello\r\n0\r\nT: "
         "v\r\n\r\n" +
             kGet,
         kSmall + kSmall},
        {"broken chunked body closes",
         "POST /s HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" + kGet, kSmallClose},
        {"white space before an extension is kept", kChunkedPost + "5 ;a=b\r\nhello\r\n0\r\n\r\n" + kGet,
         kSmall + kSmall},
        {"size line ending in a space closes", kChunkedPost + "5 \r\nhello\r\n0\r\n\r\n" + kGet, kSmallClose},
        {"size line ending in a tab closes", kChunkedPost + "5\t\r\nhello\r\n0\r\n\r\n" + kGet, kSmallClose},
        {"last chunk line ending in a space closes", kChunkedPost + "0 \r\n\r\n" + kGet, kSmallClose},
        {"NUL in a trailer closes", kChunkedPost + std::string("0\r\nT: a\0b\r\n\r\n", 13) + kGet,
         kSmallClose},
        {"control byte in a trailer closes", kChunkedPost + "0\r\nT: a\x02\r\n\r\n" + kGet, kSmallClose},
        {"folded trailer line is kept", kChunkedPost + "0\r\nT: a\r\n b\r\n\r\n" + kGet, kSmall + kSmall},
        {"declared body over 256 KiB is given up",
         "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n" + std::string(1000, 'p'),
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nhello"},
        {"HTTP/1.0 keep-alive with a large body gets close",
         "POST /s HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 300000\r\n\r\n",
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nhello"},
    });
}

// A peer that has sent its whole request; records how much of it the server read and whether it
// shut down its sending side before closing.
class ScriptedPeer final : public Transport {
  public:
    // Holds the whole input from the start, so reads never block and the tests need no thread.
    explicit ScriptedPeer(std::string in) : in_(std::move(in)) {}
    ssize_t read(char* buf, size_t n) override {
        // readTo never passes the end of in_, so the subtraction cannot wrap. Once all is read, k
        // is 0, which stands for the peer's end of input.
        size_t k = std::min(n, in_.size() - readTo);
        std::memcpy(buf, in_.data() + readTo, k);
        readTo += k;
        return static_cast<ssize_t>(k);
    }
    // Takes all the pieces at once and returns 0, not a byte count, so partial writes are not
    // exercised here.
    int writev(const iovec* iov, int count) override {
        for (int i = 0; i < count; ++i) out.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
        return 0;
    }
    // Keeps a count beside the flag, so that a second shutdown of the same connection shows up.
    void shutdownWrite() override {
        shutDown = true;
        ++shutdowns;
    }
    // Counts the wait without sleeping, so the cases that give up a body finish at once.
    void sleepMs(int) override { ++waits; }
    // Bytes handed to the server so far; equal to the input's size exactly when everything was
    // read.
    size_t readTo = 0;
    bool shutDown = false;
    int shutdowns = 0, waits = 0;
    std::string out;

  private:
    std::string in_;
};

// A body the connection closes after is still drained up to the drain limit, after the sending
// side is shut down (the peer has the whole reply and its end), so that closing never leaves
// unread bytes behind (which would reset the connection and cut off the reply); a longer one is
// given up, with the wait before closing.
TEST(Connection, BodiesOfRequestsThatClose) {
    struct Case {
        const char* note;
        std::string head;
        // Number of body bytes appended to the head; it must match the head's Content-Length, or
        // the drain would see another end.
        size_t body;
        // The first tells whether the whole input must have been read, the second whether the
        // sending side must have been shut down.
        bool drained, shutDown;
    } cases[] = {
        {"HTTP/1.0", "POST /s HTTP/1.0\r\nContent-Length: 10000\r\n\r\n", 10000, true, true},
        {"Connection: close",
         "POST /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10000\r\n\r\n", 10000, true,
         true},
        {"HTTP/1.0 over the drain limit", "POST /s HTTP/1.0\r\nContent-Length: 300000\r\n\r\n", 300000, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::string in = c.head + std::string(c.body, 'p');
        ScriptedPeer peer(in);
        Router router;
        router.handle("/", Handler{testHandler, nullptr});
        sockaddr_storage addr{};
        Connection conn(peer, router, addr);
        EXPECT_EQ(Connection::Outcome::Close, conn.serve());
        // Comparing two booleans would print only true or false, so the position reached is added
        // to the message.
        EXPECT_EQ(c.drained, peer.readTo == in.size()) << peer.readTo;
        EXPECT_EQ(c.shutDown, peer.shutDown);
    }
}

// How the connection ends after each kind of reply: how many replies went out (a second request
// follows each first one), whether the sending side was shut down (once at most), whether the
// wait before closing came, and whether the whole input was read.
TEST(Connection, HowItEnds) {
    // Over the drain limit, and on an HTTP/1.1 connection that would otherwise be kept, so the
    // body alone forces the close.
    const std::string post300k = "POST /s HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n";
    struct Case {
        const char* note;
        std::string input;
        int replies, shutdowns, waits;
        // Left empty for the other cases, where how far the server read ahead is not checked.
        std::optional<bool> readAll = {};  ///< only where a body decides it
    } cases[] = {
        {"kept", kGet + kGet, 2, 0, 0},
        {"short of the handler's length: closed", "GET /short HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, 1, 0, 0},
        {"marked too large after the head: closed with the wait",
         "GET /late HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, 1, 1, 1},
        {"a handler fault: closed at once", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n" + kGet, 0, 0, 0},
        {"body too large for the drain before the head: the wait, nothing more read",
         post300k + std::string(300000, 'p') + kGet, 1, 1, 1, false},
        {"closing with the body unread: shut down, drained, closed",
         "POST /s HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n" +
             std::string(10, 'p'),
         1, 1, 0, true},
        {"closing with a body too long to drain: shut down once, then the wait",
         "POST /s HTTP/1.0\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'p'), 1, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        ScriptedPeer peer(c.input);
        Router router;
        router.handle("/", Handler{testHandler, nullptr});
        sockaddr_storage addr{};
        Connection conn(peer, router, addr);
        // Even the kept connection ends in Close, because the scripted input runs out after its
        // second request.
        EXPECT_EQ(Connection::Outcome::Close, conn.serve());
        int replies = 0;
        // Counts status lines by their start, stepping over the 7 bytes of each match. This relies
        // on the handler's bodies never containing that text.
        for (size_t at = 0; (at = peer.out.find("HTTP/1.", at)) != std::string::npos; at += 7) ++replies;
        // Prints only the start of the output, enough to show the first head.
        EXPECT_EQ(c.replies, replies) << peer.out.substr(0, 300);
        EXPECT_EQ(c.shutdowns, peer.shutdowns);
        EXPECT_EQ(c.waits, peer.waits);
        if (c.readAll) {
            EXPECT_EQ(*c.readAll, peer.readTo == c.input.size()) << peer.readTo;
        }
    }
}

TEST(Connection, EarlyReplies) {
    // The status serves as status line and as body text, so a detail after the colon appears in
    // both. The 501 case is written out in full because its text differs from its status.
    auto reply = [](const std::string& status) { return "HTTP/1.1 " + status + kTwo + status; };
    // No bytes at all get no reply, while a head that stops halfway gets a 400. The refusal is
    // sent as HTTP/1.1 even when the request named another version.
    run({
        {"peer leaves at once", "", ""},
        {"malformed request line", "GARBAGE\r\n\r\n", reply("400 Bad Request")},
        {"head cut off", "GET / HTTP/1.1\r\nHost: x\r\n", reply("400 Bad Request")},
        {"missing host", "GET / HTTP/1.1\r\n\r\n", reply("400 Bad Request: missing required Host header")},
        {"malformed host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n",
         reply("400 Bad Request: malformed Host header")},
        {"invalid header name", "GET / HTTP/1.1\r\nHost: x\r\nA b: c\r\n\r\n",
         reply("400 Bad Request: invalid header name")},
        {"invalid header value", "GET / HTTP/1.1\r\nHost: x\r\nA: \x7f\r\n\r\n",
         reply("400 Bad Request: invalid header value")},
        {"unsupported version", "GET / HTTP/3.0\r\nHost: x\r\n\r\n",
         reply("505 HTTP Version Not Supported: unsupported protocol version")},
        {"unsupported coding", "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         "HTTP/1.1 501 Not Implemented" + kTwo + "Unsupported transfer encoding"},
    });
}

TEST(Connection, LongHeads) {
    // Heads that outgrow the read buffer's first blocks, so that the block moves once the head
    // is complete: the request must keep its method and path.
    std::string fields;
    // Thirteen lines of about 1007 bytes each, some 13 KB in all.
    for (int i = 0; i < 13; ++i) fields += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
    // The short request after the long one checks that bytes following the head are still found
    // after the move.
    run({
        {"long HEAD", "HEAD /s HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n",
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 5\r\nContent-Type: text/plain; "
         "charset=utf-8\r\n\r\n"},
        {"long GET then a short one", "GET /s HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + kGet,
         kSmall + kSmall},
    });
}

TEST(Connection, HeadBudget) {
    // Header lines filling the whole budget without the ending empty line.
    std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
    // 1005 bytes: 3 for the name, 1000 for the value and 2 for the line end.
    std::string line = "X: " + std::string(1000, 'y') + "\r\n";
    while (head.size() + line.size() <= kHeadBudget) head += line;
    // Fills the rest with an unfinished line. The loop stops at or below the budget, so the
    // subtraction cannot wrap.
    head += std::string(kHeadBudget - head.size(), 'z');
    // Must hold before going on: a shorter head would end as one that is cut off and get a 400
    // instead of the 431.
    ASSERT_EQ(kHeadBudget, head.size());
    EXPECT_EQ("HTTP/1.1 431 Request Header Fields Too Large" + kTwo + "431 Request Header Fields Too Large",
              exchange(head));

    // A head that ends within the budget is served.
    std::string fits = "GET /s HTTP/1.1\r\nHost: x\r\n";
    while (fits.size() + line.size() + 2 <= 100000) fits += line;
    // The loop's + 2 leaves room for this empty line, so the complete head is at most 100000
    // bytes.
    EXPECT_EQ(kSmall, exchange(fits + "\r\n"));
}

TEST(Clock, HttpDate) {
    // Exactly the 29 bytes of the date, with no room for a terminating NUL, hence the explicit
    // length in the comparison. exchange() relies on the same width.
    char out[29];
    formatHttpDate(1805016413, out);  // 2027-03-14 09:26:53 UTC
    EXPECT_EQ("Sun, 14 Mar 2027 09:26:53 GMT", std::string(out, 29));
}

}  // namespace
}  // namespace server
