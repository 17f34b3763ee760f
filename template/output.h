#pragma once
// The one thing rendering needs from the world: a sink that accepts bytes.

#include <cstdint>
#include <string_view>

#include "template/status.h"

namespace tmpl {

/// The evaluation work between two checkpoints: the evaluator calls Output::checkpoint() once
/// after every this many steps (a step is one op of a template's program: a text, an action, a
/// branch, one range iteration, a template call).
inline constexpr uint32_t kCheckpointSteps = 4096;

/// An output stream for rendering. write() either accepts all the bytes or reports an error;
/// once it has failed, every later write fails too. The bytes need only live for the call.
class Output {
  public:
    virtual ~Output() = default;
    virtual Status write(std::string_view bytes) = 0;

    /// Called by the evaluator after every kCheckpointSteps steps, so that a long render can let
    /// other work run (a fiber yields to its reactor) and be stopped when nobody will read the
    /// page any more. A failure ends the render with that failure, as a failed write does. What
    /// was written stays written; the default lets the render go on.
    virtual Status checkpoint() { return Status(); }
};

}  // namespace tmpl
