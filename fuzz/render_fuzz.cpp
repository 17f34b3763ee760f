// Any layout that parses goes through the escaping analysis and renders against the page record
// without a fault; the analysis outcome stands, so a second render writes the same page. With a
// hostile title and item titles, no value reaches the page unescaped: the page holds the raw
// marker no more often than with harmless values of the same length.
//
// The compiled evaluator agrees with the reference evaluator of the test tree on the rewritten
// layout: the same writes, one by one (a value too large for one write may come in pieces that
// add up to the reference's write), and the same outcome with the same message, for the page
// record and for data made from the input (another title, 0 to 3 items, other done flags).
//
// Some layouts are slow by design: nested ranges multiply work, and a template that calls itself
// twice on a shrinking slice runs exponentially long before it ends. Such layouts are analysed
// but not rendered, so that the one-second limit per input flags only real hangs. Others build
// huge texts (a printf width of millions pads every part of a list on its own): a render's memory
// is capped, and past the cap allocation fails as on an exhausted machine, ending the render.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <memory_resource>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "template/escape/analysis.h"
#include "template/escape/render.h"
#include "template/eval.h"
#include "template/set.h"
#include "tests/reference/reference_eval.h"
#include "tests/unit/recording_output.h"

namespace {

// Keeps the page, up to a cap; past it every write fails, as a vanished peer's would.
class CappedOutput final : public tmpl::Output {
  public:
    static constexpr size_t kCap = 8 << 20;
    tmpl::Status write(std::string_view bytes) override {
        if (failed_ || text.size() + bytes.size() > kCap) {
            failed_ = true;
            return tmpl::Status::error("output cap reached");
        }
        text.append(bytes);
        writes.push_back(bytes.size());
        return {};
    }
    std::string text;
    std::vector<size_t> writes;  ///< the length of each write

  private:
    bool failed_ = false;
};

// The render's arena, up to a cap; past it every allocation throws. Under the coverage
// instrumentation every scanned byte costs a few compares, and each input renders about eight
// times: 4 MiB keeps the largest texts a render can build within the time limit.
class CappedArena final : public std::pmr::memory_resource {
  public:
    static constexpr size_t kCap = 4 << 20;

  private:
    void* do_allocate(size_t bytes, size_t alignment) override {
        if (bytes > kCap - used_) throw std::bad_alloc();
        used_ += bytes;
        return upstream_.allocate(bytes, alignment);
    }
    void do_deallocate(void*, size_t, size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
        return this == &other;
    }

    std::pmr::monotonic_buffer_resource upstream_;
    size_t used_ = 0;
};

// Every byte that can end a context or start a tag, around a marker that a layout's own text
// would hardly produce.
constexpr std::string_view kHostile = "<zq7Xw'\"&>`/ \\";
constexpr std::string_view kHarmless = "aaaaaaaaaaaaaa";
constexpr std::string_view kMarker = "<zq7Xw";
static_assert(kHostile.size() == kHarmless.size());

size_t count(std::string_view s, std::string_view word) {
    size_t n = 0;
    for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) ++n;
    return n;
}

/// Whether `compiled` makes the same writes as `reference`, where a reference write longer than
/// the evaluator's piece threshold may be several compiled writes of the same total.
bool sameWrites(const std::vector<size_t>& compiled, const std::vector<size_t>& reference) {
    size_t c = 0;
    for (size_t r : reference) {
        if (r <= tmpl::kStreamAbove) {
            if (c == compiled.size() || compiled[c++] != r) return false;
            continue;
        }
        size_t sum = 0;
        while (sum < r && c < compiled.size()) sum += compiled[c++];
        if (sum != r) return false;
    }
    return c == compiled.size();
}

