// Text forms and printf on the values a page prints. Each iteration formats into a string on a
// per-iteration arena that is released afterwards, as a render does.

#include <benchmark/benchmark.h>

#include <array>
#include <memory_resource>
#include <vector>

#include "app/page.h"
#include "template/format.h"
#include "template/function.h"

namespace {

using tmpl::Value;

// Times how template values are turned into text, with the output kept off the heap. Page supplies
// the record and Arena the memory; each loop builds a string or a built-in's result there, passes
// its data pointer to DoNotOptimize so that the work is kept, then releases the arena. The direct
// printf cases share printfCase, while the last two look a built-in up once and call it through a
// CallContext. In Page, items must stay ahead of data: members are initialised in declaration
// order and makePageData takes items.
struct Page {
    std::array<app::Todo, 3> items;
    app::TodoPageData data = app::makePageData(items);
    Value value() const { return app::pageValue(data); }
};

/// An arena on a fixed buffer, reset after every iteration.
struct Arena {
    alignas(std::max_align_t) char buffer[16384];
    // With the null upstream, an iteration that needs more than the 16384 bytes throws
    // std::bad_alloc instead of quietly measuring the heap.
    std::pmr::monotonic_buffer_resource resource{buffer, sizeof buffer, std::pmr::null_memory_resource()};
};

void BM_TextFormOfPageRecord(benchmark::State& state) {
    Page page;
    Arena arena;
    for (auto _ : state) {
        {
            std::pmr::string out(&arena.resource);
            // A monotonic resource does not reuse the blocks a growing string gives back, so
            // reserving first saves both copies and buffer space.
            out.reserve(128);
            // The record value is built inside the loop and counts towards the time; the printf
            // record cases build theirs once, before the loop.
            tmpl::appendText(out, page.value());
            benchmark::DoNotOptimize(out.data());
        }
        // The inner scope has destroyed the string by now. Releasing earlier would leave it
        // pointing at memory that the next iteration reuses.
        arena.resource.release();
    }
}
BENCHMARK(BM_TextFormOfPageRecord);

void BM_TextFormOfFloat(benchmark::State& state) {
    Arena arena;
    const Value v = Value::floating(1234.5678);
    for (auto _ : state) {
        {
            std::pmr::string out(&arena.resource);
            tmpl::appendText(out, v);
            benchmark::DoNotOptimize(out.data());
        }
        arena.resource.release();
    }
}
BENCHMARK(BM_TextFormOfFloat);

void printfCase(benchmark::State& state, std::string_view format, std::vector<Value> args) {
    Arena arena;
    for (auto _ : state) {
        {
            std::pmr::string out(&arena.resource);
            out.reserve(64);
            tmpl::appendPrintf(out, format, args);
            benchmark::DoNotOptimize(out.data());
        }
        arena.resource.release();
    }
}

void BM_PrintfDecimal(benchmark::State& state) {
    printfCase(state, "item %d of %d", {Value::integer(2), Value::integer(3)});
}
BENCHMARK(BM_PrintfDecimal);

void BM_PrintfText(benchmark::State& state) {
    printfCase(state, "<%s>", {Value::text("My TODO list")});
}
BENCHMARK(BM_PrintfText);

void BM_PrintfWidthAndPrecision(benchmark::State& state) {
    // In usual printf terms this asks for "Task 1" padded on the right to 12 columns, 0003.142 and
    // 42 right-aligned in 5.
    printfCase(state, "%-12s|%08.3f|%5d",
               {Value::text("Task 1"), Value::floating(3.14159), Value::integer(42)});
}
BENCHMARK(BM_PrintfWidthAndPrecision);

void BM_PrintfQuoted(benchmark::State& state) {
    printfCase(state, "%q", {Value::text("Task \"1\"\n")});
}
BENCHMARK(BM_PrintfQuoted);

void BM_PrintfRecordWithNames(benchmark::State& state) {
    Page page;
    printfCase(state, "%+v", {page.value()});
}
BENCHMARK(BM_PrintfRecordWithNames);

void BM_PrintfSourceForm(benchmark::State& state) {
    Page page;
    printfCase(state, "%#v", {page.value()});
}
BENCHMARK(BM_PrintfSourceForm);

/// The printf built-in as a layout calls it: result copied into the arena.
void BM_PrintfBuiltin(benchmark::State& state) {
    Arena arena;
    const tmpl::Function* printf = tmpl::findBuiltin("printf");
    const Value args[] = {Value::text("%s: %v"), Value::text("Task 1"), Value::boolean(false)};
    tmpl::CallContext ctx{&arena.resource};
    for (auto _ : state) {
        Value result;
        benchmark::DoNotOptimize(printf->call(ctx, std::span<const Value>(args), result).ok());
        // The text is read before the release below, which takes back the arena memory it was
        // written to.
        benchmark::DoNotOptimize(result.asText().data());
        arena.resource.release();
    }
}
BENCHMARK(BM_PrintfBuiltin);

void BM_HtmlBuiltin(benchmark::State& state) {
    Arena arena;
    const tmpl::Function* html = tmpl::findBuiltin("html");
    const Value args[] = {Value::text("a < b && \"c\"")};
    tmpl::CallContext ctx{&arena.resource};
    for (auto _ : state) {
        Value result;
        benchmark::DoNotOptimize(html->call(ctx, std::span<const Value>(args), result).ok());
        benchmark::DoNotOptimize(result.asText().data());
        arena.resource.release();
    }
}
BENCHMARK(BM_HtmlBuiltin);

}  // namespace
