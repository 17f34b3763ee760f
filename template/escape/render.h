#pragma once
// The render operation: the escaping analysis once, then evaluation of the rewritten layout.

#include <atomic>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>

#include "template/output.h"
#include "template/program.h"
#include "template/set.h"
#include "template/value.h"

namespace escape {

/// Renders one template of a set. The first render analyses the template (under the lock) and
/// rewrites the set, then compiles it; its outcome stands for the life of the object. Thread-safe.
///
/// The analysis and the compiling run on a thread of its own with a large stack, joined before the first
/// render goes on, so the first render may come from a fiber with a small stack. Later renders check an
/// atomic outcome and evaluate without any lock.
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

    /// Analyses on first use; then evaluates with `data` into `out`. After a failed analysis
    /// returns the failure and writes nothing, every time.
    tmpl::Status render(tmpl::Output& out, const tmpl::Value& data, std::pmr::memory_resource* arena);

    /// The failure of the analysis, once it has run and failed (see analyse()); success before
    /// or on success.
    tmpl::Status failure() const;

  private:
    enum class Outcome : uint8_t { NotAnalysed, Succeeded, Failed };

    /// Runs the analysis and compiles the rewritten set, with `data` as the sample of the data
    /// renders pass. REQUIRES: mutex_ held and the outcome not analysed. Returns a failure only
    /// when the analysis could not be started (the outcome then stays not analysed).
    tmpl::Status analyseLocked(const tmpl::Value& data);
    /// Empties the compiled templates' bodies (Bodies::Release). REQUIRES: mutex_ held.
    void releaseBodies();

    tmpl::Set& set_;
    std::string name_;
    Bodies bodies_;
    std::mutex mutex_;  ///< the set's lock: guards the analysis
    std::atomic<Outcome> outcome_{Outcome::NotAnalysed};
    // Written once under mutex_ before outcome_ is published; read-only afterwards.
    std::unique_ptr<tmpl::Program> program_;
    const tmpl::CompiledTemplate* template_ = nullptr;
    tmpl::Status failure_;
};

}  // namespace escape
