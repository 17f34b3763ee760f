/*
 * Runs a table of raw HTTP request heads through HeadParser and compares the final result and, for
 * a complete head, the parsed request. The table is shared by three tests that differ in how the
 * bytes arrive: all at once, one at a time, or placed against an unreadable page. A reader is
 * reset, then given the buffer with the end-of-stream flag false; if the answer is still Partial,
 * it gets the same bytes again with the flag true. Request facts are taken from the buffer that
 * was parsed, because the parser rewrites bytes in place. Three further tests pin down when an
 * answer comes, where the head ends and which block the request's views refer to.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head reader fed whole and one byte at a time: results, and the request facts they carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/head.h"
#include "tests/unit/guarded_pages.h"

namespace server {
namespace {

using R = HeadResult;

// A member left null or without a value is not compared, so a case names just the facts it is
// about. An empty string is different from null: .query = "" demands an empty query. The table
// uses designated initializers, so a new member has to be named there in the order of declaration
// here.
struct Expect {
    const char* method = nullptr;
    const char* path = nullptr;
    const char* query = nullptr;
    const char* host = nullptr;
    // A request without a body expects 0 and a chunked one expects -1, so both numbers are real
    // expectations and not marks for "unset".
    std::optional<int64_t> length;
    std::optional<bool> chunked;
    // Compared with what closesAfterReply() derives from the request's intent, so it can be given
    // without naming the exact intent, as the HTTP/1.0 keep-alive case with a coding does.
    std::optional<bool> close;
    const char* field = nullptr;  ///< "name=value" of the first field after Host
    std::optional<ConnectionIntent> intent;
    std::optional<Expectation> expectation;
};

// One stream and the answer it must end in, whichever way the bytes are delivered.
struct Case {
    const char* note;
    // Built from a string literal, so a zero byte in the literal would cut the input short there.
    // A hex escape takes in all hex digits that follow it, which is why the escapes in the table
    // are followed by bytes such as z, g or a space.
    std::string input;  ///< the whole stream; the peer closes after it
    // The answer after the end of the stream has been reported, where that was needed; Partial is
    // therefore not a useful value here.
    HeadResult result;
    // Read only when the result is Complete, so error cases leave it out.
    Expect want = {};
};

// Built on the first call and shared by the tests as const data; they copy an input before parsing
// it, since the parser writes into its buffer.
const std::vector<Case>& cases() {
    // Several cases hold two faults to fix which one is reported: a bad value in A comes before
    // the bad name "B c", yet InvalidHeaderName is expected. The lengths probe overflow:
    // 9223372036854775807 is the largest int64_t and passes, one more is refused, and
    // 184467440737095516160 is ten times 2^64, which would wrap to 0 in unchecked 64-bit
    // arithmetic. The case with leading zeros shows that counting digits is not enough to detect
    // overflow.
    static const std::vector<Case> all = {
        {"simple GET",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         R::Complete,
         {.method = "GET",
          .path = "/",
          .query = "",
          .host = "x",
          .length = 0,
          .chunked = false,
          .close = false,
          .intent = ConnectionIntent::Keep}},
        {"bare line feeds", "GET /a HTTP/1.1\nHost: x\n\n", R::Complete, {.method = "GET", .path = "/a"}},
        {"path decoded, query raw",
         "GET /a%20b?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n",
         R::Complete,
         {.path = "/a b", .query = "q=%zz"}},
        {"encoded slash decoded",
         "GET /a%2F..%2Fb HTTP/1.1\r\nHost: x\r\n\r\n",
         R::Complete,
         {.path = "/a/../b"}},
        {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"escape cut short", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"absolute target host wins",
         "GET http://example.com/a?x HTTP/1.1\r\nHost: other\r\n\r\n",
         R::Complete,
         {.path = "/a", .query = "x", .host = "example.com"}},
        {"absolute target without path",
         "GET http://example.com HTTP/1.1\r\nHost: h\r\n\r\n",
         R::Complete,
         {.path = ""}},
        {"relative target", "GET a/b HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"control byte in target", "GET /\x7f HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"asterisk target",
         "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
         R::Complete,
         {.method = "OPTIONS", .path = "*"}},
        {"connect authority needs no host",
         "CONNECT example.com:443 HTTP/1.1\r\n\r\n",
         R::Complete,
         {.method = "CONNECT", .path = "", .host = "example.com:443"}},
        {"connect with bad port", "CONNECT example.com:x HTTP/1.1\r\n\r\n", R::BadRequest},
        {"lower-case method kept", "get / HTTP/1.1\r\nHost: x\r\n\r\n", R::Complete, {.method = "get"}},
        {"method with a non-token byte", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"one space only", "GET /\r\nHost: x\r\n\r\n", R::BadRequest},
        {"empty request line", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", R::BadRequest},
        {"version with two digits", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", R::BadRequest},
        {"version 1.2 is like 1.1", "GET / HTTP/1.2\r\n\r\n", R::MissingHost},
        {"version 3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", R::VersionNotSupported},
        {"version before host", "GET / HTTP/2.0\r\n\r\n", R::VersionNotSupported},
        {"HTTP/1.0 needs no host",
         "GET / HTTP/1.0\r\n\r\n",
         R::Complete,
         {.host = "", .close = true, .intent = ConnectionIntent::Close10}},
        {"missing host", "GET / HTTP/1.1\r\nX: y\r\n\r\n", R::MissingHost},
        {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", R::BadRequest},
        {"empty host is valid", "GET / HTTP/1.1\r\nHost:\r\n\r\n", R::Complete, {.host = ""}},
        {"host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", R::MalformedHost},
        {"host name case-insensitive", "GET / HTTP/1.1\r\nhOST: h:80\r\n\r\n", R::Complete, {.host = "h:80"}},
        {"space in a name", "GET / HTTP/1.1\r\nHost: x\r\nFoo : bar\r\n\r\n", R::InvalidHeaderName},
        {"tab in a name", "GET / HTTP/1.1\r\nHost: x\r\nFoo\t: bar\r\n\r\n", R::BadRequest},
        {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", R::InvalidHeaderValue},
        {"DEL in a value", "GET / HTTP/1.0\r\nX: a\x7fz\r\n\r\n", R::InvalidHeaderValue},
        {"tab and high bytes in a value",
         "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\xff\r\n\r\n",
         R::Complete,
         {.field = "X=a\tb\xff"}},
        {"names checked before values", "GET / HTTP/1.1\r\nHost: x\r\nA: \x01\r\nB c: d\r\n\r\n",
         R::InvalidHeaderName},
        {"malformed host before names", "GET / HTTP/1.1\r\nB c: d\r\nHost: a b\r\n\r\n", R::MalformedHost},
        {"value trimmed",
         "GET / HTTP/1.1\r\nHost: x\r\nX: \t a b \t\r\n\r\n",
         R::Complete,
         {.field = "X=a b"}},
        {"continuation joined by one space",
         "GET / HTTP/1.1\r\nHost: x\r\nX: a \r\n \t b \r\n\tc\r\n\r\n",
         R::Complete,
         {.field = "X=a b c"}},
        {"continuation after the request line", "GET / HTTP/1.1\r\n X: a\r\nHost: x\r\n\r\n", R::BadRequest},
        {"line without a colon", "GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", R::BadRequest},
        {"empty name ignored",
         "GET / HTTP/1.1\r\nHost: x\r\n: v\r\nY: z\r\n\r\n",
         R::Complete,
         {.field = "Y=z"}},
        {"content length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
         R::Complete,
         {.length = 5, .chunked = false}},
        {"equal lengths merged",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length:  5\r\n\r\n",
         R::Complete,
         {.length = 5}},
        {"different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         R::BadRequest},
        {"length not a number", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5x\r\n\r\n", R::BadRequest},
        {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", R::BadRequest},
        {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", R::BadRequest},
        {"largest length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
         R::Complete,
         {.length = INT64_MAX}},
        {"leading zeros beyond 19 digits",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 000000000000000000000005\r\n\r\n",
         R::Complete,
         {.length = 5}},
        {"length of 2^63", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
         R::BadRequest},
        {"length far beyond 2^63",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 184467440737095516160\r\n\r\n", R::BadRequest},
        {"chunked drops the length",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\nTransfer-Encoding: "
         "CHUNKED\r\n\r\n",
         R::Complete,
         {.length = -1, .chunked = true, .close = true, .intent = ConnectionIntent::AmbiguousFraming}},
        {"chunked alone keeps the connection",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         R::Complete,
         {.length = -1, .chunked = true, .close = false}},
        {"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         R::UnsupportedTransferEncoding},
        {"two codings",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         R::UnsupportedTransferEncoding},
        {"coding checked before host", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         R::UnsupportedTransferEncoding},
        {"HTTP/1.0 ignores the coding",
         "POST / HTTP/1.0\r\nTransfer-Encoding: \x01gzip\r\nContent-Length: 3\r\n\r\n",
         R::Complete,
         {.length = 3, .chunked = false, .close = true, .intent = ConnectionIntent::AmbiguousFraming}},
        {"HTTP/1.0 keep-alive with a coding closes",
         "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\nContent-Length: "
         "3\r\n\r\n",
         R::Complete,
         {.length = 3, .chunked = false, .close = true}},
        {"HTTP/1.0 keep-alive",
         "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
         R::Complete,
         {.close = false, .intent = ConnectionIntent::KeepAlive10}},
        {"HTTP/1.0 keep-alive only from the first Connection field",
         "GET / HTTP/1.0\r\nConnection: foo\r\nConnection: keep-alive\r\n\r\n",
         R::Complete,
         {.close = true, .intent = ConnectionIntent::Close10}},
        {"HTTP/1.0 close asked",
         "GET / HTTP/1.0\r\nConnection: close\r\n\r\n",
         R::Complete,
         {.close = true, .intent = ConnectionIntent::CloseAsked}},
        {"HTTP/1.1 close token",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo, Close\r\n\r\n",
         R::Complete,
         {.close = true, .intent = ConnectionIntent::CloseAsked}},
        {"HTTP/1.1 close from any Connection field",
         "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo\r\nConnection: close\r\n\r\n",
         R::Complete,
         {.close = true, .intent = ConnectionIntent::CloseAsked}},
        {"no expectation",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::None}},
        {"100-continue expected",
         "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::Continue}},
        {"100-continue among others, in any case",
         "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo, 100-Continue\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::Continue}},
        {"100-continue only as a whole token",
         "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continued\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::Other}},
        {"an empty Expect asks for nothing",
         "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::None}},
        {"only the first Expect field counts",
         "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nExpect: 100-continue\r\n\r\n",
         R::Complete,
         {.expectation = Expectation::Other}},
        {"connection preface",
         "PRI * HTTP/2.0\r\n\r\n",
         R::Complete,
         {.method = "PRI",
          .path = "*",
          .length = 0,
          .chunked = false,
          .close = true,
          .intent = ConnectionIntent::Preface}},
        {"preface with fields needs a host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", R::MissingHost},
        {"nothing before the end", "", R::Silent},
        {"cut off after a field", "GET / HTTP/1.1\r\nHost: x\r\n", R::BadRequest},
        {"cut off in the request line", "GET / HT", R::BadRequest},
    };
    return all;
}

// The buffer must be the one the parser worked on, with its rewrites. A failed ASSERT leaves this
// function but not the calling test, so the loop goes on with the next case.
void check(const Case& c, HeadParser& p, std::vector<char>& buf, HeadResult got) {
    // The casts make a failure print the numbers of the enumerators.
    ASSERT_EQ(static_cast<int>(c.result), static_cast<int>(got));
    // A refused head has no request to compare, so request() is called just for complete ones.
    if (got != R::Complete) return;
    Request r;
    // The views in r refer to buf, which therefore has to stay alive and unchanged during the
    // comparisons below.
    p.request(buf.data(), r);
    const Expect& w = c.want;
    if (w.method) {
        EXPECT_EQ(w.method, r.method);
    }
    if (w.path) {
        EXPECT_EQ(w.path, r.path);
    }
    if (w.query) {
        EXPECT_EQ(w.query, r.rawQuery);
    }
    if (w.host) {
        EXPECT_EQ(w.host, r.host);
    }
    // Tests whether a length was given, not its value, so an expected 0 is still compared. The
    // same holds for an expected false in the two checks that follow.
    if (w.length) {
        EXPECT_EQ(*w.length, r.contentLength);
    }
    if (w.chunked) {
        // Any framing other than Chunked counts as false here; the other kinds are not told apart.
        EXPECT_EQ(*w.chunked, r.framing == Framing::Chunked);
    }
    if (w.close) {
        EXPECT_EQ(*w.close, closesAfterReply(r.intent));
    }
    if (w.intent) {
        EXPECT_EQ(static_cast<int>(*w.intent), static_cast<int>(r.intent));
    }
    if (w.expectation) {
        EXPECT_EQ(static_cast<int>(*w.expectation), static_cast<int>(r.expectation));
    }
    if (w.field) {
        // Fatal, because the next line reads the first field, which must exist.
        ASSERT_GE(r.fieldCount, 1u);
        // Name and value are joined to match the table's form: a value continued over three lines
        // is expected as "X=a b c".
        EXPECT_EQ(w.field, std::string(r.fields[0].name) + "=" + std::string(r.fields[0].value));
    }
}

// The first call leaves the stream open, so a head that is whole must be recognised without help
// from the end of the stream.
TEST(HeadReader, Whole) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.note);
        HeadParser p;
        p.reset();
        std::vector<char> buf(c.input.begin(), c.input.end());
        HeadResult r = p.parse(buf.data(), buf.size(), false);
        // The head cut off after its Host line gets here: it is Partial while more may come and
        // BadRequest once the peer has closed.
        if (r == R::Partial) r = p.parse(buf.data(), buf.size(), true);
        check(c, p, buf, r);
    }
}

// The parser sees the whole buffer from its start on each call, one byte longer than before, so it
// must resume correctly at any split, such as between a carriage return and its line feed.
TEST(HeadReader, ByteByByte) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.note);
        HeadParser p;
        p.reset();
        std::vector<char> buf;
        // Keeps the bytes at one address while the buffer grows; without it push_back could move
        // them between calls.
        buf.reserve(c.input.size());
        // With the empty input the loop body never runs, and this start value still leads to the
        // end-of-stream call below.
        HeadResult r = R::Partial;
        for (char ch : c.input) {
            buf.push_back(ch);
            r = p.parse(buf.data(), buf.size(), false);
            // Stops at the first final answer, so for a bad line the buffer may hold less than the
            // whole input.
            if (r != R::Partial) break;
        }
        if (r == R::Partial) r = p.parse(buf.data(), buf.size(), true);
        check(c, p, buf, r);
    }
}

// Every case, and every prefix of it, placed to end at an unreadable page and read by a new
// reader: a read past the input crashes the test, and the results are those of the same bytes
// read from an ordinary buffer.
TEST(HeadReader, ReadsNothingPastTheInput) {
    test_support::GuardedPages pages;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.note);
        // Runs from the empty prefix up to and including the full input: the 27 bytes of the
        // simple GET give 28 prefixes, each parsed with the flag false and true.
        for (size_t n = 0; n <= c.input.size(); ++n) {
            SCOPED_TRACE(n);
            const std::string_view prefix = std::string_view(c.input).substr(0, n);
            for (bool eof : {false, true}) {
                // The table knows the answer for full streams only, so a second reader on an
                // ordinary buffer supplies the expected result for a prefix.
                std::vector<char> plain(prefix.begin(), prefix.end());
                HeadParser want;
                want.reset();
                const HeadResult wanted = want.parse(plain.data(), plain.size(), eof);
                HeadParser p;
                p.reset();
                // The bytes are placed anew for each reading, since an earlier parse may have
                // rewritten them.
                EXPECT_EQ(static_cast<int>(wanted),
                          static_cast<int>(p.parse(pages.placeAtEnd(prefix), n, eof)));
            }
        }
        HeadParser p;
        p.reset();
        // Placed once and used for both calls and for request(), so that the second call continues
        // on the bytes the first one left.
        char* whole = pages.placeAtEnd(c.input);
        HeadResult r = p.parse(whole, c.input.size(), false);
        if (r == R::Partial) r = p.parse(whole, c.input.size(), true);
        EXPECT_EQ(static_cast<int>(c.result), static_cast<int>(r));
        if (r == R::Complete) {
            Request req;
            // The filled request is not compared; the call is made so that its own reads also run
            // up against the unreadable page.
            p.request(whole, req);
            EXPECT_LE(p.headLength(), c.input.size());
        }
    }
}

// A malformed request line is answered as soon as the line is complete, without waiting for
// the rest of the head; a good head is complete only at its empty line.
TEST(HeadReader, AnswersAtTheFirstBadLine) {
    HeadParser p;
    p.reset();
    std::string in = "BAD\r\n";
    EXPECT_EQ(R::BadRequest, p.parse(in.data(), in.size(), false));
    // Clears the final answer of the first input so that the same parser can start on another
    // head.
    p.reset();
    std::string good = "GET / HTTP/1.1\r\nHost: x\r\n";
    EXPECT_EQ(R::Partial, p.parse(good.data(), good.size(), false));
}

// The head's length excludes what follows it (a pipelined request stays for later).
TEST(HeadReader, HeadLengthStopsAtTheEmptyLine) {
    HeadParser p;
    p.reset();
    std::string in = "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\n";
    ASSERT_EQ(R::Complete, p.parse(in.data(), in.size(), false));
    // The length includes the empty line: 16 bytes of request line, 9 of Host and 2 for the empty
    // line make 27, the offset at which the next request begins.
    EXPECT_EQ(in.find("GET /next"), p.headLength());
}

// The connection may move the head to a larger block after the head is complete (to make room
// for the body): every view of the request must point into the block given to request().
TEST(HeadReader, RequestViewsPointIntoTheGivenBuffer) {
    // The escaped space makes the parser rewrite the path in the buffer, so the copy made after
    // parsing must carry the decoded form.
    std::string in = "HEAD /a%20b?q=1 HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\n";
    std::vector<char> first(in.begin(), in.end());
    HeadParser p;
    p.reset();
    ASSERT_EQ(static_cast<int>(R::Complete), static_cast<int>(p.parse(first.data(), first.size(), false)));
    std::vector<char> moved = first;  // the parser's own rewrites included
    // The old block stays allocated but holds other bytes, so a view still pointing into it shows
    // up as a wrong value rather than a read of freed memory.
    std::fill(first.begin(), first.end(), '#');
    Request r;
    p.request(moved.data(), r);
    EXPECT_EQ("HEAD", r.method);
    EXPECT_TRUE(r.isHead());
    EXPECT_EQ("/a b", r.path);
    EXPECT_EQ("q=1", r.rawQuery);
    EXPECT_EQ("h", r.host);
    // Host is reported through r.host and not among the fields, which leaves X as the single one.
    ASSERT_EQ(1u, r.fieldCount);
    EXPECT_EQ("y", r.fields[0].value);
}

}  // namespace
}  // namespace server
