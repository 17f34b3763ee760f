#pragma once
// The tree-walking evaluator the compiled one replaced, kept as the reference it is checked
// against: the same results, the same failures and the same writes for every layout and data.
// Slow on purpose (a variable is found by name, a field by a search, every request walks the
// tree); never used by the server.
//
// Frozen: it changes only when the language changes (a new element, function, rule or message).
// It shares with the product the parsed form, the values, the functions and their lookup, and
// nothing of the compiled evaluator's workings: a change to how that evaluator stores its state,
// plans its work or pools its memory leaves these two files as they are, or the comparison checks
// less.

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
