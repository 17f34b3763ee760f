// Feeds arbitrary text to the context scanner from every context and to every escaping step, and
// checks what must hold whatever the input: the scanner always makes progress and never reads past
// the piece; the escapers' output never holds a byte that could end their context; a step keeps a
// text without its stop bytes as it is; and the block scan the escapers use finds the same first
// stop as the byte loop, in both its forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>

#include "template/escape/context.h"
#include "template/escape/scan.h"
#include "template/escape/steps.h"

namespace {

using escape::Step;

// Aborts on a broken rule, which is how the fuzzer learns of a failure. Each input is used twice:
// scan takes three bytes as a starting context and the rest as text, while steps passes all the
// bytes, those three included, through the escaping steps. Neither keeps state between inputs, so
// a failing input can be replayed alone.
void check(bool ok) {
    if (!ok) std::abort();
}

bool noneOf(std::string_view s, std::string_view bytes) {
    return s.find_first_of(bytes) == std::string_view::npos;
}

void scan(const uint8_t* data, size_t size) {
    if (size < 3) return;
    escape::Context c;
    c.state = static_cast<escape::State>(data[0] % (escape::kStateCount - 1));  // never Dead
    // The second byte is split into bit pairs, and the modulo folds the fourth slash value onto
    // the first: 0x39 gives delim 1, urlPart 2 and slash 3 % 3 = 0.
    c.delim = static_cast<escape::Delim>(data[1] & 3);
    c.urlPart = static_cast<escape::UrlPart>((data[1] >> 2) & 3);
    c.slash = static_cast<escape::Slash>(((data[1] >> 4) & 3) % 3);
    // One byte gives both values: 20 yields attr 20 % 6 = 2 and element 20 / 6 % 5 = 3.
    c.attr = static_cast<escape::Attr>(data[2] % 6);
    c.element = static_cast<escape::Element>((data[2] / 6) % 5);
    std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    if (text.empty()) return;
    escape::Failure failure;
    escape::Advance a = escape::contextAfter(c, text, failure);
    check(a.n <= text.size());
    escape::TextScan whole = escape::scanText(c, text);
    // A scan that reports rewritten text must not also end in the error state.
    check(!whole.rewritten || whole.end.state != escape::State::Error);
}

void steps(const uint8_t* data, size_t size) {
    // Lives until all steps have run, so texts that a step places in it stay readable after run
    // returns.
    std::pmr::monotonic_buffer_resource arena;
    tmpl::CallContext ctx{&arena};
    tmpl::Value in = tmpl::Value::text(std::string_view(reinterpret_cast<const char*>(data), size));
    auto run = [&](Step s) {
        tmpl::Value out;
        check(escape::stepFunction(s).call(ctx, {&in, 1}, out).ok());
        return out.asText();
    };
    // The explicit length keeps the trailing NUL in the set; a plain literal would end before it.
    check(noneOf(run(Step::HtmlText), std::string_view("<>\"'+\0", 6)));
    check(noneOf(run(Step::UnquotedAttr), std::string_view("<>\"'`= \t\n\f\r\0", 12)));
    check(noneOf(run(Step::ScriptString), "<>\"'`\n\r"));
    check(noneOf(run(Step::ScriptRegexp), "<>\"'\n\r"));
    // A backslash is allowed here, unlike in the StyleValue check below.
    check(noneOf(run(Step::StyleEscaper), "<>\"'(){};\n"));
    check(noneOf(run(Step::StyleValue), "<>\"'(){};\\"));
    // Checked against the bytes allowed rather than those forbidden, so any unexpected byte fails.
    std::string_view escaped = run(Step::UrlEscaper);
    for (char b : escaped) {
        bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        check(alnum || std::string_view("-._~%").find(b) != std::string_view::npos);
    }
    check(noneOf(run(Step::UrlNormalizer), "<>\"' \\`"));
    std::string_view name = run(Step::AttrName);
    for (char b : name) check((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || b == 'Z');
    // For these four steps only the success of the call is checked, not the output.
    run(Step::SrcsetFilter);
    run(Step::ScriptValue);
    run(Step::UrlFilter);
    run(Step::JoinArgs);
}

// Stop sets of each kind the block scan handles: lone bytes and a short range; those with the
// upper half; one described by the bytes it keeps.
constexpr tmpl::text::StopTable stopsOf(std::string_view bytes, bool upperHalf, bool keeps) {
    tmpl::text::StopTable t{};
    for (char ch : bytes) t[static_cast<unsigned char>(ch)] = 1;
    for (int b = 0x80; b < 256; ++b) t[b] = upperHalf;
    if (keeps)
        for (auto& b : t) b = !b;
    return t;
}
constexpr tmpl::text::StopTable kMarkup = stopsOf(std::string_view("\0\"&'+<>", 7), false, false);
constexpr tmpl::text::StopTable kMarkupAndHigh =
    stopsOf(std::string_view("\0\t\n\f\r \"&'+<=>`", 14), true, false);
constexpr tmpl::text::StopTable kKeepsWordBytes =
    stopsOf("-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", false, true);

template <const tmpl::text::StopTable& kStops>
void scanAgrees(std::string_view s) {
    size_t want = 0;
    while (want < s.size() && !kStops[static_cast<unsigned char>(s[want])]) ++want;
    check(escape::scan::firstStopWords<kStops>(s) == want);
#if defined(__SSE2__)
    check(escape::scan::firstStopSse2<kStops>(s) == want);
#endif
}

void blockScan(const uint8_t* data, size_t size) {
    const std::string_view s(reinterpret_cast<const char*>(data), size);
    for (size_t from = 0; from < 4 && from <= size; ++from) {  // a few start alignments
        scanAgrees<kMarkup>(s.substr(from));
        scanAgrees<kMarkupAndHigh>(s.substr(from));
        scanAgrees<kKeepsWordBytes>(s.substr(from));
    }
}

}  // namespace

// A step with stop bytes returns a text without any of them as it is, the same view, which the
// evaluator's short way for clean values rests on: checked on the input with each step's stop
// bytes left out.
void keptWithoutStops(const uint8_t* data, size_t size) {
    std::pmr::monotonic_buffer_resource arena;
    for (int s = 0; s < escape::kStepCount; ++s) {
        const tmpl::Function& f = escape::stepFunction(static_cast<Step>(s));
        if (f.stops == nullptr) continue;
        std::string clean;
        for (size_t i = 0; i < size; ++i) {
            if ((*f.stops)[data[i]] == 0) clean += static_cast<char>(data[i]);
        }
        if (clean.empty()) continue;
        const std::string_view mapped = f.onText(&arena, clean);
        check(mapped.data() == clean.data() && mapped.size() == clean.size());
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    scan(data, size);
    steps(data, size);
    keptWithoutStops(data, size);
    blockScan(data, size);
    return 0;
}
