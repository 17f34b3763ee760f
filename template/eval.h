#pragma once
// Evaluation of a template against a data value, writing to an output stream.

#include <memory_resource>

#include "template/output.h"
#include "template/set.h"
#include "template/status.h"
#include "template/value.h"

namespace tmpl {

/// Evaluates `t` (a template of `set`) with `data` as dot and $, writing each text element and
/// each printed value to `out` the moment it is complete, in one write. Stops at the first failure
/// and returns it; what was written stays written. Texts computed on the way live in `arena`,
/// which must outlive the call. Reads `set` without locks: no one may change it meanwhile.
/// Uses a work list of its own, not native recursion, so a small stack suffices at any depth.
Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena);

}  // namespace tmpl
