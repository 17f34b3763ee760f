// Each escaping step on a clean text (nothing to replace: the step must hand its input back
// without copying) and on a dirty one (many replacements, built in the arena), through the step's
// function as a render calls it. Also the script value escaper on the whole page record.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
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
    alignas(std::max_align_t) std::array<std::byte, 8192> buffer;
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

const bool kRegistered = [] {
    for (const StepTexts& t : kTexts) {
        benchmark::RegisterBenchmark(
            (std::string("BM_Step/") + std::string(t.name) + "/clean").c_str(), [t](benchmark::State& state) {
                runStep(state, t.step, {Value::text(t.clean)}, t.clean.size(), t.cleanIsInput);
            });
        benchmark::RegisterBenchmark(
            (std::string("BM_Step/") + std::string(t.name) + "/dirty").c_str(), [t](benchmark::State& state) {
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

}  // namespace
