#pragma once
// The escapers' scan for the first byte they must look at closer, many bytes at a time.
//
// Contract: firstStop<kStops>(s) is the offset of the first byte b of s with kStops[b] set, or
// s.size() when there is none: the same answer, for every input, as the byte loop
//     size_t i = 0; while (i < s.size() && !kStops[uint8(s[i])]) ++i;
// It reads only the bytes of s (never one before s.data() or at s.data() + s.size() or after),
// at any alignment, so a text that ends at the last byte of a mapped page is safe. It keeps no
// state and allocates nothing; any number of threads may call it at once.
//
// How: the stop table is turned, at compile time, into the runs of consecutive byte values that
// stop (or, when that is shorter, the runs that do not). A block of bytes is tested against every
// run with one or two vector compares per run, and the first flagged lane is the answer.
//  - On x86-64 a block is 16 bytes (SSE2, which every x86-64 processor has). A text of 8 to 15
//    bytes is read as two overlapping halves; the last partial block of a longer text as the full
//    block that ends at the text's end (its first lanes were already found clean). Below 8 bytes
//    the table loop of tmpl::text::firstStop costs no more than a block, and is used.
//  - Elsewhere, or with TODO_SCAN_PORTABLE defined, a block is 8 bytes in a 64-bit word (exact
//    per-byte arithmetic, no carries between bytes), for sets of up to three lone bytes; larger
//    sets go to the table loop, where the word form costs more than it saves.
// Both block forms are declared here so that the tests run both against the byte loop on any
// machine that has SSE2.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "template/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2, where the compiler can build a function for it on its own; used only where the processor
// and the system report it at run time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TODO_SCAN_PORTABLE)
#define TODO_SCAN_AVX2 1
#include <immintrin.h>
#endif

