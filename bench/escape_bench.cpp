// Each escaping step on a clean text (nothing to replace: the step must hand its input back
// without copying) and on a dirty one (many replacements, built in the arena), through the step's
// function as a render calls it. Also the script value escaper on the whole page record; the
// scanning steps on long clean, mostly-clean (one byte to rewrite per line of about 60) and dense
// texts; and the block scan beside the table loop it replaced, on the same texts in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/escape/scan.h"
#include "template/escape/steps.h"

namespace {

using escape::Step;
using tmpl::Value;

struct StepTexts {
    Step step;
    std::string_view name;
    std::string_view clean;  ///< returned as it is (not for the steps that always build a result)
    std::string_view dirty;
    bool cleanIsInput = true;
};

constexpr std::string_view kProse = "Buy milk, eggs and bread before the shop closes at six today";

const StepTexts kTexts[] = {
    {Step::HtmlText, "htmlText", kProse, "<a href=\"x\">Tom & Jerry's +1</a> <b>&amp;</b> 'q' \"r\""},
    {Step::Rcdata, "rcdata", kProse, "<a href=\"x\">Tom & Jerry's +1</a> <b>&amp;</b> 'q' \"r\""},
    {Step::QuotedAttr, "quotedAttr", kProse, "<a href=\"x\">Tom & Jerry's +1</a> <b>&amp;</b> 'q' \"r\""},
    {Step::UnquotedAttr, "unquotedAttr", "Buy-milk,eggs.and_bread/before:the-shop-closes",
     "a b=\"c\" & d'e+<f>=g `h`\ti\nj \xef\xb7\x90 \xff"},
    {Step::AttrName, "attrName", "placeholder", "PlaceHolder"},
    {Step::CommentEraser, "commentEraser", kProse, "<!-- --> */ <script>", false},
    {Step::UrlFilter, "urlFilter", "https://example.com/list?page=2", "javascript:alert(document.cookie)"},
    {Step::UrlNormalizer, "urlNormalizer", "https://example.com/list/items?page=2&sort=asc#top",
     "/search results/\xc3\xa9t\xc3\xa9 <b>\"quoted\"</b> 100% {x}"},
    {Step::UrlEscaper, "urlEscaper", "milk-eggs_and.bread~today", "a&b c/d?e=f#g \xc3\xa9t\xc3\xa9 +1 %41"},
    {Step::SrcsetFilter, "srcsetFilter", "/img/a.png 1x, /img/a-2x.png 2x",
     "/img/a b.png 1x, javascript:x 2x, /\xc3\xa9.png 3x, /c.png 1.5x"},
    {Step::ScriptValue, "scriptValue", kProse, "</script>\"line\nbreak\"\xe2\x80\xa8 & <b> \\ \x01", false},
    {Step::ScriptString, "scriptString", kProse, "it's \"quoted\" </script> a+b\n`t` & <b>\xe2\x80\xa9"},
    {Step::ScriptRegexp, "scriptRegexp", "Buy milk eggs and bread", "a.b*c (d|e) [f] {g} $h ^i? </script>"},
    {Step::StyleEscaper, "styleEscaper", "Helvetica Neue", "a+b \"c\" (d) <e>; {f}: \\g 'h' /i &"},
    {Step::StyleValue, "styleValue", "1px solid #eee", "\\31 0px \\73 olid \\72 ed"},
    {Step::JoinArgs, "joinArgs", kProse, ""},  // dirty: several values of other kinds
};

/// Calls `step` on `args` in a fresh arena per iteration, after checking what the result must be.
void runStep(benchmark::State& state, Step step, std::vector<Value> args, size_t inputBytes,
             bool expectInput) {
    const tmpl::Function& fn = escape::stepFunction(step);
    // Room for the longest result: a few times the input (at least the 8 KB a render starts with).
    std::vector<std::byte> buffer(std::max<size_t>(8192, inputBytes * 8));
    {
        std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(),
                                                  std::pmr::null_memory_resource());
        tmpl::CallContext ctx{&arena};
        Value out;
        if (!fn.call(ctx, args, out).ok() || out.kind() != tmpl::Kind::Text) {
            state.SkipWithError("the step failed or returned no text");
            return;
        }
        bool isInput = args.size() == 1 && args[0].kind() == tmpl::Kind::Text &&
                       out.asText().data() == args[0].asText().data() && out.asText() == args[0].asText();
        if (isInput != expectInput) {
            state.SkipWithError(expectInput ? "a clean text was copied" : "a dirty text came back as it was");
            return;
        }
    }
    for (auto _ : state) {
        std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(),
                                                  std::pmr::null_memory_resource());
        tmpl::CallContext ctx{&arena};
        Value out;
        benchmark::DoNotOptimize(fn.call(ctx, args, out));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(inputBytes * state.iterations()));
}

/// Registers a benchmark. BENCH_ITERATIONS=n in the environment fixes its iteration count, for a
/// repeatable run under an instruction counter (two counts, one subtracted from the other, give the
/// instructions of n iterations without the set-up).
template <typename Fn>
benchmark::internal::Benchmark* registerStep(const std::string& name, Fn fn) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn);
    if (const char* n = std::getenv("BENCH_ITERATIONS")) b->Iterations(std::max(1LL, std::atoll(n)));
    return b;
}

const bool kRegistered = [] {
    for (const StepTexts& t : kTexts) {
        registerStep(std::string("BM_Step/") + std::string(t.name) + "/clean", [t](benchmark::State& state) {
            runStep(state, t.step, {Value::text(t.clean)}, t.clean.size(), t.cleanIsInput);
        });
        registerStep(std::string("BM_Step/") + std::string(t.name) + "/dirty", [t](benchmark::State& state) {
            if (t.step == Step::JoinArgs) {
                std::vector<Value> args = {Value::text(kProse), Value::integer(42), Value(),
                                           Value::boolean(true), Value::floating(1.5)};
                runStep(state, t.step, args, kProse.size(), false);
            } else {
                runStep(state, t.step, {Value::text(t.dirty)}, t.dirty.size(), false);
            }
        });
    }
    return true;
}();

