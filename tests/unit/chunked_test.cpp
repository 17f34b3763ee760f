// The chunked body decoder: which codings it accepts, fed whole and one byte at a time, and where
// it stops for a reading limit.

#include "server/chunked.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/unit/guarded_pages.h"

namespace server {
namespace {

struct Outcome {
    ChunkedDecoder::Status status;
    size_t data;  ///< data bytes seen
};

// Feeds `in` in pieces of `step` bytes (0: whole) until the decoder is done or fails. Each piece
// ends at an unreadable page, so a read past the piece crashes the test.
Outcome decode(const std::string& in, size_t step) {
    // One decoder serves all pieces, since its state must carry over a cut inside a size line, a
    // CR LF pair or the data.
    ChunkedDecoder d;
    test_support::GuardedPages pages(in.size());
    size_t at = 0, total = 0;
    while (true) {
        // The last piece may be shorter than step; an empty input is still fed once, with length
        // 0.
        size_t len = step == 0 ? in.size() - at : std::min(step, in.size() - at);
        size_t consumed = 0, data = 0;
        const char* piece = pages.placeAtEnd(std::string_view(in).substr(at, len));
        auto st = d.feed(piece, len, SIZE_MAX, consumed, data);
        // Advances by what the decoder took, not by the piece's length, so bytes it left are
        // offered again. A NeedMore that consumed nothing would repeat this loop forever.
        at += consumed;
        total += data;
        // NeedMore is returned only once the input has run out, which is how a truncated body
        // shows.
        if (st != ChunkedDecoder::Status::NeedMore || at == in.size()) return {st, total};
    }
}

TEST(Chunked, Syntax) {
    using S = ChunkedDecoder::Status;
    // Sizes are hexadecimal, so 00A announces ten bytes. The row with seventeen digits is refused
    // for their number, although the value is only 5. White space passes before a semicolon or
    // around an equals sign, but not at the end of the size line.
    struct Case {
        const char* note;
        // A string with its own length, as one row holds a NUL that would end a plain literal
        // early: its 13 bytes are 3 for the size line, 6 for the field and 4 for the two line
        // ends.
        std::string in;
        S want;
        size_t data = 0;
    } cases[] = {
        {"two chunks", "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n", S::Done, 8},
        {"upper-case digits and leading zeros", "00A\r\n0123456789\r\n0\r\n\r\n", S::Done, 10},
        {"extensions: token, quoted, bare name, white space",
         "5;a=b;c=\"x;\\\"y\" ; d\t=\te\r\nhello\r\n0;f\r\n\r\n", S::Done, 5},
        {"trailer fields", "1\r\nx\r\n0\r\nA: b\r\nC:d\r\n continued\r\n\r\n", S::Done, 1},
        {"incomplete", "5\r\nhel", S::NeedMore, 3},
        {"white space before an extension", "5 ;a=b\r\nhello\r\n0\t;z\r\n\r\n", S::Done, 5},
        {"trailer value with tab and high bytes", "0\r\nA:\tb\xff\x80 c\r\n\r\n", S::Done, 0},
        {"folded trailer line under the value rules", "0\r\nA: b\r\n\tc\td\r\n\r\n", S::Done, 0},

        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", S::Error},
        {"bare CR after the size", "5\rhello\r\n0\r\n\r\n", S::Error},
        {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", S::Error},
        {"bare LF in a quoted extension", "5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n", S::Error},
        {"extension without a name", "5;\r\nhello\r\n0\r\n\r\n", S::Error},
        {"extension value missing", "5;a=\r\nhello\r\n0\r\n\r\n", S::Error},
        {"separator in a token value", "5;a=b/c\r\nhello\r\n0\r\n\r\n", S::Error},
        {"text after the size", "5 x\r\nhello\r\n0\r\n\r\n", S::Error},
        {"no digits", ";a\r\nhello\r\n0\r\n\r\n", S::Error},
        {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n", S::Error},
        {"data not followed by CR LF", "5\r\nhelloX\r\n0\r\n\r\n", S::Error},
        {"last chunk with a bare LF", "0\n\r\n", S::Error},
        {"empty line ended by a bare LF", "0\r\n\n", S::Error},
        {"trailer line ended by a bare LF", "0\r\nA: b\n\r\n", S::Error},
        {"bare CR in a trailer value", "0\r\nA: b\rc\r\n\r\n", S::Error},
        {"trailer line without a colon", "0\r\nAb\r\n\r\n", S::Error},
        {"continuation as the first trailer line", "0\r\n x\r\n\r\n", S::Error},
        {"space ends the size line", "5 \r\nhello\r\n0\r\n\r\n", S::Error},
        {"tab ends the size line", "5\t\r\nhello\r\n0\r\n\r\n", S::Error},
        {"space ends the last chunk's line", "0 \r\n\r\n", S::Error},
        {"space after an extension name", "5;a \r\nhello\r\n0\r\n\r\n", S::Error},
        {"space after an extension value", "5;a=b\t\r\nhello\r\n0\r\n\r\n", S::Error},
        {"NUL in a trailer value", std::string("0\r\nA: b\0c\r\n\r\n", 13), S::Error},
        {"control byte in a trailer value", "0\r\nA: b\x01\r\n\r\n", S::Error},
        {"DEL in a trailer value", "0\r\nA: \x7f\r\n\r\n", S::Error},
        {"control byte in a folded trailer line", "0\r\nA: b\r\n c\x1b\r\n\r\n", S::Error},
    };
    for (const Case& c : cases) {
        for (size_t step : {size_t{0}, size_t{1}}) {
            SCOPED_TRACE(std::string(c.note) + (step ? ", byte by byte" : ", whole"));
            Outcome o = decode(c.in, step);
            EXPECT_EQ(static_cast<int>(c.want), static_cast<int>(o.status));
            // How much data was seen before an error is left open, so those rows omit the count.
            if (c.want != S::Error) {
                EXPECT_EQ(c.data, o.data);
            }
        }
    }
}

TEST(Chunked, StopsAtTheReadingLimit) {
    const std::string_view text = "a\r\n0123456789\r\n0\r\n\r\n";
    test_support::GuardedPages pages;
    // Views the copy inside the guarded pages, not text itself, so reading past the end crashes.
    const std::string_view in(pages.placeAtEnd(text), text.size());
    ChunkedDecoder d;
    size_t consumed = 0, data = 0;
    // The limit of 4 counts data bytes only: the size line's 3 bytes come on top, which makes 7
    // consumed. NeedMore here means the limit was reached, with input still left.
    EXPECT_EQ(ChunkedDecoder::Status::NeedMore, d.feed(in.data(), in.size(), 4, consumed, data));
    EXPECT_EQ(4u, data);
    EXPECT_EQ(3u + 4u, consumed);
    // The old value of consumed is read for the pointer and length before the call overwrites it
    // through the same variable.
    EXPECT_EQ(ChunkedDecoder::Status::Done,
              d.feed(in.data() + consumed, in.size() - consumed, SIZE_MAX, consumed, data));
    // The count covers this call alone: 6 of the chunk's 10 bytes were still due after the first
    // 4.
    EXPECT_EQ(6u, data);
}

}  // namespace
}  // namespace server