bool slowByDesign(std::string_view layout) {
    const size_t calls = count(layout, "template") + count(layout, "block");
    return count(layout, "range") > 6 || (calls >= 2 && count(layout, "slice") > 0) || calls > 12;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string layout(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<tmpl::Set> set;
    if (!tmpl::Set::parse("layout.html", layout, set).ok()) return 0;
    std::array<app::Todo, 3> items;
    const app::TodoPageData page = app::makePageData(items);
    const tmpl::Value record = app::pageValue(page);

    if (slowByDesign(layout)) {
        (void)escape::analyse(*set, "layout.html");
        return 0;
    }

    escape::Renderer renderer(*set, "layout.html");
    // Whether the render succeeded; a render that runs out of its arena has failed. Functions that
    // run out fail the render themselves; printing a value outside them lets the exception through.
    auto render = [&](CappedOutput& out, const tmpl::Value& data) {
        CappedArena arena;
        try {
            return renderer.render(out, data, &arena).ok();
        } catch (const std::bad_alloc&) {
            return false;
        }
    };
    CappedOutput first, second;
    const bool ok1 = render(first, record);
    const bool ok2 = render(second, record);
    if (ok1 != ok2 || first.text != second.text) std::abort();

    auto renderWith = [&](std::string_view title) {
        std::array<app::Todo, 3> odd = {app::Todo{title, false}, app::Todo{title, true},
                                        app::Todo{title, true}};
        const app::TodoPageData data{title, odd.data(), 3};
        CappedOutput out;
        (void)render(out, app::pageValue(data));
        return count(out.text, kMarker);
    };
    if (renderWith(kHostile) > renderWith(kHarmless)) std::abort();

    if (!renderer.failure().ok()) return 0;  // nothing is evaluated
    // The outcome of an evaluation: the message, or "out of memory" for a render that ran out (a
    // function that ran out says so in its failure).
    auto outcome = [](auto&& evaluate) -> std::string {
        try {
            tmpl::Status st = evaluate();
            if (st.message().find("bad_alloc") != std::string_view::npos) return "out of memory";
            return st.ok() ? "ok" : std::string(st.message());
        } catch (const std::bad_alloc&) {
            return "out of memory";
        }
    };
    uint64_t h = 1469598103934665603u;  // data and a room size made from the input
    for (uint8_t b : layout) h = (h ^ b) * 1099511628211u;
    const size_t room = 1 + (h >> 40) % 48;
    // Also into a lent room, where the compiled evaluator takes its short ways: the same bytes.
    auto agree = [&](const tmpl::Value& value) {
        CappedOutput compiled, reference;
        // A room of a few bytes, so that values and the texts before them keep meeting its end.
        tmpl::test_support::RoomRecorder roomed(room, CappedOutput::kCap);
        CappedArena arena1, arena2, arena3;
        std::string a = outcome([&] { return renderer.render(compiled, value, &arena1); });
        std::string b = outcome([&] {
            return tmpl::reference::execute(*set, *set->find("layout.html"), reference, value, &arena2);
        });
        std::string c = outcome([&] { return renderer.render(roomed, value, &arena3); });
        if (!roomed.guardsIntact()) std::abort();
        // The two use the arena differently, so only one may run out of it.
        if (a == "out of memory" || b == "out of memory" || c == "out of memory") return;
        if (a != b || compiled.text != reference.text || !sameWrites(compiled.writes, reference.writes)) {
            std::abort();
        }
        // The room is taken in at the writes, so a page past the cap fails at another place.
        auto capped = [](const std::string& o) { return o.find("output cap reached") != std::string::npos; };
        if (capped(b) || capped(c)) return;
        if (c != b || roomed.finish() != reference.text) std::abort();
    };
    agree(record);

    // Titles at the lengths where the print ops' inline check reads differently (3, 4, 8, 16, 17
    // bytes), clean and dirty at either end.
    constexpr std::array<std::string_view, 14> kTitles = {
        "",
        "x",
        "<b>&'\"",
        "42",
        "a b",
        "javascript:x",
        "abc",
        "Task 123",
        "Task 12<",
        "<ask 123",
        "Task 12345678901",
        "Task 1234567890&",
        "Task 123456789012",
        "-9",
    };
    std::array<app::Todo, 3> varied;
    for (size_t i = 0; i < varied.size(); ++i) {
        varied[i] = app::Todo{kTitles[(h >> (4 * i)) % kTitles.size()], ((h >> (20 + i)) & 1) != 0};
    }
    const app::TodoPageData other{kTitles[(h >> 24) % kTitles.size()], varied.data(),
                                  static_cast<uint32_t>((h >> 28) % 4)};
    agree(app::pageValue(other));
    return 0;
}
