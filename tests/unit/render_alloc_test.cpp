// A render after the first takes nothing from the heap: the analysis and the evaluator's scratch
// are set up by the first render, and everything a later one needs lives in its arena. Every heap
// allocation of this test executable is counted.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <memory_resource>
#include <sstream>
#include <string>

#include "template/escape/render.h"
#include "template/set.h"
#include "tests/support/count_allocations.h"
#include "tests/unit/recording_output.h"

namespace {

class CountingOutput : public tmpl::Output {
  public:
    tmpl::Status write(std::string_view bytes) override {
        bytes_ += bytes.size();
        return {};
    }
    size_t bytes_ = 0;
};

std::string exampleLayout() {
    auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "examples" / "layout.html";
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

struct AllocCase {
    const char* name;
    std::string layout;
};

TEST(RenderAllocations, LaterRendersTakeNothingFromTheHeap) {
    const AllocCase cases[] = {
        {"example page", exampleLayout()},
        // Values through steps that rewrite them (spaces in URLs and unquoted values, JSON of the
        // record), so the results are built rather than handed back.
        {"rewriting steps",
         "<a href=\"/t/{{.PageTitle}}?q={{.PageTitle}}\" title={{.PageTitle}}>{{printf \"%s!\" "
         ".PageTitle}}</a>"
         "<script>var page = {{.}};</script><p style=\"content: '{{.PageTitle}}'\">"
         "{{range $i, $t := .Todos}}<img srcset='/{{$i}}.png 1x, {{.Title}} 2x'>{{end}}</p>"},
    };
    for (const AllocCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.layout.empty());
        std::unique_ptr<tmpl::Set> set;
        tmpl::Status parsed = tmpl::Set::parse("layout.html", c.layout, set);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        escape::Renderer renderer(*set, "layout.html");
        tmpl::test_support::Page page;
        tmpl::Value data = page.value();
        alignas(std::max_align_t) std::array<std::byte, 4096> buffer;

        auto renderOnce = [&](CountingOutput& out) {
            std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
            return renderer.render(out, data, &arena);
        };
        CountingOutput first;
        tmpl::Status st = renderOnce(first);
        ASSERT_TRUE(st.ok()) << st.message();
        ASSERT_GT(first.bytes_, 0u);

        const size_t before = gAllocations.load();
        for (int i = 0; i < 10; ++i) {
            CountingOutput out;
            ASSERT_TRUE(renderOnce(out).ok());
            EXPECT_EQ(out.bytes_, first.bytes_);
        }
        EXPECT_EQ(gAllocations.load() - before, 0u);
    }
}

}  // namespace