namespace escape::scan {

using tmpl::text::StopTable;

/// A byte set as runs of consecutive byte values. `keeps`: the runs hold the bytes that do not
/// stop, and every other byte stops.
struct Runs {
    struct Run {
        uint8_t lo = 0;
        uint8_t hi = 0;
    };
    /// More runs than this and the scan falls back to the byte loop (no step's set comes near).
    static constexpr size_t kMax = 16;
    std::array<Run, kMax> run{};
    size_t count = 0;
    bool keeps = false;
    bool fits = false;
};

/// The runs of bytes b with stops[b] == want, in increasing order; `fits` false when there are
/// more than Runs::kMax.
constexpr Runs runsWhere(const StopTable& stops, bool want) {
    Runs r;
    r.keeps = !want;
    size_t n = 0;
    for (int b = 0; b < 256;) {
        if ((stops[b] != 0) != want) {
            ++b;
            continue;
        }
        int e = b;
        while (e + 1 < 256 && (stops[e + 1] != 0) == want) ++e;
        if (n < Runs::kMax) r.run[n] = {static_cast<uint8_t>(b), static_cast<uint8_t>(e)};
        ++n;
        b = e + 1;
    }
    r.count = n;
    r.fits = n <= Runs::kMax;
    return r;
}

/// The shorter description of the stop set: its runs, or the runs of the bytes it keeps.
constexpr Runs runsOf(const StopTable& stops) {
    const Runs stopping = runsWhere(stops, true);
    const Runs keeping = runsWhere(stops, false);
    return keeping.count < stopping.count ? keeping : stopping;
}

/// Whether the runs describe exactly the stop table (checked at compile time for every set used).
constexpr bool runsMatch(const Runs& r, const StopTable& stops) {
    for (int b = 0; b < 256; ++b) {
        bool inRun = false;
        for (size_t k = 0; k < r.count && k < Runs::kMax; ++k)
            inRun = inRun || (b >= r.run[k].lo && b <= r.run[k].hi);
        if ((inRun != r.keeps) != (stops[b] != 0)) return false;
    }
    return true;
}

namespace detail {

template <const StopTable& kStops>
inline size_t byteLoop(const unsigned char* p, size_t from, size_t n) {
    while (from < n && !kStops[p[from]]) ++from;
    return from;
}

// ---- Eight bytes in a word -----------------------------------------------------------------------

inline constexpr uint64_t kLow = 0x0101010101010101ULL;
inline constexpr uint64_t kHigh = 0x8080808080808080ULL;

/// The word whose lane k (bits 8k..8k+7) is p[k], whatever the machine's byte order.
inline uint64_t loadWord(const unsigned char* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}
inline uint64_t loadHalf(const unsigned char* p) {
    uint32_t w = 0;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    return w;
}

/// Lane-wise x + c (mod 256), without carries between lanes.
constexpr uint64_t addLanes(uint64_t x, uint64_t c) {
    return ((x & ~kHigh) + (c & ~kHigh)) ^ ((x ^ c) & kHigh);
}
/// The high bit of every lane whose value is below n (1 <= n <= 255), exactly per lane.
constexpr uint64_t lanesBelow(uint64_t x, unsigned n) {
    if (n <= 0x80) return ~(((x & ~kHigh) + (0x80 - n) * kLow) | x) & kHigh;
    return ~(x & ((x & ~kHigh) + (0x100 - n) * kLow)) & kHigh;
}

/// The high bit of every lane of x in run K (a run of 0x80..0xFF is the lanes' own high bit).
template <const Runs& kRuns, size_t K>
constexpr uint64_t runLanes(uint64_t x) {
    constexpr unsigned lo = kRuns.run[K].lo, hi = kRuns.run[K].hi;
    if constexpr (lo == 0x80 && hi == 0xFF) {
        return x & kHigh;
    } else if constexpr (lo == hi) {
        return lanesBelow(x ^ (lo * kLow), 1);
    } else {
        return lanesBelow(addLanes(x, ((0x100 - lo) & 0xFF) * kLow), hi - lo + 1);
    }
}

/// The high bit of every lane of x that stops.
template <const Runs& kRuns>
constexpr uint64_t stopLanes(uint64_t x) {
    uint64_t in = 0;
    [&]<size_t... K>(std::index_sequence<K...>) {
        ((in |= runLanes<kRuns, K>(x)), ...);
    }
    (std::make_index_sequence<kRuns.count>{});
    return kRuns.keeps ? ~in & kHigh : in;
}

inline size_t firstLane(uint64_t lanes) {
    return static_cast<size_t>(std::countr_zero(lanes)) / 8;
}

// ---- Sixteen bytes in an SSE2 register -----------------------------------------------------------

#if defined(__SSE2__)
/// The lanes of v in run K as 0xFF (or, for a run of 0x80..0xFF, with their sign bit set).
template <const Runs& kRuns, size_t K>
inline __m128i runLanes(__m128i v) {
    constexpr int lo = kRuns.run[K].lo, hi = kRuns.run[K].hi;
    if constexpr (lo == 0x80 && hi == 0xFF) {
        return v;  // the sign bit is the answer
    } else if constexpr (lo == hi) {
        return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(lo)));
    } else {
        // v - lo moves the run to start at -128 (signed); it then ends at -128 + (hi - lo).
        const __m128i t = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(hi - lo + 1 - 128)), t);
    }
}

/// The lanes of v that stop, as a 16-bit mask (bit k for lane k).
template <const Runs& kRuns>
inline unsigned stopMask(__m128i v) {
    __m128i in = _mm_setzero_si128();
    [&]<size_t... K>(std::index_sequence<K...>) {
        ((in = _mm_or_si128(in, runLanes<kRuns, K>(v))), ...);
    }
    (std::make_index_sequence<kRuns.count>{});
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(in));
    return kRuns.keeps ? ~mask & 0xFFFFu : mask;
}

