// A large computed value costs the render about its own size: the text is built once, at its
// size, and escaped into the output in pieces, so no second (escaped) copy of it is held. The
// output samples the heap in use at every write, while the render holds all it holds, and keeps
// only a digest of the page.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "app/page.h"
#include "template/escape/render.h"
#include "template/eval.h"
#include "template/set.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's count of the bytes allocated and not yet freed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

/// The bytes the process holds from the heap (small blocks and mapped ones; under the address
/// sanitizer, whose allocator replaces the C library's, what it counts as allocated).
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

/// Keeps a digest of what it is given (its size, the count of one byte and the last bytes) and
/// the peak of the heap in use at its writes.
class DigestOutput : public tmpl::Output {
  public:
    explicit DigestOutput(char counted) : counted_(counted) {}
    tmpl::Status write(std::string_view bytes) override {
        peakHeap = std::max(peakHeap, heapInUse());
        size += bytes.size();
        count += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), counted_));
        tail.append(bytes.substr(bytes.size() > kTail ? bytes.size() - kTail : 0));
        if (tail.size() > kTail) tail.erase(0, tail.size() - kTail);
        return {};
    }
    size_t peakHeap = 0;
    size_t size = 0;
    size_t count = 0;
    std::string tail;

  private:
    static constexpr size_t kTail = 32;
    char counted_;
};

struct StreamCase {
    const char* name;
    std::string layout;
    size_t size;            ///< the rendered page's size
    char counted;           ///< a byte whose count in the page is known
    size_t count;           ///< how often it occurs
    std::string_view tail;  ///< how the page ends
    size_t held;            ///< the most the render may hold at once (0: not checked)
    bool analysed = true;   ///< through the escaping analysis (else evaluated as it is)
};

constexpr size_t kValue = 10'000'000;
constexpr size_t kHeld = kValue * 12 / 10;
// Texts padded to this width put their last character across the cut between two pieces.
constexpr size_t kAcross = size_t{100} * 1024;

TEST(RenderStreaming, LargeComputedValueCostsAboutItsSize) {
    const StreamCase cases[] = {
        {"clean padded number in element content", "<p>{{printf \"%10000000d\" 1}}</p>", kValue + 7, ' ',
         kValue - 1, "     1</p>", kHeld},
        {"padded text rewritten at its end", "<p>{{printf \"%10000000s\" \"<\"}}</p>", kValue + 3 + 7, ' ',
         kValue - 1, "    &lt;</p>", kHeld},
        {"rewritten all along, in a quoted attribute", "<p title=\"{{printf \"%010000000s\" \"&\"}}\">",
         kValue + 4 + 12, '0', kValue - 1, "000&amp;\">", kHeld},
        {"printed without a step (not analysed)", "{{printf \"%10000000d\" 1}}", kValue, ' ', kValue - 1,
         "     1", kHeld, false},
        // A character cut in two would reach the step as two invalid bytes.
        {"line separator across a cut, in a script string",
         "<script>s='{{printf \"%102400s\" \"\xE2\x80\xA8\"}}'</script>", kAcross - 1 + 6 + 21, ' ',
         kAcross - 1, " \\u2028'</script>", 0},
        {"noncharacter across a cut, in an unquoted attribute",
         "<p title={{printf \"%102400s\" \"\xEF\xB7\x90\"}}>", kAcross * 5 - 5 + 8 + 10, '#', kAcross,
         "&#32;&#xfdd0;>", 0},
        {"a step that takes the whole text, in a URL", "<a href=\"/{{printf \"%102400s\" \"x\"}}\">",
         kAcross * 3 - 3 + 1 + 12, '%', kAcross - 1, "%20x\">", 0},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<tmpl::Set> set;
        tmpl::Status parsed = tmpl::Set::parse("layout.html", c.layout, set);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        escape::Renderer renderer(*set, "layout.html");
        std::array<app::Todo, 3> items;
        app::TodoPageData page = app::makePageData(items);
        alignas(std::max_align_t) std::array<std::byte, 4096> buffer;
        auto renderOnce = [&](DigestOutput& out) {
            std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
            if (!c.analysed)
                return tmpl::execute(*set, *set->find("layout.html"), out, app::pageValue(page), &arena);
            return renderer.render(out, app::pageValue(page), &arena);
        };
        DigestOutput warm(c.counted);
        tmpl::Status first = renderOnce(warm);  // runs the analysis
        ASSERT_TRUE(first.ok()) << first.message() << renderer.failure().message();
        DigestOutput out(c.counted);
        const size_t before = heapInUse();
        tmpl::Status st = renderOnce(out);
        const size_t after = heapInUse();
        ASSERT_TRUE(st.ok()) << st.message();
        EXPECT_EQ(out.size, c.size);
        EXPECT_EQ(out.count, c.count);
        EXPECT_TRUE(out.tail.ends_with(c.tail)) << out.tail;
        ASSERT_GT(out.peakHeap, before);
        if (c.held != 0) {
            EXPECT_LE(out.peakHeap - before, c.held) << "held " << out.peakHeap - before;
        }
        EXPECT_LE(after, before + 4096) << "the render gives its memory back";
    }
}

}  // namespace
