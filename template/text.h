#pragma once
// The text kernel: what every function that computes text is built from (the built-ins, printf,
// and the function libraries built on this one). Texts copied into the render's arena; two builders (one that
// grows in the arena, one that starts on the stack for the std::pmr::string appenders of format.h); byte
// tables with the scan for the first byte that needs replacing and the rewrite from it; the joiner
// of a function's operands; and the placement of a float's shortest digits. Pure; thread-safe.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace tmpl::text {

// ---- Texts in the arena --------------------------------------------------------------------------

/// A copy of s in the arena (the empty view for an empty s).
inline std::string_view copyToArena(std::pmr::memory_resource* arena, std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(arena->allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
}

/// Builds a text directly in the arena, doubling its room as it grows; the built text stays where
/// it was built. Takes nothing until the first append or start.
class ArenaText {
  public:
    explicit ArenaText(std::pmr::memory_resource* arena) : arena_(arena) {}
    ArenaText(const ArenaText&) = delete;
    ArenaText& operator=(const ArenaText&) = delete;

    bool started() const { return data_ != nullptr; }
    /// Makes room for a text about `expected` bytes long (on the first call only).
    void start(size_t expected) {
        if (!data_) grow(std::max<size_t>(expected + 8, 16));
    }
    void append(std::string_view s) {
        if (size_ + s.size() > cap_) grow(std::max(cap_ * 2, size_ + s.size()));
        std::memcpy(data_ + size_, s.data(), s.size());
        size_ += s.size();
    }
    void push(char ch) { append(std::string_view(&ch, 1)); }
    std::string_view view() const { return {data_, size_}; }

  private:
    void grow(size_t cap) {
        char* next = static_cast<char*>(arena_->allocate(cap, 1));
        if (size_) std::memcpy(next, data_, size_);
        if (data_) arena_->deallocate(data_, cap_, 1);
        data_ = next;
        cap_ = cap;
    }

    std::pmr::memory_resource* arena_;
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

/// A std::pmr::string for the appenders of format.h: in a stack buffer, spilling into the arena
/// when it grows past it. finish() copies the text once, at its exact size, into the arena.
class ScratchText {
  public:
    ScratchText(std::pmr::memory_resource* arena, size_t expected)
        : arena_(arena), local_(buf_, sizeof buf_, arena), text_(&local_) {
        text_.reserve(expected < kInitial ? kInitial : expected);
    }
    ScratchText(const ScratchText&) = delete;
    ScratchText& operator=(const ScratchText&) = delete;

    std::pmr::string& text() { return text_; }
    /// The built text, copied into the arena; it outlives this builder.
    std::string_view finish() const { return copyToArena(arena_, text_); }

  private:
    static constexpr size_t kInitial = 200;
    std::pmr::memory_resource* arena_;
    alignas(std::max_align_t) char buf_[512];
    std::pmr::monotonic_buffer_resource local_;
    std::pmr::string text_;
};

/// Rewrites an input in stretches: each replacement first copies what lies between the previous
/// one and it. Nothing is built until the first replacement; finish() is then the input itself.
struct Rewriter {
    ArenaText out;
    std::string_view in;
    size_t written = 0;

    Rewriter(std::pmr::memory_resource* arena, std::string_view input) : out(arena), in(input) {}
    /// Replaces in[at, at + len) with `with`.
    void replace(size_t at, size_t len, std::string_view with) {
        out.start(in.size());
        out.append(in.substr(written, at - written));
        out.append(with);
        written = at + len;
    }
    std::string_view finish() {
        if (!out.started()) return in;
        out.append(in.substr(written));
        return out.view();
    }
};

// ---- Byte tables ---------------------------------------------------------------------------------

/// The replacement of every byte; an empty entry keeps the byte.
using ByteTable = std::array<std::string_view, 256>;
/// The replacement of every ASCII byte, for escapers that decide bytes from 0x80 up by character.
using AsciiTable = std::array<std::string_view, 128>;
/// The bytes at which an escaper must look closer (1); every other byte is kept as it is.
using StopTable = std::array<uint8_t, 256>;

constexpr StopTable stopsOf(const ByteTable& t) {
    StopTable stop{};
    for (int b = 0; b < 256; ++b) stop[b] = !t[b].empty();
    return stop;
}
/// `above`: whether every byte from 0x80 up stops (where characters above ASCII need decoding).
constexpr StopTable stopsOf(const AsciiTable& t, bool above) {
    StopTable stop{};
    for (int b = 0; b < 128; ++b) stop[b] = !t[b].empty();
    for (int b = 128; b < 256; ++b) stop[b] = above;
    return stop;
}

/// The "%XX" forms of all bytes, with the hexadecimal digits of `hex` ("0123456789abcdef", ...).
using PercentForms = std::array<std::array<char, 3>, 256>;
constexpr PercentForms percentForms(std::string_view hex) {
    PercentForms f{};
    for (int b = 0; b < 256; ++b) f[b] = {'%', hex[b >> 4], hex[b & 15]};
    return f;
}

/// The offset of the first byte of s that `stop` marks, or s.size() when there is none. Scanning
/// for it is the whole cost of a clean text.
inline size_t firstStop(std::string_view s, const StopTable& stop) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    for (; i + 4 <= n; i += 4) {
        if (stop[p[i]] | stop[p[i + 1]] | stop[p[i + 2]] | stop[p[i + 3]]) break;
    }
    while (i < n && !stop[p[i]]) ++i;
    return i;
}

/// A scan for the first stop of a text, as firstStop with a fixed table computes it.
using StopScan = size_t (*)(std::string_view);

/// Rewrites s by the table from its first stop, at i, into one allocation of the exact size. Out
/// of line: most texts are clean, and then the scan in escapeBytes is all the call does. `scan`,
/// when given, finds the stops between clean runs instead of firstStop(·, stops) and must give
/// the same answers.
std::string_view rewriteBytes(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                              const ByteTable& table, const StopTable& stops, StopScan scan = nullptr);

/// s with every byte the table replaces replaced: s itself when nothing needs replacing, else a
/// new text in the arena. `stops` is stopsOf(table).
inline std::string_view escapeBytes(std::pmr::memory_resource* arena, std::string_view s,
                                    const ByteTable& table, const StopTable& stops) {
    size_t i = firstStop(s, stops);
    if (i == s.size()) return s;
    return rewriteBytes(arena, s, i, table, stops);
}

/// s with its ASCII bytes replaced by the table, and every other stop handed to
/// `above(s, i, rewriter)`, which replaces what it must and returns the bytes it covered (at
/// least 1). s itself when nothing was replaced, else a new text in the arena.
template <typename Above>
std::string_view escapeAscii(std::pmr::memory_resource* arena, std::string_view s, const AsciiTable& table,
                             const StopTable& stops, Above above) {
    size_t i = firstStop(s, stops);
    if (i == s.size()) return s;
    Rewriter r(arena, s);
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (!table[b].empty()) r.replace(i, 1, table[b]);
            ++i;
        } else if (stops[b]) {
            i += above(s, i, r);
        } else {
            ++i;
        }
    }
    return r.finish();
}