inline __m128i loadBlock(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i loadEight(const unsigned char* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
#endif

template <const StopTable& kStops>
inline constexpr Runs kRunsOf = runsOf(kStops);

}  // namespace detail

/// The scan in 64-bit words. The portable form; exposed for the tests.
template <const StopTable& kStops>
size_t firstStopWords(std::string_view s) {
    constexpr const Runs& kRuns = detail::kRunsOf<kStops>;
    static_assert(!kRuns.fits || runsMatch(kRuns, kStops), "the runs describe the stop table");
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    if constexpr (kRuns.fits) {
        if (n >= 8) {
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                if (const uint64_t m = detail::stopLanes<kRuns>(detail::loadWord(p + i)))
                    return i + detail::firstLane(m);
            }
            if (i == n) return n;
            const uint64_t m = detail::stopLanes<kRuns>(detail::loadWord(p + n - 8));
            return m ? n - 8 + detail::firstLane(m) : n;
        }
        if (n >= 4) {  // lanes 0-3: the first four bytes; lanes 4-7: the last four
            const uint64_t w = detail::loadHalf(p) | (detail::loadHalf(p + n - 4) << 32);
            const uint64_t m = detail::stopLanes<kRuns>(w);
            if (!m) return n;
            const size_t lane = detail::firstLane(m);
            return lane < 4 ? lane : n - 8 + lane;
        }
    }
    return detail::byteLoop<kStops>(p, 0, n);  // shorter than a half word, or too many runs
}

#if defined(__SSE2__)
namespace detail {
/// A text of 16 bytes or more: whole blocks, then the block that ends at the text's end.
template <const Runs& kRuns>
size_t blocksSse2(const unsigned char* p, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        if (const unsigned m = stopMask<kRuns>(loadBlock(p + i)))
            return i + static_cast<size_t>(std::countr_zero(m));
    }
    if (i == n) return n;
    const unsigned m = stopMask<kRuns>(loadBlock(p + n - 16));
    return m ? n - 16 + static_cast<size_t>(std::countr_zero(m)) : n;
}
}  // namespace detail
#endif

#if defined(TODO_SCAN_AVX2)
namespace detail {
/// The lanes of v in run K, as runLanes does for 16 lanes.
template <const Runs& kRuns, size_t K>
[[gnu::target("avx2")]] inline __m256i runLanes32(__m256i v) {
    constexpr int lo = kRuns.run[K].lo, hi = kRuns.run[K].hi;
    if constexpr (lo == 0x80 && hi == 0xFF) {
        return v;
    } else if constexpr (lo == hi) {
        return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(lo)));
    } else {
        const __m256i t = _mm256_add_epi8(v, _mm256_set1_epi8(static_cast<char>(0x80 - lo)));
        return _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi - lo + 1 - 128)), t);
    }
}
template <const Runs& kRuns, size_t... K>
[[gnu::target("avx2")]] inline uint32_t stopMask32([[maybe_unused]] __m256i v, std::index_sequence<K...>) {
    __m256i in = _mm256_setzero_si256();
    ((in = _mm256_or_si256(in, runLanes32<kRuns, K>(v))), ...);
    const auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(in));
    return kRuns.keeps ? ~mask : mask;
}
[[gnu::target("avx2")]] inline __m256i loadBlock32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
/// A text of 32 bytes or more, as blocksSse2 scans it, 32 bytes at a time.
template <const Runs& kRuns>
[[gnu::target("avx2")]] size_t blocksAvx2(const unsigned char* p, size_t n) {
    constexpr auto kLanes = std::make_index_sequence<kRuns.count>{};
    size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        if (const uint32_t m = stopMask32<kRuns>(loadBlock32(p + i), kLanes))
            return i + static_cast<size_t>(std::countr_zero(m));
    }
    if (i == n) return n;
    const uint32_t m = stopMask32<kRuns>(loadBlock32(p + n - 32), kLanes);
    return m ? n - 32 + static_cast<size_t>(std::countr_zero(m)) : n;
}

/// Whether the processor has AVX2 and the system saves its registers (the run-time library checks
/// both).
inline bool readAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}
/// readAvx2(), read once at start-up; a scan that runs before that reads false and takes SSE2.
inline const bool kHasAvx2 = readAvx2();
/// From this length on, the chosen scan takes AVX2 blocks where the processor has them.
inline constexpr size_t kAvx2From = 64;
}  // namespace detail

/// Whether this processor can run firstStopAvx2.
inline bool hasAvx2() {
    return detail::kHasAvx2;
}
#endif

