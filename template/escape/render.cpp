/*
 * Runs a layout's analysis and compilation once and lets concurrent renders share the result. A
 * render that finds no outcome queues its wait object under the mutex and parks; the first one
 * also starts the analysis thread. That thread publishes the outcome, then wakes the queue. Later
 * renders go straight from the atomic outcome to the compiled program or the stored failure.
 */
#include "template/escape/render.h"

#include <malloc.h>

#include <condition_variable>
#include <system_error>

#include "template/escape/analysis.h"
#include "template/own_stack.h"

namespace escape {

Renderer::Renderer(tmpl::Set& set, std::string_view name, Bodies bodies)
    : set_(set), name_(name), bodies_(bodies) {}

// Runs before the outcome is published, so no render is evaluating yet. Swapping with a temporary
// destroys the old body at the end of the statement.
void Renderer::releaseBodies() {
    for (std::string_view name : program_->names()) {
        if (tmpl::Template* t = set_.find(name)) tmpl::Body().swap(t->body);
    }
    // The tree was allocated in many small pieces, among the analysis's own (freed) copies:
    // without a trim the freed heap stays mapped.
    malloc_trim(0);
}

namespace {

// The wait of a caller with a thread of its own: the thread blocks.
class BlockingWait final : public AnalysisWait {
  public:
    void park() override {
        std::unique_lock lock(mutex_);
        // The predicate covers a wake() that came before park(), and spurious wakeups.
        woken_.wait(lock, [this] { return done_; });
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        done_ = true;
        // Notifying under the lock keeps the waiter from returning and destroying this object
        // during the call.
        woken_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
};

}  // namespace

Renderer::~Renderer() {
    if (analyser_.joinable()) analyser_.join();
}

void Renderer::runAnalysis(const tmpl::Value& data) {
    tmpl::Status failure;
    tmpl::Status started = tmpl::runDeepWork("layout analysis", [&] {
        failure = analyse(set_, name_);
        if (!failure.ok()) return;
        program_ = tmpl::Program::compile(set_, name_, data);
        if (bodies_ == Bodies::Release) releaseBodies();
    });
    std::vector<AnalysisWait*> waiting;
    {
        std::lock_guard lock(mutex_);
        if (!started.ok()) {
            // The outcome stays NotAnalysed, so with analysing_ cleared below a later render
            // starts a new attempt.
            startFailure_ = std::move(started);
        } else if (!failure.ok()) {
            failure_ = std::move(failure);
            outcome_.store(Outcome::Failed, std::memory_order_release);
        } else {
            template_ = program_->find(name_);
            // The release store comes after program_, template_ or failure_ is written; the
            // acquire loads elsewhere rely on that order to read them without the lock.
            outcome_.store(Outcome::Succeeded, std::memory_order_release);
        }
        analysing_ = false;
        waiting.swap(waiters_);
    }
    // Outside the lock: a waiter may be gone once woken, and nothing here touches it again.
    for (AnalysisWait* w : waiting) w->wake();
}

tmpl::Status Renderer::awaitAnalysis(const tmpl::Value& data, AnalysisWait& wait) {
    {
        std::lock_guard lock(mutex_);
        if (outcome_.load(std::memory_order_relaxed) != Outcome::NotAnalysed) return {};
        if (!analysing_) {
            // An earlier thread that could not start the analysis has ended by now.
            if (analyser_.joinable()) analyser_.join();
            try {
                analyser_ = std::thread([this, &data] { runAnalysis(data); });
            } catch (const std::system_error& e) {
                return tmpl::cannotStart("layout analysis", e.code().value());
            }
            analysing_ = true;
            ++started_;
        }
        // The new thread needs mutex_ to publish, so it cannot miss this waiter even if it
        // finishes at once.
        waiters_.push_back(&wait);
    }
    wait.park();
    std::lock_guard lock(mutex_);
    if (outcome_.load(std::memory_order_relaxed) == Outcome::NotAnalysed) return startFailure_;
    return {};
}

tmpl::Status Renderer::render(tmpl::Output& out, const tmpl::Value& data, std::pmr::memory_resource* arena,
                              AnalysisWait* wait) {
    Outcome o = outcome_.load(std::memory_order_acquire);
    if (o == Outcome::NotAnalysed) {
        BlockingWait blocking;
        if (tmpl::Status s = awaitAnalysis(data, wait ? *wait : blocking); !s.ok()) return s;
        o = outcome_.load(std::memory_order_acquire);
    }
    if (o == Outcome::Failed) return failure_;
    return tmpl::run(*program_, *template_, out, data, arena);
}

uint32_t Renderer::analysesStarted() const {
    std::lock_guard lock(mutex_);
    return started_;
}

tmpl::Status Renderer::failure() const {
    if (outcome_.load(std::memory_order_acquire) != Outcome::Failed) return {};
    return failure_;
}

}  // namespace escape
