// Rendering the example layout with the page record into an output that drops the bytes, and the
// heap allocations one render makes (steady state: none).

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <memory_resource>
#include <new>
#include <sstream>
#include <string>

#include "app/page.h"
#include "template/eval.h"
#include "template/set.h"

namespace {

std::atomic<size_t> gAllocations{0};

}  // namespace

// Every heap allocation of the process passes here and is counted. (The compiler sees malloc and
// free pair up with new and delete here and warns of a mismatch that is none.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class NullOutput : public tmpl::Output {
  public:
    tmpl::Status write(std::string_view bytes) override {
        bytes_ += bytes.size();
        return tmpl::Status();
    }
    size_t bytes_ = 0;
};

std::string readExampleLayout() {
    auto path = std::filesystem::path(__FILE__).parent_path() / ".." / "examples" / "layout.html";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

/// Parses `layout` and renders its template "layout.html" with the page record in a loop.
void renderLoop(benchmark::State& state, std::string layout) {
    std::unique_ptr<tmpl::Set> set;
    if (tmpl::Status st = tmpl::Set::parse("layout.html", std::move(layout), set); !st.ok()) {
        state.SkipWithError(std::string(st.message()).c_str());
        return;
    }
    const tmpl::Template* t = set->find("layout.html");
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    tmpl::Value data = app::pageValue(page);
    NullOutput out;
    alignas(std::max_align_t) std::array<std::byte, 4096> buffer;

    auto renderOnce = [&] {
        std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
        tmpl::Status st = tmpl::execute(*set, *t, out, data, &arena);
        benchmark::DoNotOptimize(st);
        return st.ok();
    };
    if (!renderOnce()) {  // warms the evaluator's scratch up, and checks the layout renders
        state.SkipWithError("the layout fails to render");
        return;
    }
    const size_t bytesPerRender = out.bytes_;
    size_t before = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) renderOnce();
    size_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs_per_render"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(bytesPerRender * state.iterations()));
}

void BM_RenderExampleLayout(benchmark::State& state) {
    std::string layout = readExampleLayout();
    if (layout.empty()) {
        state.SkipWithError("examples/layout.html not found");
        return;
    }
    renderLoop(state, std::move(layout));
}
BENCHMARK(BM_RenderExampleLayout);

// Variables, a two-variable range, printed numbers and a template call per item.
void BM_RenderVariablesAndCalls(benchmark::State& state) {
    renderLoop(state,
               "{{define \"row\"}}<li>{{.Title}}{{if .Done}} done{{end}}</li>{{end}}"
               "{{$t := .PageTitle}}<h1>{{$t}}</h1>"
               "{{range $i, $e := .Todos}}{{$i}}:{{template \"row\" $e}}{{else}}none{{end}}"
               "{{with .Todos}}{{len .}}{{end}}{{3.5}}");
}
BENCHMARK(BM_RenderVariablesAndCalls);

}  // namespace