#if defined(__SSE2__)
namespace detail {
/// The SSE2 scan, inlined into its callers: most printed values are a few bytes long, and for
/// them the call would cost more than the scan. With kWiden, a text of kAvx2From bytes or more
/// takes AVX2 blocks where the processor has them.
template <const StopTable& kStops, bool kWiden>
[[gnu::always_inline]] inline size_t scanSse2(std::string_view s) {
    constexpr const Runs& kRuns = kRunsOf<kStops>;
    static_assert(!kRuns.fits || runsMatch(kRuns, kStops), "the runs describe the stop table");
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    if constexpr (!kRuns.fits) {
        return tmpl::text::firstStop(s, kStops);
    } else {
        // Below eight bytes the table loop costs no more than a block.
        if (n < 8) [[likely]]
            return tmpl::text::firstStop(s, kStops);
        if (n >= 16) {
#if defined(TODO_SCAN_AVX2)
            if constexpr (kWiden) {
                if (n >= kAvx2From && kHasAvx2) return blocksAvx2<kRuns>(p, n);
            }
#endif
            return blocksSse2<kRuns>(p, n);
        }
        // Two overlapping halves: lanes 0-7 the first eight bytes, lanes 8-15 the last eight.
        const __m128i v = _mm_unpacklo_epi64(loadEight(p), loadEight(p + n - 8));
        const unsigned m = stopMask<kRuns>(v);
        if (!m) return n;
        const auto lane = static_cast<size_t>(std::countr_zero(m));
        return lane < 8 ? lane : n - 16 + lane;
    }
}
}  // namespace detail

/// The scan in SSE2 registers alone; exposed for the tests.
template <const StopTable& kStops>
[[gnu::always_inline]] inline size_t firstStopSse2(std::string_view s) {
    return detail::scanSse2<kStops, false>(s);
}
#endif

#if defined(TODO_SCAN_AVX2)
/// The scan in 32-byte AVX2 registers, for processors that have them (hasAvx2()); exposed for
/// the tests. A text shorter than 32 bytes is scanned as firstStopSse2 scans it.
template <const StopTable& kStops>
[[gnu::target("avx2")]] size_t firstStopAvx2(std::string_view s) {
    constexpr const Runs& kRuns = detail::kRunsOf<kStops>;
    if constexpr (kRuns.fits) {
        if (s.size() >= 32)
            return detail::blocksAvx2<kRuns>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    }
    return firstStopSse2<kStops>(s);
}
#endif

namespace detail {
/// Whether the word form beats the table loop for these runs. A lone byte costs a word about six
/// operations and a range ten; the table loop costs about 2.5 per byte, 20 per word. Measured, on
/// 1 KB texts: one to three lone bytes run 2.5x to 1.2x the table loop's speed, four 0.9x.
constexpr bool wordsPay(const Runs& r) {
    if (!r.fits) return false;
    size_t cost = 0;
    for (size_t k = 0; k < r.count; ++k) cost += r.run[k].lo == r.run[k].hi ? 1 : 2;
    return cost <= 3;
}
}  // namespace detail

/// The first stop of s (see the contract at the top), in the form this build chose: SSE2 blocks
/// on x86-64, AVX2 blocks for long texts where the processor has them; elsewhere words where
/// they pay for the set, else the table loop.
template <const StopTable& kStops>
inline size_t firstStop(std::string_view s) {
#if defined(__SSE2__) && !defined(TODO_SCAN_PORTABLE)
    return detail::scanSse2<kStops, true>(s);
#else
    if constexpr (detail::wordsPay(detail::kRunsOf<kStops>)) {
        return firstStopWords<kStops>(s);
    } else {
        return tmpl::text::firstStop(s, kStops);
    }
#endif
}

/// The first stop of s at or after `from` (from <= s.size()), for a rewrite going from stop to
/// stop: the next few bytes one at a time by the table, where stops stand close together in a
/// dirty text and a block scan per stop would cost more; then the block scan for the rest.
template <const StopTable& kStops>
inline size_t nextStop(std::string_view s, size_t from) {
    constexpr size_t kNear = 8;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t near = std::min(s.size(), from + kNear);
    for (; from < near; ++from)
        if (kStops[p[from]]) return from;
    return from + firstStop<kStops>(s.substr(from));
}

}  // namespace escape::scan
