// Rendering layouts with the page record, through the escaping analysis as the page is served,
// into an output that drops the bytes; and the heap allocations one render makes (steady state for
// the example page: none). The layouts are the frozen copies in bench/layouts/, so that editing
// the examples moves no figure. For the table pages, the time per printed value too.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <string>

#include "app/page.h"
#include "bench/read_layout.h"
#include "template/escape/render.h"
#include "template/set.h"
#include "tests/support/count_allocations.h"

namespace {

/// Drops the bytes. With `lends`, it lends the render a room of the size of the server's body
/// buffer, as the server's output does, so that most writes are copies without a call; the room
/// is emptied (sent, here dropped) when a write does not fit it and when the render ends.
class NullOutput : public tmpl::Output {
  public:
    explicit NullOutput(bool lends) : lends_(lends) { lendRoom(); }
    tmpl::Status write(std::string_view bytes) override {
        bytes_ += filled() + bytes.size();
        ++writes_;
        lendRoom();
        return tmpl::Status();
    }
    /// Takes in what the last render copied into the room.
    void finish() {
        bytes_ += filled();
        lendRoom();
    }
    size_t bytes_ = 0;
    size_t writes_ = 0;

  private:
    static constexpr size_t kRoom = 2048;  // the response's body buffer
    void lendRoom() {
        if (lends_) lend(room_.data(), room_.size());
    }
    bool lends_;
    std::array<char, kRoom> room_{};
};

/// Parses `layout` and renders its template "layout.html" with the page record in a loop. The
/// first render (outside the loop) runs the analysis and warms the evaluator's scratch up.
/// `printedValues` is the number of values one render prints (0: not reported).
void renderLoop(benchmark::State& state, std::string layout, size_t printedValues = 0, bool lends = false) {
    std::unique_ptr<tmpl::Set> set;
    if (tmpl::Status st = tmpl::Set::parse("layout.html", std::move(layout), set); !st.ok()) {
        state.SkipWithError(std::string(st.message()).c_str());
        return;
    }
    escape::Renderer renderer(*set, "layout.html");
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    tmpl::Value data = app::pageValue(page);
    NullOutput out(lends);
    alignas(std::max_align_t) std::array<std::byte, 4096> buffer;

    auto renderOnce = [&] {
        std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
        tmpl::Status st = renderer.render(out, data, &arena);
        out.finish();
        benchmark::DoNotOptimize(st);
        return st.ok();
    };
    if (!renderOnce()) {
        tmpl::Status failure = renderer.failure();
        state.SkipWithError(failure.ok() ? "the layout fails to render" : failure.description().data());
        return;
    }
    const size_t bytesPerRender = out.bytes_;
    const size_t writesPerRender = out.writes_;
    size_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) renderOnce();
    size_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_render"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.counters["bytes_per_render"] = benchmark::Counter(static_cast<double>(bytesPerRender));
    state.counters["writes_per_render"] = benchmark::Counter(static_cast<double>(writesPerRender));
    if (printedValues != 0) {
        // Seconds per printed value: the render's time spread over the values it prints.
        state.counters["time_per_value"] =
            benchmark::Counter(static_cast<double>(printedValues),
                               benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
        state.counters["values_per_render"] = benchmark::Counter(static_cast<double>(printedValues));
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytesPerRender * state.iterations()));
}

/// Registers a render benchmark. BENCH_ITERATIONS=n in the environment fixes its iteration
/// count, for a short and repeatable run under a profiler.
int registerRender(const char* name, void (*fn)(benchmark::State&)) {
    auto* b = benchmark::RegisterBenchmark(name, fn);
    if (const char* n = std::getenv("BENCH_ITERATIONS")) b->Iterations(std::max(1LL, std::atoll(n)));
    return 0;
}

/// Renders the layout file `relative` (a path from the repository's root).
void renderFile(benchmark::State& state, const char* relative, size_t printedValues = 0, bool lends = false) {
    std::string layout = readLayout(relative);
    if (layout.empty()) {
        state.SkipWithError((std::string(relative) + " not found").c_str());
        return;
    }
    renderLoop(state, std::move(layout), printedValues, lends);
}

// The example page, as it was when the benchmarks were last measured.
void BM_RenderExampleLayout(benchmark::State& state) {
    renderFile(state, "bench/layouts/example.html");
}
const int kRenderExampleLayoutRegistered = registerRender("BM_RenderExampleLayout", BM_RenderExampleLayout);

