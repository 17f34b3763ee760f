#pragma once
// The tree-walking evaluator the compiled one replaced, kept as the reference it is checked
// against: the same results, the same failures and the same writes for every layout and data.
// Slow on purpose (a variable is found by name, a field by a search, every request walks the
// tree); never used by the server.

#include <memory_resource>

#include "template/output.h"
#include "template/set.h"
#include "template/status.h"
#include "template/value.h"

namespace tmpl::reference {

/// Evaluates `t` of `set` with `data` as dot and $, as tmpl::execute does (see template/eval.h),
/// straight from the parsed (and possibly rewritten) bodies.
Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena);

}  // namespace tmpl::reference
