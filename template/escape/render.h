#pragma once
// The render operation: the escaping analysis once, then evaluation of the rewritten layout.

#include <atomic>
#include <memory_resource>
#include <mutex>
#include <string>
#include <string_view>

#include "template/escape/context.h"
#include "template/output.h"
#include "template/set.h"
#include "template/value.h"

namespace escape {

/// Renders one template of a set. The first render analyses the template (under the lock) and
/// rewrites the set; its outcome stands for the life of the object. Thread-safe.
class Renderer {
public:
    /// REQUIRES: `set` outlives the renderer and nobody else changes it.
    Renderer(tmpl::Set& set, std::string_view name);

    /// Analyses on first use; then evaluates with `data` into `out`. After a failed analysis
    /// returns the failure and writes nothing, every time.
    tmpl::Status render(tmpl::Output& out, const tmpl::Value& data, std::pmr::memory_resource* arena);
};

}  // namespace escape