// A long page: mostly literal text, with two dozen lists of the items.
void BM_RenderLargeLayout(benchmark::State& state) {
    renderFile(state, "bench/layouts/large.html");
}
const int kRenderLargeLayoutRegistered = registerRender("BM_RenderLargeLayout", BM_RenderLargeLayout);

// A page of actions: four nested ranges over the items (81 rows of 15 values: integers, titles and
// a boolean in ids, attribute values and cells), 9 tables of 4 values, 3 headings of 2, the title
// and the heading: 1,259 printed values, 18 KB.
void BM_RenderTableLayout(benchmark::State& state) {
    renderFile(state, "bench/layouts/table.html", 1259);
}
const int kRenderTableLayoutRegistered = registerRender("BM_RenderTableLayout", BM_RenderTableLayout);

// The same rows with a link (3 values in the URL) and an event handler (2 script values) each,
// and a script of 42 values: 1,706 printed values, 26 KB.
void BM_RenderTableUrlsLayout(benchmark::State& state) {
    renderFile(state, "bench/layouts/table_urls.html", 1706);
}
const int kRenderTableUrlsLayoutRegistered =
    registerRender("BM_RenderTableUrlsLayout", BM_RenderTableUrlsLayout);

// The two table pages into an output that lends a room as the server's does.
void BM_RenderTableLayoutIntoRoom(benchmark::State& state) {
    renderFile(state, "bench/layouts/table.html", 1259, /*lends=*/true);
}
const int kRenderTableLayoutIntoRoomRegistered =
    registerRender("BM_RenderTableLayoutIntoRoom", BM_RenderTableLayoutIntoRoom);
void BM_RenderTableUrlsLayoutIntoRoom(benchmark::State& state) {
    renderFile(state, "bench/layouts/table_urls.html", 1706, /*lends=*/true);
}
const int kRenderTableUrlsLayoutIntoRoomRegistered =
    registerRender("BM_RenderTableUrlsLayoutIntoRoom", BM_RenderTableUrlsLayoutIntoRoom);

// Variables, a two-variable range, printed numbers and a template call per item.
void BM_RenderVariablesAndCalls(benchmark::State& state) {
    renderLoop(state,
               "{{define \"row\"}}<li>{{.Title}}{{if .Done}} done{{end}}</li>{{end}}"
               "{{$t := .PageTitle}}<h1>{{$t}}</h1>"
               "{{range $i, $e := .Todos}}{{$i}}:{{template \"row\" $e}}{{else}}none{{end}}"
               "{{with .Todos}}{{len .}}{{end}}{{3.5}}");
}
const int kRenderVariablesAndCallsRegistered =
    registerRender("BM_RenderVariablesAndCalls", BM_RenderVariablesAndCalls);

// A page that puts values in every context: element content, title, textarea, attribute names,
// quoted and unquoted attribute values, URLs (start, path, query, fragment), srcset, script values,
// strings and regexps, event handlers, style values, strings and url(...), and comments of each kind.
constexpr std::string_view kEveryContextLayout = R"layout(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>{{.PageTitle}}</title>
<style>
h1 { color: {{if .Todos}}{{"#222"}}{{end}}; font-family: "{{.PageTitle}}"; background: url('/img/{{.PageTitle}}.png') }
/* {{.PageTitle}} */
li { background: url({{"/dot.png"}}) no-repeat }
</style>
<script>
var page = {{.}};
var title = "{{.PageTitle}}", count = {{len .Todos}};
var pattern = /^{{.PageTitle}}$/i;
// {{.PageTitle}}
</script>
</head>
<body>
<!-- {{.PageTitle}} -->
<h1 title="{{.PageTitle}}" class={{.PageTitle}}>{{.PageTitle}}</h1>
<form action="/search?title={{.PageTitle}}"><textarea name=note>{{.PageTitle}}</textarea></form>
<ul>
{{- range $i, $t := .Todos}}
<li id=todo{{$i}} {{if .Done}}{{"hidden"}}{{end}} style="color: {{if .Done}}gray{{else}}black{{end}}; content: '{{.Title}}'">
<a href="/todo/{{.Title}}?q={{.Title}}#{{$i}}" onclick="select({{$i}}, '{{.Title}}', /{{.Title}}/)">{{.Title}}</a>
<img src="{{.Title}}" srcset="/i/{{$i}}.png 1x, {{.Title}} 2x" alt='{{.Title}}'>
</li>
{{- end}}
</ul>
</body>
</html>
)layout";

void BM_RenderEveryContext(benchmark::State& state) {
    renderLoop(state, std::string(kEveryContextLayout));
}
const int kRenderEveryContextRegistered = registerRender("BM_RenderEveryContext", BM_RenderEveryContext);

}  // namespace
