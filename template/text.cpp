#include "template/text.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "template/format.h"

namespace tmpl::text {

std::string_view rewriteBytes(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                              const ByteTable& table, const StopTable& stops) {
    // Two passes from the first stop: the exact size, then the bytes, in one allocation. Each pass
    // goes from stop to stop; the clean run between two is found by the scan and copied whole.
    auto nextStop = [&](size_t j) { return j + 1 + firstStop(s.substr(j + 1), stops); };
    size_t size = i;
    for (size_t j = i; j < s.size();) {
        size_t k = nextStop(j);
        size += table[static_cast<unsigned char>(s[j])].size() + (k - j - 1);
        j = k;
    }
    char* p = static_cast<char*>(arena->allocate(size, 1));
    std::memcpy(p, s.data(), i);
    char* w = p + i;
    for (size_t j = i; j < s.size();) {
        std::string_view replacement = table[static_cast<unsigned char>(s[j])];
        if (!replacement.empty()) std::memcpy(w, replacement.data(), replacement.size());
        w += replacement.size();
        size_t k = nextStop(j);
        std::memcpy(w, s.data() + j + 1, k - j - 1);
        w += k - j - 1;
        j = k;
    }
    return {p, size};
}

std::string_view joinOperands(std::span<const Value> args, Absent absent, std::pmr::string& buf) {
    if (args.size() == 1 && args[0].kind() == Kind::Text) return args[0].asText();
    switch (absent) {
        case Absent::NoValue: {
            bool prevText = false;
            for (size_t i = 0; i < args.size(); ++i) {
                const Value& v = args[i];
                const bool isText = v.kind() == Kind::Text || v.isAbsent();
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

ShortestDigits shortestDigits(double v) {
    char tmp[40];
    const auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
    ShortestDigits d{};
    const char* p = tmp;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, d.exponent);
    return d;
}

}  // namespace tmpl::text
