// printf on any format and operands never faults, only appends, writes what it writes on every
// call, stays within the width and precision limits in size, and %v of an operand is its text form.
// Input: a count byte, then per operand a kind byte and eight payload bytes, then the format.
#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

#include "app/page.h"
#include "template/format.h"

namespace {

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (left == 0) return 0;
        --left;
        return *p++;
    }
    uint64_t word() {
        uint64_t w = 0;
        for (int i = 0; i < 8; ++i) w = w << 8 | byte();
        return w;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static std::array<app::Todo, 3> items;
    static const app::TodoPageData page = app::makePageData(items);
    static std::string texts[8];

    Reader in{data, size};
    const size_t n = in.byte() % 8;
    std::vector<tmpl::Value> args;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t kind = in.byte();
        const uint64_t w = in.word();
        double d = 0;
        std::memcpy(&d, &w, sizeof d);
        switch (kind % 10) {
            case 0:
                args.push_back(
                    tmpl::Value::text(texts[i] = std::string(reinterpret_cast<const char*>(&w), w & 7)));
                break;
            case 1:
                args.push_back(tmpl::Value::boolean(w & 1));
                break;
            case 2:
                args.push_back(tmpl::Value::integer(static_cast<int64_t>(w)));
                break;
            case 3:
                args.push_back(tmpl::Value::byte(static_cast<uint8_t>(w)));
                break;
            case 4:
                args.push_back(tmpl::Value::floating(d));
                break;
            case 5:
                args.push_back(tmpl::Value::complex({d, static_cast<double>(static_cast<int32_t>(w))}));
                break;
            case 6:
                args.push_back(app::pageValue(page));
                break;
            case 7:
                args.push_back(app::pageValue(page).field(1));
                break;  // the item list
            case 8:
                args.push_back(app::pageValue(page).field(1).listItem(w % 3));
                break;  // one item
            default:
                args.emplace_back();
                break;
        }
    }
    const std::string_view format(reinterpret_cast<const char*>(in.p), in.left);

    // What one call may write at most: every directive (and the closing list of extra operands)
    // pads each part of an operand (field, item, complex half) on its own to the largest width the
    // format can ask for, and adds as many precision digits, beside the operands' own forms. Digits
    // are read while the number so far is at most a million, so a width can reach 10000009; a
    // "*" takes an integer operand of at most a million.
    std::pmr::monotonic_buffer_resource arena;
    std::pmr::string forms(&arena);
    for (const tmpl::Value& v : args) tmpl::appendText(forms, v);
    uint64_t largest = 0;
    for (size_t i = 0; i < format.size();) {
        uint64_t number = 0;
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
            number = std::min<uint64_t>(number * 10 + (format[i] - '0'), 10000009);
        largest = std::max(largest, number);
        if (i < format.size() && (format[i] < '0' || format[i] > '9')) ++i;
    }
    for (const tmpl::Value& v : args) {
        if (v.kind() == tmpl::Kind::Byte) largest = std::max<uint64_t>(largest, v.asByte());
        if (v.kind() != tmpl::Kind::Int) continue;
        const uint64_t magnitude = v.asInt() < 0 ? 0 - static_cast<uint64_t>(v.asInt()) : v.asInt();
        largest = std::max<uint64_t>(largest, std::min<uint64_t>(magnitude, 1000000));
    }
    const uint64_t parts = forms.size() + n + 1;
    const uint64_t directives = std::count(format.begin(), format.end(), '%') + 1;
    const uint64_t bound =
        directives * (parts * (2 * largest + 512) + 10 * forms.size() + 64) + format.size();
    if (bound > (uint64_t{64} << 20)) return 0;  // keeps a run within the memory limit

    std::pmr::string out("prefix", &arena), again(&arena);
    tmpl::appendPrintf(out, format, args);
    if (out.compare(0, 6, "prefix") != 0) std::abort();
    tmpl::appendPrintf(again, format, args);
    if (std::string_view(out).substr(6) != std::string_view(again)) std::abort();
    if (again.size() > bound) std::abort();

    for (const tmpl::Value& v : args) {
        std::pmr::string viaPrintf(&arena), text(&arena);
        const tmpl::Value one[] = {v};
        tmpl::appendPrintf(viaPrintf, "%v", one);
        tmpl::appendText(text, v);
        if (viaPrintf != text) std::abort();
    }
    return 0;
}