// The JSON form of the page record, as a script value prints {{.}}.
void BM_ScriptValueOfPageRecord(benchmark::State& state) {
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    runStep(state, Step::ScriptValue, {app::pageValue(page)}, 0, false);
}
BENCHMARK(BM_ScriptValueOfPageRecord);

// A text of `length` bytes made of `line` over and over, with `dirty` in place of each line's last
// byte when it is not empty.
std::string longText(size_t length, std::string_view line, std::string_view dirty) {
    std::string s;
    while (s.size() < length) {
        s.append(line.substr(0, line.size() - 1));
        s.append(dirty.empty() ? line.substr(line.size() - 1) : dirty);
    }
    s.resize(length);
    return s;
}

// Prose with spaces, commas, digits and a UTF-8 letter; a name without spaces or quotes; a URL;
// a URL component. Each is clean for the steps it is given to, and shorter than 64 bytes.
constexpr std::string_view kProseLine = "Buy milk, eggs and bread before six; caf\xc3\xa9 at 7, then ";
constexpr std::string_view kNameLine = "buy-milk.eggs_and,bread/before:six;cafe-at-7.then-";
constexpr std::string_view kUrlLine = "https://example.com/list/items/buy-milk?page=2&sort=asc#top/";
constexpr std::string_view kComponentLine = "buy-milk.eggs_and~bread-before-six-at-7.then-";

struct LongCase {
    Step step;
    std::string_view name;
    std::string_view line;
    std::string_view dirty;      ///< the byte every line ends with in the mostly-clean text
    std::string_view denseLine;  ///< a line with a byte to rewrite every few bytes
};
const LongCase kLongCases[] = {
    {Step::HtmlText, "htmlText", kProseLine, "&", "<a href=\"x\">Tom & Jerry's +1</a> "},
    {Step::UnquotedAttr, "unquotedAttr", kNameLine, "\"", "a b=\"c\" & d'e+<f>=g `h` "},
    {Step::UrlNormalizer, "urlNormalizer", kUrlLine, "\"", "/search results/<b>\"quoted\"</b> 100% {x} "},
    {Step::UrlEscaper, "urlEscaper", kComponentLine, "/", "a&b c/d?e=f#g +1 %41 "},
};

const bool kLongRegistered = [] {
    for (const LongCase& c : kLongCases) {
        for (size_t length : {64, 1024, 16384}) {
            auto name = [&](std::string_view kind) {
                std::string n = "BM_LongStep/";
                n.append(c.name).append("/").append(kind).append("/").append(std::to_string(length));
                return n;
            };
            registerStep(name("mostlyClean"), [c, length](benchmark::State& state) {
                const std::string text = longText(length, c.line, c.dirty);
                runStep(state, c.step, {Value::text(text)}, text.size(), false);
            });
            registerStep(name("clean"), [c, length](benchmark::State& state) {
                const std::string text = longText(length, c.line, "");
                runStep(state, c.step, {Value::text(text)}, text.size(), true);
            });
            registerStep(name("dense"), [c, length](benchmark::State& state) {
                const std::string text = longText(length, c.denseLine, "");
                runStep(state, c.step, {Value::text(text)}, text.size(), false);
            });
        }
    }
    return true;
}();

// The markup bytes an HTML text escaper stops at.
constexpr tmpl::text::StopTable kMarkupStops = [] {
    tmpl::text::StopTable t{};
    for (char ch : std::string_view("\0\"&'+<>", 7)) t[static_cast<unsigned char>(ch)] = 1;
    return t;
}();

// The first stop of a clean text of state.range(0) bytes (none: the scan reads it all).
template <typename Scan>
void scanLoop(benchmark::State& state, Scan scan) {
    const std::string text = longText(static_cast<size_t>(state.range(0)), kProseLine, "");
    for (auto _ : state) {
        std::string_view s = text;
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(scan(s));
    }
    state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
void BM_ScanTableLoop(benchmark::State& state) {
    scanLoop(state, [](std::string_view s) { return tmpl::text::firstStop(s, kMarkupStops); });
}
void BM_ScanWords(benchmark::State& state) {
    scanLoop(state, escape::scan::firstStopWords<kMarkupStops>);
}
#if defined(__SSE2__)
void BM_ScanSse2(benchmark::State& state) {
    scanLoop(state, escape::scan::firstStopSse2<kMarkupStops>);
}
#endif
#if defined(TODO_SCAN_AVX2)
void BM_ScanAvx2(benchmark::State& state) {
    scanLoop(state, escape::scan::firstStopAvx2<kMarkupStops>);
}
#endif
const bool kScanRegistered = [] {
    std::vector<std::pair<const char*, void (*)(benchmark::State&)>> scans = {
        {"BM_ScanTableLoop", &BM_ScanTableLoop}, {"BM_ScanWords", &BM_ScanWords}};
#if defined(__SSE2__)
    scans.emplace_back("BM_ScanSse2", &BM_ScanSse2);
#endif
#if defined(TODO_SCAN_AVX2)
    if (escape::scan::hasAvx2()) scans.emplace_back("BM_ScanAvx2", &BM_ScanAvx2);
#endif
    for (auto [name, fn] : scans) registerStep(name, fn)->Arg(8)->Arg(24)->Arg(64)->Arg(1024)->Arg(16384);
    return true;
}();

}  // namespace