// ---- Operands as one text ------------------------------------------------------------------------

/// What the joiner does with an absent operand.
enum class Absent : uint8_t {
    NoValue,  ///< written as "<no value>", which counts as a text for the spacing
    Nil,      ///< written as print writes it ("<nil>")
    Skipped,  ///< left out, as if it were not there
};

/// The operands joined as print joins them. A lone text operand (also the lone one left after
/// skipping) is returned as its own view; otherwise the text is built in `buf`.
std::string_view joinOperands(std::span<const Value> args, Absent absent, std::pmr::string& buf);

// ---- Shortest digits of a float ------------------------------------------------------------------

/// The shortest decimal digits that read back as a finite, non-negative value, and the decimal
/// exponent X of d.ddd × 10^X.
struct ShortestDigits {
    char digits[17];
    uint8_t count;
    int exponent;
};
ShortestDigits shortestDigits(double v);

/// Appends the digits in plain notation, padded with zeros: 0.000ddd, ddd000 or dd.ddd.
template <typename Sink>
void appendPlain(Sink& out, const ShortestDigits& d) {
    const std::string_view digits(d.digits, d.count);
    if (d.exponent < 0) {
        out.append("0.");
        for (int k = -1; k > d.exponent; --k) out.push('0');
        out.append(digits);
        return;
    }
    const size_t intDigits = static_cast<size_t>(d.exponent) + 1;
    if (d.count <= intDigits) {
        out.append(digits);
        for (size_t k = d.count; k < intDigits; ++k) out.push('0');
        return;
    }
    out.append(digits.substr(0, intDigits));
    out.push('.');
    out.append(digits.substr(intDigits));
}

/// Appends the digits as d.ddd, the letter e, the exponent's sign and at least `minExponentDigits`
/// of its digits.
template <typename Sink>
void appendExponentForm(Sink& out, const ShortestDigits& d, char e, int minExponentDigits) {
    out.push(d.digits[0]);
    if (d.count > 1) {
        out.push('.');
        out.append(std::string_view(d.digits + 1, d.count - 1u));
    }
    out.push(e);
    out.push(d.exponent < 0 ? '-' : '+');
    const int x = d.exponent < 0 ? -d.exponent : d.exponent;
    char tmp[8];
    int n = 0;
    for (int v = x; n == 0 || v != 0; v /= 10) tmp[n++] = static_cast<char>('0' + v % 10);
    for (int k = n; k < minExponentDigits; ++k) out.push('0');
    while (n > 0) out.push(tmp[--n]);
}

}  // namespace tmpl::text
