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
#include <vector>

#include "template/escape/render.h"
#include "template/escape/steps.h"
#include "template/eval.h"
#include "template/set.h"
#include "tests/unit/recording_output.h"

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
        tmpl::test_support::Page page;
        alignas(std::max_align_t) std::array<std::byte, 4096> buffer;
        auto renderOnce = [&](DigestOutput& out) {
            std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
            if (!c.analysed) return tmpl::execute(*set, *set->find("layout.html"), out, page.value(), &arena);
            return renderer.render(out, page.value(), &arena);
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

// Records what the render gives it: the bytes in order, and for each write announced with
// beginWrite() its total and its pieces. It lends a room, as the server's output does, and notes
// any byte copied into it while an announced write is under way.
class AnnouncedRecorder : public tmpl::Output {
  public:
    struct Announced {
        size_t total = 0;
        std::string joined;
        size_t pieces = 0;
        bool ended = false;
    };
    AnnouncedRecorder() { lend(room_.data(), room_.size()); }
    tmpl::Status write(std::string_view bytes) override {
        takeIn();
        page.append(bytes);
        if (open_) {
            announced.back().joined.append(bytes);
            ++announced.back().pieces;
        }
        return {};
    }
    tmpl::Status beginWrite(size_t total) override {
        takeIn();
        if (open_) nested = true;
        open_ = true;
        announced.emplace_back();
        announced.back().total = total;
        return {};
    }
    tmpl::Status endWrite() override {
        takeIn();
        if (!open_) nested = true;
        open_ = false;
        announced.back().ended = true;
        return {};
    }
    tmpl::Status checkpoint() override {
        takeIn();
        if (open_) checkpointInside = true;
        return {};
    }
    std::string finish() {
        takeIn();
        return page;
    }

    std::string page;
    std::vector<Announced> announced;
    bool filledInside = false;  ///< bytes were copied into the room inside an announced write
    bool nested = false;        ///< a begin inside a write, or an end outside one
    bool checkpointInside = false;

  private:
    void takeIn() {
        if (filled() != 0 && open_) filledInside = true;
        page.append(room_.data(), filled());
        lend(room_.data(), room_.size());
    }
    std::array<char, 4096> room_{};
    bool open_ = false;
};

// A large value escaped in pieces reaches the output as one announced write: its total is known
// before the first piece, and the pieces join to what the steps make of the whole value at once.
// A value at the streaming bound is one plain write.
TEST(RenderStreaming, LargeEscapedValueIsOneAnnouncedWrite) {
    using escape::Step;
    struct Row {
        const char* name;
        std::string layout;  ///< prints `width` bytes: spaces, then `chars`
        size_t width;
        std::string chars;
        std::vector<Step> steps;  ///< what the analysis applies to the value, in order
        std::string before, after;
    };
    const size_t big = 70'000;
    const Row rows[] = {
        {"script string",
         "<script>var s = '{{printf \"%70000s\" \"<>\"}}';</script>",
         big,
         "<>",
         {Step::ScriptString},
         "<script>var s = '",
         "';</script>"},
        {"html text", "<p>{{printf \"%70000s\" \"<&>\"}}</p>", big, "<&>", {Step::HtmlText}, "<p>", "</p>"},
        {"quoted attribute",
         "<p title=\"{{printf \"%70000s\" \"\\\"'\"}}\">",
         big,
         "\"'",
         {Step::QuotedAttr},
         "<p title=\"",
         "\">"},
        {"url in an attribute",
         "<a href=\"/{{printf \"%70000s\" \"&b\"}}\">",
         big,
         "&b",
         {Step::UrlNormalizer, Step::QuotedAttr},
         "<a href=\"/",
         "\">"},
        {"at the bound, one plain write",
         "<p>{{printf \"%65536s\" \"<\"}}</p>",
         tmpl::kStreamAbove,
         "<",
         {Step::HtmlText},
         "<p>",
         "</p>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::unique_ptr<tmpl::Set> set;
        tmpl::Status parsed = tmpl::Set::parse("layout.html", r.layout, set);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        escape::Renderer renderer(*set, "layout.html");
        tmpl::test_support::Page page;
        alignas(std::max_align_t) std::array<std::byte, 4096> buffer;
        std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
        AnnouncedRecorder out;
        tmpl::Status st = renderer.render(out, page.value(), &arena);
        ASSERT_TRUE(st.ok()) << st.message() << renderer.failure().message();

        // The value escaped whole, step after step.
        std::string value = std::string(r.width - r.chars.size(), ' ') + r.chars;
        std::pmr::monotonic_buffer_resource stepArena;
        for (Step step : r.steps) value = std::string(escape::stepFunction(step).onText(&stepArena, value));

        EXPECT_EQ(r.before + value + r.after, out.finish());
        EXPECT_FALSE(out.filledInside);
        EXPECT_FALSE(out.nested);
        EXPECT_FALSE(out.checkpointInside);
        if (r.width <= tmpl::kStreamAbove) {
            EXPECT_TRUE(out.announced.empty());
            continue;
        }
        ASSERT_EQ(1u, out.announced.size());
        const AnnouncedRecorder::Announced& a = out.announced[0];
        EXPECT_TRUE(a.ended);
        EXPECT_EQ(value.size(), a.total);
        EXPECT_EQ(value, a.joined);
        EXPECT_GT(a.pieces, 1u) << "written in pieces";
    }
}

}  // namespace
