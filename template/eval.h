#pragma once
// Evaluation of a template against a data value, writing to an output stream.

#include <cstddef>
#include <cstdint>
#include <memory_resource>

#include "template/output.h"
#include "template/set.h"
#include "template/status.h"
#include "template/value.h"

namespace tmpl {

/// The deepest nesting of template calls: the evaluated template is at depth 0, and a call made
/// at this depth fails.
inline constexpr uint32_t kMaxCallDepth = 100000;

/// A printed value longer than this many bytes may be written in pieces (see execute).
inline constexpr size_t kStreamAbove = size_t{64} << 10;

/// Evaluates `t` (a template of `set`) with `data` as dot and $, writing each text element and
/// each printed value to `out` the moment it is complete, in one write; except that a printed
/// text longer than kStreamAbove, through an escaping step that maps texts by pieces
/// (Function::byPieces), is escaped and written piece by piece, so that no escaped copy of it is
/// held. A value printed by print, printf or println at once is built once, at its size, in the
/// arena. Compiles the set first (template/program.h, on a thread of its own with a large stack:
/// when none can be started it fails with "cannot start the template compilation: REASON" and
/// writes nothing) and runs the program; the server compiles once, after the escaping analysis,
/// and calls tmpl::run. Stops at the first failure and returns it; what was written stays
/// written. Texts computed on the way live in `arena`,
/// which must outlive the call. Reads `set` without locks: no one may change it meanwhile.
///
/// Uses work lists of its own, not native recursion, for bodies, template calls and nested
/// pipelines, so a small stack (tens of KiB) suffices at any nesting; template calls nest up to
/// kMaxCallDepth, and the call that would go deeper fails.
///
/// Calls out.checkpoint() after every kCheckpointSteps steps; a failure it returns ends the
/// evaluation with that failure, as a failed write does.
///
/// Memory: the frames, the variable slots and the value stack come from a per-thread pool
/// of scratch records, taken for the call and given back at its end with their capacity kept, so
/// running the same program again (tmpl::run) allocates nothing on the heap (only the printed texts of
/// non-text values and the functions' results use `arena`). A render that grew its scratch
/// unusually large (deep template calls) gives that memory back when it ends. Several renders
/// may run at once on one thread (fibers that park inside `out.write`): each holds its own record.
///
/// Thread-safe: any number of evaluations may run at once on one set.
Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena);

}  // namespace tmpl
