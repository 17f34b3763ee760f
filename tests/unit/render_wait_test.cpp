// The first renders' wait for the escaping analysis: each waits through its own hook, which is
// woken once the one analysis has ended, with no lock held while it waits; later renders do not
// wait at all.

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <latch>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "template/escape/render.h"
#include "template/set.h"
#include "tests/unit/recording_output.h"

namespace {

using tmpl::test_support::Recorder;

// A wait that counts its calls and, while parked, asks the renderer something that takes the
// renderer's own lock: a render that held it across the wait would never be woken.
class CountingWait final : public escape::AnalysisWait {
  public:
    explicit CountingWait(const escape::Renderer& r) : renderer_(r) {}
    void park() override {
        ++parks;
        startedSeen = renderer_.analysesStarted();
        std::unique_lock lock(mutex_);
        woken_.wait(lock, [this] { return wakes > 0; });
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        ++wakes;
        woken_.notify_one();
    }
    int parks = 0;
    int wakes = 0;  // guarded by mutex_ until the render returns
    uint32_t startedSeen = 0;

  private:
    const escape::Renderer& renderer_;
    std::mutex mutex_;
    std::condition_variable woken_;
};

std::string render(escape::Renderer& r, escape::AnalysisWait* wait) {
    tmpl::test_support::Page page;
    Recorder out;
    std::pmr::monotonic_buffer_resource arena;
    EXPECT_TRUE(r.render(out, page.value(), &arena, wait).ok());
    return out.text();
}

TEST(Renderer, FirstRendersWaitThroughTheirHooksForOneAnalysis) {
    std::string bulk;
    for (int i = 0; i < 20000; ++i) bulk += "<a href=\"/x?q={{.PageTitle}}\" title={{.PageTitle}}>x</a>";
    struct Case {
        const char* note;
        std::string layout;
        std::string page;
    } cases[] = {
        {"a small layout (the analysis may end before a render parks)", "<p>{{.PageTitle}}</p>",
         "<p>My TODO list</p>"},
        {"a large layout (renders park while it runs)",
         "{{if false}}" + bulk + "{{end}}<p>{{.PageTitle}}</p>", "<p>My TODO list</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::unique_ptr<tmpl::Set> set;
        ASSERT_TRUE(tmpl::Set::parse("layout.html", c.layout, set).ok());
        escape::Renderer renderer(*set, "layout.html", escape::Renderer::Bodies::Release);
        constexpr int kRenders = 8;
        std::vector<std::unique_ptr<CountingWait>> waits;
        waits.reserve(kRenders);
        for (int i = 0; i < kRenders; ++i) waits.push_back(std::make_unique<CountingWait>(renderer));
        std::vector<std::string> pages(kRenders);
        std::latch start(kRenders);
        std::vector<std::thread> threads;
        threads.reserve(kRenders);
        for (int i = 0; i < kRenders; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                pages[i] = render(renderer, waits[i].get());
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(1u, renderer.analysesStarted());
        for (int i = 0; i < kRenders; ++i) {
            EXPECT_EQ(c.page, pages[i]);
            // A render that came before the outcome waited once and was woken once; one that
            // came after it did neither.
            EXPECT_EQ(waits[i]->parks, waits[i]->wakes);
            EXPECT_LE(waits[i]->parks, 1);
            if (waits[i]->parks == 1) {
                EXPECT_EQ(1u, waits[i]->startedSeen);
            }
        }
        CountingWait later(renderer);
        EXPECT_EQ(c.page, render(renderer, &later));
        EXPECT_EQ(0, later.parks);
        EXPECT_EQ(0, later.wakes);
        EXPECT_EQ(1u, renderer.analysesStarted());
    }
}

// Without a hook the calling thread blocks; the outcome, a failure included, is the same for
// every render.
TEST(Renderer, WithoutAHookTheThreadBlocks) {
    std::unique_ptr<tmpl::Set> set;
    ASSERT_TRUE(tmpl::Set::parse("layout.html", "<p>{{template \"nope\"}}</p>", set).ok());
    escape::Renderer renderer(*set, "layout.html");
    for (int i = 0; i < 3; ++i) {
        tmpl::test_support::Page page;
        Recorder out;
        std::pmr::monotonic_buffer_resource arena;
        tmpl::Status s = renderer.render(out, page.value(), &arena);
        EXPECT_FALSE(s.ok());
        EXPECT_NE(std::string(s.message()).find("no such template"), std::string::npos);
        EXPECT_EQ("", out.text());
    }
    EXPECT_EQ(1u, renderer.analysesStarted());
}

}  // namespace
