/*
 * Feeds hand-written facts about a request and its reply to the functions that shape a response
 * head and decide the connection's future, and compares the answers with tables. Header inputs go
 * through `drainDue` and `planHead`, and `writeHead` turns the plan into bytes that are matched
 * exactly; the same inputs go through `decideClosing` to check which reason wins. `decideFate`
 * then gets plans built by hand together with the outcome of the reply, and `formatEarlyReply` is
 * checked by itself. Rows name just the members that matter to them and leave the others at their
 * defaults, which is why the missing-initializer warning is turned off.
 */
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head plan as a table (inputs to exact head bytes and the close decision), the connection's
// fate after the reply as a table (facts to fate), and the early replies.

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "server/response.h"
#include "tests/support/recording_transport.h"

namespace server {
namespace {

using I = ConnectionIntent;

// One row: what the head depends on, and the head and decisions expected. The handler header
// holds `fields`; `in.headerLength` is set as writeHeader would set it.
struct PlanRow {
    // Printed through SCOPED_TRACE when a check fails, so it must be enough to find the row.
    const char* note;
    // The table leaves `in.header` unset; the test points it at a Header built from `fields`
    // before it makes any call.
    HeadInputs in;
    // May be listed in any order: in the expected heads the handler's fields come first, sorted by
    // name, and the added ones follow as Date, length, type, then Connection or Transfer-Encoding.
    // A handler's "chunked" coding is not kept in its sorted place but appears after Date.
    std::vector<Header::Entry> fields;
    // Compared as one whole string, so order, spacing and the closing blank line all count, and a
    // single body byte written after the head would fail the row.
    const char* head;  ///< Date is "D"
    // True for a plain close and for a close with a wait alike. It does not imply a "Connection:
    // close" line: the HTTP/1.0 rows with `Close10`, and the streamed keep-alive one, close
    // without announcing it.
    bool close;
    // Whether the request's unread body is to be read before the head goes out. It stays true in
    // rows whose `drained` already holds an outcome, because the answer says that a drain was
    // called for, not that one is still to come.
    bool drainDue = false;
    // Tells the two ways of closing apart: true expects `Closing::CloseWithWait`, false expects
    // either a plain close or none.
    bool tooLarge = false;
};

// The doctype is what yields text/html in the expected heads, as no handler type is set in those
// rows. The count matters too: 15 bytes of doctype and 8 of paragraph make the "Content-Length:
// 23" they expect.
const std::string kHtml = "<!DOCTYPE html><p>x</p>";  // 23 bytes
// Used without `handlerDone`, so it stands for the start of a page whose final length is not yet
// known; no Content-Length can be worked out from it. Plain letters give text/plain.
const std::string kLong(2048, 'a');

// Returns a fresh vector on each call, so the test may write into the rows without touching shared
// state.
std::vector<PlanRow> planRows() {
    // The values after the head are positional: close, drainDue, tooLarge. A body that failed to
    // drain ends in `true, true`, which is a close without the wait, while one too large ends in
    // `true, true, true`. Rows that differ in one input show what that input decides: an HTTP/1.0
    // keep-alive reply that streams must close, but with the handler's own length 3 and
    // "Connection: keep-alive" it stays open even though `closeMarked` is set.
    return {
        {"small page",
         {.handlerDone = true, .passing = kHtml},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
         false},
        {"streamed page is chunked",
         {.passing = kLong},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         false},
        {"close asked",
         {.intent = I::CloseAsked, .handlerDone = true, .passing = kHtml},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/html; "
         "charset=utf-8\r\nConnection: close\r\n\r\n",
         true},
        {"ambiguous framing closes",
         {.declaresBody = true, .intent = I::AmbiguousFraming, .handlerDone = true},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"HTTP/1.0",
         {.http11 = false, .intent = I::Close10, .handlerDone = true, .passing = kHtml},
         {},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
         true},
        {"HTTP/1.0 keep-alive",
         {.http11 = false, .intent = I::KeepAlive10, .handlerDone = true, .passing = kHtml},
         {},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/html; "
         "charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
         false},
        {"HTTP/1.0 keep-alive, streamed: ends by closing",
         {.http11 = false, .intent = I::KeepAlive10, .passing = kLong},
         {},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
         true},
        {"HTTP/1.0 keep-alive kept by the handler's length and keep-alive",
         {.http11 = false,
          .intent = I::KeepAlive10,
          .headerLength = 3,
          .closeMarked = true,
          .passing = kLong},
         {{"Content-Length", "3"}, {"Connection", "keep-alive"}},
         "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\nDate: D\r\nContent-Type: "
         "text/plain; charset=utf-8\r\n\r\n",
         false},
        {"HEAD, empty",
         {.isHead = true, .handlerDone = true},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\n\r\n",
         false},
        {"HEAD, small",
         {.isHead = true, .handlerDone = true, .passing = kHtml},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 23\r\nContent-Type: text/html; charset=utf-8\r\n\r\n",
         false},
        {"HEAD, streamed",
         {.isHead = true, .passing = kLong},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
         false},
        {"empty page",
         {.handlerDone = true},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
        {"204 drops length and coding",
         {.status = 204, .headerLength = 5, .handlerDone = true},
         {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"Content-Type", "text/x"}},
         "HTTP/1.1 204 No Content\r\nContent-Type: text/x\r\nDate: D\r\n\r\n",
         false},
        {"304 drops the type too",
         {.status = 304, .handlerDone = true},
         {{"Content-Type", "text/x"}},
         "HTTP/1.1 304 Not Modified\r\nDate: D\r\n\r\n",
         false},
        {"HTTP/1.0 status without a reason text",
         {.http11 = false, .intent = I::Close10, .status = 299, .handlerDone = true},
         {},
         "HTTP/1.0 299 status code 299\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         true},
        {"handler fields sorted, its Date kept",
         {.headerLength = 2, .handlerDone = true, .passing = "hi"},
         {{"X-B", "2"}, {"Date", "then"}, {"Content-Length", "2"}, {"Content-Encoding", "gzip"}},
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 2\r\nDate: then\r\nX-B: 2\r\n\r\n",
         false},
        {"identity coding: no length, so the body ends by closing",
         {.passing = kLong},
         {{"Transfer-Encoding", "identity"}},
         "HTTP/1.1 200 OK\r\nDate: D\r\nConnection: close\r\n\r\n",
         true},
        {"chunked coding beside a length: the length is left out",
         {.headerLength = 9, .passing = kLong},
         {{"Transfer-Encoding", "chunked"}, {"Content-Length", "9"}},
         "HTTP/1.1 200 OK\r\nDate: D\r\nTransfer-Encoding: chunked\r\n\r\n",
         false},
        {"handler close is kept where it sorts",
         {.handlerDone = true},
         {{"Connection", "close"}},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         true},
        {"closing replaces the handler's Connection",
         {.intent = I::CloseAsked, .handlerDone = true},
         {{"Connection", "keep-alive"}},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"too large, marked by the handler",
         {.headerLength = 0, .closeMarked = true, .handlerDone = true},
         {{"Content-Length", "0"}, {"Connection", "close"}},
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: D\r\n\r\n",
         true},
        {"unanswered 100-continue closes, nothing drained",
         {.declaresBody = true, .handlerDone = true, .awaitingContinue = true},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"declared body drained whole",
         {.declaresBody = true, .handlerDone = true},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false,
         true},
        {"declared body too large: close replaces the handler's Connection",
         {.declaresBody = true, .handlerDone = true, .drained = Drained::TooLarge},
         {{"Connection", "keep-alive"}},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true,
         true,
         true},
        {"declared body too large: close replaces even a Connection that lists close",
         {.declaresBody = true, .handlerDone = true, .drained = Drained::TooLarge},
         {{"Connection", "upgrade, close"}},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true,
         true,
         true},
        {"HTTP/1.0 keep-alive, body too large",
         {.http11 = false,
          .declaresBody = true,
          .intent = I::KeepAlive10,
          .handlerDone = true,
          .drained = Drained::TooLarge},
         {},
         "HTTP/1.0 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true,
         true,
         true},
        {"declared body failed to drain",
         {.declaresBody = true, .handlerDone = true, .drained = Drained::Failed},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true,
         true},
        {"a drain outcome is ignored once closing",
         {.declaresBody = true, .intent = I::CloseAsked, .handlerDone = true, .drained = Drained::TooLarge},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"and without a declared body",
         {.handlerDone = true, .drained = Drained::TooLarge},
         {},
         "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n",
         false},
    };
}

// Takes each row from inputs to bytes: build the header, ask about the drain, plan, write, flush,
// compare.
TEST(HeadPlan, Table) {
    // The reference is not const because the loop fills in `in.header`. The temporary vector lives
    // until the loop ends, since the range-for binds it to a reference of its own.
    for (PlanRow& row : planRows()) {
        SCOPED_TRACE(row.note);
        Header h;
        for (const Header::Entry& e : row.fields) h.set(e.name, e.value);
        // Has to come before `drainDue` and `planHead`, which take the handler's fields through
        // this pointer. `h` dies at the end of the pass, so each row needs its own assignment.
        row.in.header = &h;
        EXPECT_EQ(row.drainDue, drainDue(row.in));
        HeadPlan plan = planHead(row.in);
        RecordingTransport sink;
        WriteBuffer wb(sink);
        // The fixed date text keeps the expected bytes independent of the clock. `h` is passed
        // again beside the plan because the handler's own fields are written from it.
        EXPECT_TRUE(writeHead(plan, h, "D", wb));
        // The buffer may still hold the head, so it is flushed before `sink.bytes` is read.
        wb.flush();
        EXPECT_EQ(row.head, sink.bytes);
        // Any value other than `No` counts as closing here; the next check separates the two
        // kinds.
        EXPECT_EQ(row.close, plan.closing != Closing::No);
        EXPECT_EQ(row.tooLarge, plan.closing == Closing::CloseWithWait);
    }
}

// Indexed by the numeric value of CloseReason, so the names must stand in the order of the
// enumerators.
constexpr const char* kReasonNames[] = {
    "None",         "MarkedTooLarge", "OldVersion", "RequestAsked",      "HandlerAsked",
    "ContinueOwed", "BodyTooLarge",   "BodyFailed", "BodyEndsByClosing",
};
// Stops the build when a reason is added or removed without its name. It compares counts only, so
// two names in swapped places would still compile.
static_assert(std::size(kReasonNames) == kCloseReasonCount);

// Lets a failed check print a word such as "OldVersion" instead of a number. There is no range
// check, so `r` must be a real enumerator.
const char* reasonName(CloseReason r) {
    return kReasonNames[static_cast<int>(r)];
}

// One row: the inputs, the first close reason that holds, whether the unread body is read before
// the head, and the connection's closing. Every row declares a body unless it says otherwise, so
// drainDue's answer shows for each reason.
struct CloseRow {
    const char* note;
    HeadInputs in;
    std::vector<Header::Entry> fields;
    // `None` goes with `Closing::No` in every row, and `BodyTooLarge` with `CloseWithWait`; the
    // other reasons go with a plain close.
    CloseReason reason;
    // Splits the reasons in two. Those known before the body is touched, from `MarkedTooLarge` to
    // `ContinueOwed`, make a drain pointless, so it is false. `BodyTooLarge` and `BodyFailed` are
    // results of a drain, and `BodyEndsByClosing` still lets it happen, so with a declared body it
    // is true.
    bool drainDue;
    // The default fits rows that close at once; rows that keep the connection or wait before
    // closing give their own value.
    Closing closing = Closing::Close;
};

// Checks the order in which reasons are tried as well as each reason alone, since several can hold
// together. With `CloseAsked` and a body too large the answer is `RequestAsked` and no wait; with
// identity coding and a body too large it is `BodyTooLarge` with the wait, because the end of the
// reply's body is considered last.
TEST(HeadPlan, CloseReasons) {
    using R = CloseReason;
    // An HTTP/1.0 keep-alive request with a body, marked too large before the head; the handler
    // gave the length 3.
    const HeadInputs marked10{.http11 = false,
                              .declaresBody = true,
                              .intent = I::KeepAlive10,
                              .headerLength = 3,
                              .closeMarked = true};
    // The rows using `marked10` show how one field changes the result. Length 3 plus keep-alive
    // gives `None`. Adding "Transfer-Encoding: chunked" makes the length drop out, so nothing
    // marks the end of an HTTP/1.0 reply and the reason becomes `BodyEndsByClosing`, with the
    // request body still drained first.
    const std::vector<CloseRow> rows = {
        {"kept", {.declaresBody = true, .handlerDone = true}, {}, R::None, true, Closing::No},
        {"streamed HTTP/1.1 goes chunked and is kept",
         {.declaresBody = true, .passing = kLong},
         {},
         R::None,
         true,
         Closing::No},
        {"marked too large before the head",
         {.declaresBody = true, .closeMarked = true, .handlerDone = true},
         {},
         R::MarkedTooLarge,
         false},
        {"marked, yet an HTTP/1.0 keep-alive reply with the handler's length and keep-alive stays",
         marked10,
         {{"Content-Length", "3"}, {"Connection", "keep-alive"}},
         R::None,
         true,
         Closing::No},
        {"that reply with its length left out beside a coding ends by closing",
         marked10,
         {{"Content-Length", "3"}, {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}},
         R::BodyEndsByClosing,
         true},
        {"HTTP/1.0",
         {.http11 = false, .declaresBody = true, .intent = I::Close10, .handlerDone = true},
         {},
         R::OldVersion,
         false},
        {"HTTP/1.0 keep-alive with no length to end the reply",
         {.http11 = false, .declaresBody = true, .intent = I::KeepAlive10, .passing = kLong},
         {},
         R::OldVersion,
         false},
        {"HTTP/1.0 keep-alive HEAD is kept",
         {.http11 = false, .isHead = true, .declaresBody = true, .intent = I::KeepAlive10, .passing = kLong},
         {},
         R::None,
         true,
         Closing::No},
        {"close asked",
         {.declaresBody = true, .intent = I::CloseAsked, .handlerDone = true},
         {},
         R::RequestAsked,
         false},
        {"ambiguous framing",
         {.declaresBody = true, .intent = I::AmbiguousFraming, .handlerDone = true},
         {},
         R::RequestAsked,
         false},
        {"the handler's close",
         {.declaresBody = true, .handlerDone = true},
         {{"Connection", "close"}},
         R::HandlerAsked,
         false},
        {"a handler value that lists close is no plain close",
         {.declaresBody = true, .handlerDone = true},
         {{"Connection", "upgrade, close"}},
         R::None,
         true,
         Closing::No},
        {"100-continue owed",
         {.declaresBody = true, .handlerDone = true, .awaitingContinue = true},
         {},
         R::ContinueOwed,
         false},
        {"body too large",
         {.declaresBody = true, .handlerDone = true, .drained = Drained::TooLarge},
         {},
         R::BodyTooLarge,
         true,
         Closing::CloseWithWait},
        {"body failed to drain",
         {.declaresBody = true, .handlerDone = true, .drained = Drained::Failed},
         {},
         R::BodyFailed,
         true},
        {"the first reason decides: no wait for a body too large once the close is asked",
         {.declaresBody = true, .intent = I::CloseAsked, .handlerDone = true, .drained = Drained::TooLarge},
         {},
         R::RequestAsked,
         false},
        {"the drain outcome of a request without a body is not read",
         {.handlerDone = true, .drained = Drained::TooLarge},
         {},
         R::None,
         false,
         Closing::No},
        {"identity coding: the body ends by closing, after the drain",
         {.declaresBody = true, .passing = kLong, .drained = Drained::Whole},
         {{"Transfer-Encoding", "identity"}},
         R::BodyEndsByClosing,
         true},
        {"a drained body too large outweighs the close by the body's end",
         {.declaresBody = true, .passing = kLong, .drained = Drained::TooLarge},
         {{"Transfer-Encoding", "identity"}},
         R::BodyTooLarge,
         true,
         Closing::CloseWithWait},
    };
    // Copies each row, because `rows` is const and `in.header` has to be set.
    for (CloseRow row : rows) {
        SCOPED_TRACE(row.note);
        Header h;
        for (const Header::Entry& e : row.fields) h.set(e.name, e.value);
        row.in.header = &h;
        const CloseDecision d = decideClosing(row.in);
        // Compares names rather than enumerators so that a failure is readable; the names are
        // distinct, so equal text means an equal reason.
        EXPECT_STREQ(reasonName(row.reason), reasonName(d.reason));
        EXPECT_EQ(row.closing, d.closing);
        EXPECT_EQ(row.drainDue, drainDue(row.in));
        EXPECT_EQ(row.closing, planHead(row.in).closing) << "the plan records the same answer";
    }
}

// Gives each fate a printable name. The switch has no default, which lets the compiler warn when
// an enumerator is added without a case.
const char* fateName(Fate f) {
    switch (f) {
        case Fate::Keep:
            return "Keep";
        case Fate::DrainFirst:
            return "DrainFirst";
        case Fate::Close:
            return "Close";
        case Fate::CloseAfterDrain:
            return "CloseAfterDrain";
        case Fate::CloseWithWait:
            return "CloseWithWait";
    }
    // Reached only for a value outside the enumerators handled above; it also gives the function a
    // return on every path.
    return "?";
}

// One row: what the plan said and how the reply went, and the connection's fate. Rows after a
// body read stand for the connection asking again.
struct FateRow {
    const char* note;
    // Written by hand rather than taken from `planHead`, so a row can pair any plan with any
    // outcome. A plan without `contentLength` sets no length to meet: 9000 bytes written are still
    // fine.
    HeadPlan plan;
    // Left empty, it stands for a reply without faults or marks whose request body needs no more
    // reading, so the plan alone decides.
    AfterReply after;
    Fate want;
};

// Covers the fates and which fact wins when several hold. A handler fault comes first and closes
// at once, even over a planned wait. Next come the cases of a body too large, which wait without
// reading on. Then a closing plan, a failed write or a wrong length closes, after a drain if the
// body is unfinished. With 5 bytes planned and 4 written the fate is `Close` if the body was read
// and `CloseAfterDrain` if not.
TEST(HeadPlan, FateTable) {
    using B = BodyState;
    using M = TooLargeMark;
    // Rows can be read as steps of one connection: an `Unfinished` body gives `DrainFirst`, and
    // asking again gives `Keep` once it is `Closed` or `CloseWithWait` once it is `GivenUp`. The
    // time of the mark matters too: a `BeforeHead` mark was known to the plan, so a plan that
    // keeps still leads to a drain, while an `AfterHead` mark came too late for the plan and
    // overrides it.
    const FateRow rows[] = {
        // Kept.
        {"length met, body read", {.contentLength = 5}, {.written = 5}, Fate::Keep},
        {"no length to meet", {}, {.written = 9000}, Fate::Keep},
        {"body unfinished: read it first",
         {.contentLength = 5},
         {.written = 5, .body = B::Unfinished},
         Fate::DrainFirst},
        {"then drained to its end", {.contentLength = 5}, {.written = 5, .body = B::Closed}, Fate::Keep},
        {"then given up: too long to drain",
         {.contentLength = 5},
         {.written = 5, .body = B::GivenUp},
         Fate::CloseWithWait},
        {"HEAD sends no body, so no length to meet", {.contentLength = 5}, {.isHead = true}, Fate::Keep},
        {"a status without a body has no length to meet",
         {.status = 304, .contentLength = 5},
         {},
         Fate::Keep},
        {"marked too large before the head, yet the plan keeps",
         {.contentLength = 3},
         {.written = 3, .marked = M::BeforeHead, .body = B::Unfinished},
         Fate::DrainFirst},
        // Closed.
        {"short of the planned length", {.contentLength = 5}, {.written = 4}, Fate::Close},
        {"past the planned length", {.contentLength = 5}, {.written = 6}, Fate::Close},
        {"HEAD, but the plan closes",
         {.contentLength = 5, .closing = Closing::Close},
         {.isHead = true},
         Fate::Close},
        {"short, body unfinished: drained after the shutdown",
         {.contentLength = 5},
         {.written = 4, .body = B::Unfinished},
         Fate::CloseAfterDrain},
        {"the plan closes, body read", {.closing = Closing::Close}, {}, Fate::Close},
        {"the plan closes, body closed", {.closing = Closing::Close}, {.body = B::Closed}, Fate::Close},
        {"the plan closes, body unfinished",
         {.closing = Closing::Close},
         {.body = B::Unfinished},
         Fate::CloseAfterDrain},
        {"the plan closes, then the body given up",
         {.closing = Closing::Close},
         {.body = B::GivenUp},
         Fate::CloseWithWait},
        {"a write failed", {}, {.writeFailed = true}, Fate::Close},
        {"a write failed, body unfinished",
         {},
         {.writeFailed = true, .body = B::Unfinished},
         Fate::CloseAfterDrain},
        // Closed after the wait, without reading more of a body too large.
        {"drained too large before the head",
         {.closing = Closing::CloseWithWait},
         {.body = B::Unfinished},
         Fate::CloseWithWait},
        {"marked too large after the head",
         {},
         {.marked = M::AfterHead, .body = B::Unfinished},
         Fate::CloseWithWait},
        {"marked too large before the head, the plan closes",
         {.closing = Closing::Close},
         {.marked = M::BeforeHead, .body = B::Unfinished},
         Fate::CloseWithWait},
        // A handler fault closes at once, whatever else holds.
        {"handler failed, all else keeps", {}, {.handlerFailed = true}, Fate::Close},
        {"handler failed, body unfinished and too large",
         {.closing = Closing::CloseWithWait},
         {.handlerFailed = true, .body = B::Unfinished},
         Fate::Close},
    };
    for (const FateRow& row : rows) {
        SCOPED_TRACE(row.note);
        // Rows are independent: the fate is computed from the two arguments given here, and
        // nothing is carried over from the row before.
        EXPECT_STREQ(fateName(row.want), fateName(decideFate(row.plan, row.after)));
    }
}

// Checks replies formatted as one piece, status line, fields and body together, without a HeadPlan
// or a Header.
TEST(HeadPlan, EarlyReplies) {
    // The part the replies share, from the end of the status line to the blank line. It has no
    // Content-Length, so the client finds the end of the body by the close that the last field
    // announces.
    const std::string two = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
    struct Case {
        int code;
        // Added after ": " to both the status line and the body that repeats it; when empty, the
        // separator is left out as well.
        const char* detail;
        // Replaces the body only: the 501 row keeps its usual status line. When empty, the body
        // repeats the code, the reason and any detail.
        const char* text;
        std::string want;
    } cases[] = {
        {431, "", "",
         "HTTP/1.1 431 Request Header Fields Too Large" + two + "431 Request Header Fields Too Large"},
        {400, "", "", "HTTP/1.1 400 Bad Request" + two + "400 Bad Request"},
        {400, "missing required Host header", "",
         "HTTP/1.1 400 Bad Request: missing required Host header" + two +
             "400 Bad Request: missing required Host header"},
        {501, "", "Unsupported transfer encoding",
         "HTTP/1.1 501 Not Implemented" + two + "Unsupported transfer encoding"},
    };
    for (const Case& c : cases) {
        // `kEarlyReplyMax` is the room a caller must provide. The buffer is local to the pass, so
        // the result is compared while it still exists.
        char buf[kEarlyReplyMax];
        EXPECT_EQ(c.want, formatEarlyReply(c.code, c.detail, c.text, buf)) << c.code;
    }
}

}  // namespace
}  // namespace server
