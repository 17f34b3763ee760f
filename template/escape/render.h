#pragma once
// The render operation: the escaping analysis once, then evaluation of the rewritten layout.

#include <atomic>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "template/output.h"
#include "template/program.h"
#include "template/set.h"
#include "template/value.h"

namespace escape {

/// How a render waits for the analysis, which runs on a thread of its own: a caller that shares
/// its thread with other work (a fiber) parks only itself, so that the thread goes on with the
/// rest. One object per waiting render, used once.
class AnalysisWait {
  public:
    virtual ~AnalysisWait() = default;
    /// Suspends the caller until wake() has been called (at once if it already has been).
    virtual void park() = 0;
    /// Called once from the analysis's thread when the outcome is known, possibly before park();
    /// the object may be gone as soon as the call has had its effect, so it must not touch itself
    /// after that.
    virtual void wake() = 0;
};

/// Renders one template of a set. The first render analyses the template and rewrites the set,
/// then compiles it; its outcome stands for the life of the object. Thread-safe.
///
/// The analysis and the compiling run once, on a thread of their own with a large stack, so the
/// first render may come from a fiber with a small stack. Renders that come while it runs, the
/// first included, wait for it through their AnalysisWait (no lock is held meanwhile). Later
/// renders check an atomic outcome and evaluate without any lock.
class Renderer {
  public:
    /// What becomes of the parsed bodies once the set is compiled.
    enum class Bodies : uint8_t {
        Keep,     ///< the set keeps its (rewritten) bodies: tools and tests read them
        Release,  ///< the compiled templates' bodies are emptied and their memory handed back to
                  ///< the system: renders need only the program, and a layout's tree takes
                  ///< several times the program's memory. The set then serves only as the
                  ///< storage of the texts; evaluating its templates otherwise writes nothing.
    };

    /// REQUIRES: `set` outlives the renderer and nobody else changes it.
    Renderer(tmpl::Set& set, std::string_view name, Bodies bodies = Bodies::Keep);
    /// Waits for an analysis still running.
    ~Renderer();
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    /// Analyses on first use, waiting for it through `wait` (null: the calling thread blocks);
    /// then evaluates with `data` into `out`. After a failed analysis returns the failure and
    /// writes nothing, every time.
    tmpl::Status render(tmpl::Output& out, const tmpl::Value& data, std::pmr::memory_resource* arena,
                        AnalysisWait* wait = nullptr);

    /// The failure of the analysis, once it has run and failed (see analyse()); success before
    /// or on success.
    tmpl::Status failure() const;

    /// How many times the analysis has been started (once, unless it could not be started).
    uint32_t analysesStarted() const;

  private:
    enum class Outcome : uint8_t { NotAnalysed, Succeeded, Failed };

    /// Waits until the analysis has run, starting it with `data` as the sample of the data
    /// renders pass if nobody has yet. Returns a failure only when it could not be started (the
    /// outcome then stays not analysed, and a later render tries again).
    tmpl::Status awaitAnalysis(const tmpl::Value& data, AnalysisWait& wait);
    /// The analysis's thread: runs the analysis and compiles the rewritten set, publishes the
    /// outcome and wakes the waiting renders. `data` lives until the first render is woken.
    void runAnalysis(const tmpl::Value& data);
    /// Empties the compiled templates' bodies (Bodies::Release). Analysis thread only.
    void releaseBodies();

    tmpl::Set& set_;
    std::string name_;
    Bodies bodies_;
    mutable std::mutex mutex_;  ///< guards the fields below it; never held while anyone waits
    bool analysing_ = false;
    std::vector<AnalysisWait*> waiters_;  ///< renders that wait for the running analysis
    tmpl::Status startFailure_;           ///< why the last analysis could not start
    uint32_t started_ = 0;
    std::thread analyser_;  ///< joined by the destructor
    std::atomic<Outcome> outcome_{Outcome::NotAnalysed};
    // Written once by the analysis thread before outcome_ is published; read-only afterwards.
    std::unique_ptr<tmpl::Program> program_;
    const tmpl::CompiledTemplate* template_ = nullptr;
    tmpl::Status failure_;
};

}  // namespace escape
