/*
 * Holds the larger routines of the text kernel: table-driven byte replacement, joining operands
 * into one text, and splitting a float into digits and exponent. rewriteBytes picks one of two
 * strategies by the length left after the first stop; both measure first and then write into a
 * single arena allocation. joinOperands returns a lone text as its own view and otherwise builds
 * in the caller's buffer.
 */
#include "template/text.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "template/format.h"

namespace tmpl::text {

namespace {

// What follows the first stop, up to this many bytes, is rewritten byte by byte: in a short text
// the stops stand close together, and a scan and a copy per clean run would cost more than they
// save. A longer text goes from stop to stop, its clean runs found by the scan and copied whole.
constexpr size_t kByteByByte = 256;

// Both passes must apply the same rule for each byte, or the second would write past the measured
// size. The i bytes before the first stop are copied unchanged.
std::string_view rewriteByteByByte(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                                   const ByteTable& table, const StopTable& stops) {
    size_t size = i;
    for (size_t j = i; j < s.size(); ++j) {
        const auto b = static_cast<unsigned char>(s[j]);
        size += stops[b] ? table[b].size() : 1;
    }
    char* p = static_cast<char*>(arena->allocate(size, 1));
    std::memcpy(p, s.data(), i);
    char* w = p + i;
    for (size_t j = i; j < s.size(); ++j) {
        const auto b = static_cast<unsigned char>(s[j]);
        if (stops[b]) {
            // An empty view may hold a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!table[b].empty()) std::memcpy(w, table[b].data(), table[b].size());
            w += table[b].size();
        } else {
            *w++ = static_cast<char>(b);
        }
    }
    return {p, size};
}

// s[i] must be a stop, because each round replaces s[j] without testing it and then copies the
// clean run up to the next stop. With "a%b", i = 1 and "%25" for the percent sign, the size is 1 +
// 3 + 1 = 5.
std::string_view rewriteStopByStop(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                                   const ByteTable& table, const StopTable& stops, StopScan scan) {
    auto nextStop = [&](size_t j) {
        // The scan sees only the rest after j, so j + 1 turns its answer back into an offset in s.
        // With no stop left this gives s.size(), which ends the loops.
        return j + 1 + (scan ? scan(s.substr(j + 1)) : firstStop(s.substr(j + 1), stops));
    };
    size_t size = i;
    for (size_t j = i; j < s.size();) {
        const size_t k = nextStop(j);
        size += table[static_cast<unsigned char>(s[j])].size() + (k - j - 1);
        j = k;
    }
    char* p = static_cast<char*>(arena->allocate(size, 1));
    std::memcpy(p, s.data(), i);
    char* w = p + i;
    for (size_t j = i; j < s.size();) {
        const std::string_view replacement = table[static_cast<unsigned char>(s[j])];
        if (!replacement.empty()) std::memcpy(w, replacement.data(), replacement.size());
        w += replacement.size();
        const size_t k = nextStop(j);
        std::memcpy(w, s.data() + j + 1, k - j - 1);
        w += k - j - 1;
        j = k;
    }
    return {p, size};
}

}  // namespace

std::string_view rewriteBytes(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                              const ByteTable& table, const StopTable& stops, StopScan scan) {
    // Two passes from the first stop: the exact size, then the bytes, in one allocation.
    if (s.size() - i <= kByteByByte) return rewriteByteByByte(arena, s, i, table, stops);
    return rewriteStopByStop(arena, s, i, table, stops, scan);
}

// The result may view buf, so buf must outlive it and stay unchanged. Text is appended, so
// anything already in buf becomes part of the result.
std::string_view joinOperands(std::span<const Value> args, Absent absent, std::pmr::string& buf) {
    if (args.size() == 1 && args[0].kind() == Kind::Text) return args[0].asText();
    switch (absent) {
        case Absent::NoValue: {
            bool prevText = false;
            for (size_t i = 0; i < args.size(); ++i) {
                const Value& v = args[i];
                const bool isText = v.kind() == Kind::Text || v.isAbsent();
                // A space goes only between two neighbours that are both not texts: 1, 2, "a", 3
                // gives "1 2a3".
                if (i > 0 && !isText && !prevText) buf.push_back(' ');
                if (v.isAbsent()) {
                    buf.append("<no value>");
                } else {
                    appendText(buf, v);
                }
                prevText = isText;
            }
            return buf;
        }
        case Absent::Skipped: {
            // With nothing to skip, the original operands go to the shared print call below,
            // without a copy.
            if (std::none_of(args.begin(), args.end(), [](const Value& v) { return v.isAbsent(); })) break;
            std::pmr::vector<Value> present(buf.get_allocator());
            present.reserve(args.size());
            for (const Value& v : args)
                if (!v.isAbsent()) present.push_back(v);
            if (present.size() == 1 && present[0].kind() == Kind::Text) return present[0].asText();
            appendPrint(buf, present);
            return buf;
        }
        case Absent::Nil:
            break;
    }
    appendPrint(buf, args);
    return buf;
}

// 1234.5 is written as 1.2345e+03, which gives the digits 12345, count 5 and exponent 3. A minus
// sign would be stored as a digit, so v must not be negative.
ShortestDigits shortestDigits(double v) {
    char tmp[40];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    ShortestDigits d{};
    const char* p = tmp;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    // from_chars accepts a minus sign but no plus, so a plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, d.exponent);
    return d;
}

}  // namespace tmpl::text
