// The escapers' block scan against the byte loop it stands for: both block forms (SSE2 and 64-bit
// words), on byte sets that reach every kind of run (single bytes, ranges touching 0 and 255, the
// whole upper half, sets described by the bytes they keep, the empty and the full set, and one too
// scattered for runs), at every offset and start alignment, on inputs fenced by unreadable pages.
// Then the escaping steps built on it, long against short.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "template/escape/scan.h"
#include "template/escape/steps.h"
#include "tests/unit/guarded_pages.h"

namespace escape::scan {
namespace {

constexpr StopTable setOf(std::string_view bytes) {
    StopTable t{};
    for (char ch : bytes) t[static_cast<unsigned char>(ch)] = 1;
    return t;
}
constexpr StopTable withRange(StopTable t, int lo, int hi) {
    for (int b = lo; b <= hi; ++b) t[b] = 1;
    return t;
}
constexpr StopTable complement(StopTable t) {
    for (auto& b : t) b = !b;
    return t;
}
// Twelve runs of one to four bytes at places drawn from a fixed seed.
constexpr StopTable scattered(uint32_t seed) {
    StopTable t{};
    for (int k = 0; k < 12; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const int start = k * 21 + static_cast<int>((seed >> 20) % 12);
        const int length = 1 + static_cast<int>((seed >> 10) % 4);
        for (int b = start; b < start + length && b < 256; ++b) t[b] = 1;
    }
    return t;
}

// Markup bytes, one run of two (& and ') among them, and the zero byte.
constexpr StopTable kMarkup = setOf(std::string_view("\0\"&'+<>", 7));
// The markup bytes, the control run 9..13, and every byte above ASCII.
constexpr StopTable kMarkupAndHigh =
    withRange(withRange(setOf(std::string_view("\0 \"&'+<=>`", 10)), 9, 13), 0x80, 0xFF);
// Every byte but letters, digits and -._~ : shorter told by what it keeps.
constexpr StopTable kAllButWordBytes =
    complement(withRange(withRange(withRange(setOf("-._~"), '0', '9'), 'A', 'Z'), 'a', 'z'));
// Runs at both ends of the byte range and across the signed boundary 0x7F/0x80.
constexpr StopTable kEdges = withRange(withRange(withRange(StopTable{}, 0, 5), 0x7F, 0x80), 0xFE, 0xFF);
// Ranges inside the upper half and across it.
constexpr StopTable kHighRanges = withRange(withRange(StopTable{}, 0x60, 0x9F), 0xC0, 0xDF);
constexpr StopTable kOnlyUpperHalf = withRange(StopTable{}, 0x80, 0xFF);
constexpr StopTable kNothing{};
constexpr StopTable kEverything = complement(StopTable{});
constexpr StopTable kScatteredA = scattered(7);
constexpr StopTable kScatteredB = scattered(12345);
// Every other byte: far more runs than a block compares, so the scan is the byte loop.
constexpr StopTable kEveryOther = [] {
    StopTable t{};
    for (int b = 0; b < 256; b += 2) t[b] = 1;
    return t;
}();

static_assert(!runsOf(kMarkup).keeps && runsOf(kMarkup).count == 6);
static_assert(runsOf(kAllButWordBytes).keeps && runsOf(kAllButWordBytes).count == 6);
static_assert(runsOf(kNothing).count == 0 && runsOf(kEverything).count == 0 && runsOf(kEverything).keeps);
static_assert(!runsOf(kEveryOther).fits);
static_assert(runsOf(kScatteredA).fits && runsOf(kScatteredA).count > 8, "a set with many runs");

using Scan = size_t (*)(std::string_view);

struct Form {
    const char* name;
    Scan scan;
};

struct Set {
    const char* name;
    const StopTable* stops;
    std::vector<Form> forms;
};

template <const StopTable& kStops>
Set set(const char* name) {
    std::vector<Form> forms = {{"words", &firstStopWords<kStops>}, {"chosen", &firstStop<kStops>}};
#if defined(__SSE2__)
    forms.push_back({"sse2", &firstStopSse2<kStops>});
#endif
#if defined(TODO_SCAN_AVX2)
    if (hasAvx2()) forms.push_back({"avx2", &firstStopAvx2<kStops>});  // only where it can run
#endif
    return {name, &kStops, forms};
}

const std::vector<Set>& sets() {
    static const std::vector<Set> all = {
        set<kMarkup>("markup"),          set<kMarkupAndHigh>("markup and high"),
        set<kAllButWordBytes>("keeps"),  set<kEdges>("edges"),
        set<kHighRanges>("high ranges"), set<kOnlyUpperHalf>("upper half"),
        set<kNothing>("nothing"),        set<kEverything>("everything"),
        set<kScatteredA>("scattered a"), set<kScatteredB>("scattered b"),
        set<kEveryOther>("every other"),
    };
    return all;
}

size_t byteLoop(const StopTable& stops, std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !stops[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

std::vector<unsigned char> bytesWhere(const StopTable& stops, bool stop) {
    std::vector<unsigned char> out;
    for (int b = 0; b < 256; ++b)
        if ((stops[b] != 0) == stop) out.push_back(static_cast<unsigned char>(b));
    return out;
}

// Checks every form of the set on s against the byte loop; false after the first mismatch.
bool agrees(const Set& set, std::string_view s, const std::string& where) {
    const size_t want = byteLoop(*set.stops, s);
    const auto wrong = std::ranges::find_if(set.forms, [&](const Form& f) { return f.scan(s) != want; });
    if (wrong == set.forms.end()) return true;
    ADD_FAILURE() << set.name << " / " << wrong->name << " " << where << ": " << wrong->scan(s) << ", want "
                  << want;
    return false;
}

// Every stop byte at every offset 0..95 of a 96-byte text and of the text that ends at it, at
// every start alignment 0..31, among clean bytes that rotate through every lane.
TEST(BlockScan, EveryStopAtEveryOffsetAndAlignment) {
    alignas(64) static unsigned char buffer[32 + 96];
    for (const Set& set : sets()) {
        const std::vector<unsigned char> clean = bytesWhere(*set.stops, false);
        const std::vector<unsigned char> stops = bytesWhere(*set.stops, true);
        if (clean.empty() || stops.empty()) continue;  // the next test takes those
        bool ok = true;
        for (size_t align = 0; align < 32 && ok; ++align) {
            unsigned char* p = buffer + align;
            for (size_t at = 0; at < 96 && ok; ++at) {
                for (size_t k = 0; k < 96; ++k) p[k] = clean[(k * 7 + at + align) % clean.size()];
                for (unsigned char b : stops) {
                    p[at] = b;
                    const std::string where = "stop " + std::to_string(b) + " at " + std::to_string(at) +
                                              ", alignment " + std::to_string(align);
                    ok = agrees(set, std::string_view(reinterpret_cast<char*>(p), 96), where) &&
                         agrees(set, std::string_view(reinterpret_cast<char*>(p), at + 1), where + " (last)");
                    if (!ok) break;
                }
            }
        }
    }
}

// Lengths 0..96 at every alignment, clean and with a first and a later stop.
TEST(BlockScan, EveryLengthCleanAndDirty) {
    alignas(64) static unsigned char buffer[32 + 96];
    for (const Set& set : sets()) {
        const std::vector<unsigned char> clean = bytesWhere(*set.stops, false);
        const std::vector<unsigned char> stops = bytesWhere(*set.stops, true);
        bool ok = true;
        for (size_t align = 0; align < 32 && ok; ++align) {
            unsigned char* p = buffer + align;
            for (size_t n = 0; n <= 96 && ok; ++n) {
                for (size_t at = 0; at <= n && ok; ++at) {  // at == n: no stop
                    for (size_t k = 0; k < n; ++k)
                        p[k] = clean.empty() ? stops[k % stops.size()] : clean[(k * 5 + n) % clean.size()];
                    if (at < n && !stops.empty()) {
                        p[at] = stops[(n * 31 + at) % stops.size()];
                        const size_t later = at + 1 + (n * 13 + at) % (n - at);
                        if (later < n) p[later] = stops[(at * 17 + n) % stops.size()];
                    }
                    ok = agrees(set, std::string_view(reinterpret_cast<char*>(p), n),
                                "length " + std::to_string(n) + ", stop at " + std::to_string(at) +
                                    ", alignment " + std::to_string(align));
                }
            }
        }
    }
}

// A text that ends at the last byte of a page followed by an unreadable one, or starts at the first
// byte of a page after an unreadable one: a read past either end would crash the test.
TEST(BlockScan, ReadsNothingOutsideTheText) {
    test_support::GuardedPages pages;
    const size_t page = pages.size();
    auto* first = reinterpret_cast<unsigned char*>(pages.begin());
    unsigned char* end = first + page;
    for (const Set& set : sets()) {
        const std::vector<unsigned char> clean = bytesWhere(*set.stops, false);
        const std::vector<unsigned char> stops = bytesWhere(*set.stops, true);
        const unsigned char filler = clean.empty() ? stops[0] : clean[clean.size() / 2];
        std::memset(first, filler, page);
        for (size_t n = 0; n <= 160; ++n) {
            for (size_t at : {n, size_t{0}, n / 2, n ? n - 1 : 0}) {  // clean, first, middle, last byte
                unsigned char* tail = end - n;
                const bool dirty = at < n && !stops.empty();
                if (dirty) tail[at] = first[at] = stops[n % stops.size()];
                const std::string where = "length " + std::to_string(n) + ", stop at " + std::to_string(at);
                EXPECT_TRUE(
                    agrees(set, std::string_view(reinterpret_cast<char*>(tail), n), where + ", page end"));
                EXPECT_TRUE(
                    agrees(set, std::string_view(reinterpret_cast<char*>(first), n), where + ", page start"));
                if (dirty) tail[at] = first[at] = filler;
            }
        }
    }
}

// Multi-byte characters across block and half-block boundaries, with an ASCII stop between them.
TEST(BlockScan, MultiByteCharactersAroundTheBoundaries) {
    const std::string_view chars[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xe2\x80\xa8"};
    for (const Set& set : sets()) {
        for (std::string_view ch : chars) {
            for (size_t lead = 0; lead < 40; ++lead) {
                std::string s(lead, 'q');
                while (s.size() < 70) s += ch;
                for (size_t at : {size_t{3}, size_t{7}, size_t{8}, size_t{15}, size_t{16}, size_t{17},
                                  size_t{31}, size_t{32}, size_t{33}, size_t{63}}) {
                    std::string dirty = s;
                    dirty.insert(at, 1, '<');
                    EXPECT_TRUE(agrees(set, s, "clean, lead " + std::to_string(lead)));
                    EXPECT_TRUE(agrees(set, dirty, "'<' at " + std::to_string(at)));
                }
            }
        }
    }
}

// Random texts of random lengths, from a fixed seed: the catch-all.
TEST(BlockScan, RandomTextsAgreeWithTheByteLoop) {
    std::mt19937 rng(20);
    for (const Set& set : sets()) {
        for (int round = 0; round < 3000; ++round) {
            const size_t n = rng() % 300;
            std::string s(n, '\0');
            const bool sparse = round % 2;  // half the texts mostly one clean byte
            const std::vector<unsigned char> clean = bytesWhere(*set.stops, false);
            for (char& ch : s) {
                const bool pick = !sparse || clean.empty() || rng() % 64 == 0;
                ch = static_cast<char>(pick ? rng() & 0xFF : clean[0]);
            }
            if (!agrees(set, s, "round " + std::to_string(round))) break;
        }
    }
}

// ---- The steps built on it -------------------------------------------------------------------------

// Each scanning step on one byte of every value, alone (shorter than any block) and at every
// offset of a long clean text: the long result is the clean text around the short result.
TEST(ScanningSteps, ALongTextEscapesAsItsBytesDo) {
    std::pmr::monotonic_buffer_resource arena;
    const Step steps[] = {Step::HtmlText,     Step::Rcdata,        Step::QuotedAttr,
                          Step::UnquotedAttr, Step::UrlNormalizer, Step::UrlEscaper};
    auto run = [&](Step s, std::string_view in) {
        tmpl::CallContext ctx{&arena};
        tmpl::Value arg = tmpl::Value::text(in), out;
        EXPECT_TRUE(stepFunction(s).call(ctx, {&arg, 1}, out).ok());
        return std::string(out.asText());
    };
    for (Step step : steps) {
        for (int b = 0; b < 256; ++b) {
            const std::string alone = run(step, std::string(1, static_cast<char>(b)));
            for (size_t at = 0; at < 96; at += (at < 40 ? 1 : 7)) {
                std::string in(300, 'z');  // clean in every step, and not a hex digit
                in[at] = static_cast<char>(b);
                in[299 - at] = static_cast<char>(b);
                std::string want(at, 'z');
                want.append(alone).append(298 - 2 * at, 'z').append(alone).append(at, 'z');
                ASSERT_EQ(run(step, in), want)
                    << kStepNames[static_cast<size_t>(step)] << " byte " << b << " at " << at;
            }
        }
    }
}

}  // namespace
}  // namespace escape::scan
