#include "template/text.h"

#include <charconv>
#include <vector>

#include "template/format.h"

namespace tmpl::text {

std::string_view rewriteBytes(std::pmr::memory_resource* arena, std::string_view s, size_t i,
                              const ByteTable& table, const StopTable& stops) {
    Rewriter r(arena, s);
    for (; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (stops[b]) r.replace(i, 1, table[b]);
    }
    return r.finish();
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
