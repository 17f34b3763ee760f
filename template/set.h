#pragma once
// The template set: every template a layout defines, by name, built once at start-up.
//
// Thread safety: building is single-threaded. Afterwards the set is read concurrently without
// locks; the one-time escaping analysis changes it (bodies, added templates, kept texts) only
// while the render operation holds its lock and before it publishes the outcome.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "template/ast.h"
#include "template/status.h"

namespace tmpl {

struct Template {
    std::string_view name;  ///< in storage owned by the set
    bool hasBody = false;   ///< false for a name the set knows but that has no body
    Body body;
};

class Set {
  public:
    /// Parses `content` under the base name of `path` into `out`. On failure `out` is left empty
    /// and the message has the form "template: NAME:LINE: MESSAGE". The set then holds the
    /// top-level template under that name and one template per define and block; every one has
    /// `hasBody` set. Operand::function is left nullptr: names are resolved later.
    static Status parse(std::string_view path, std::string content, std::unique_ptr<Set>& out);

    /// The template named `name`, or nullptr.
    Template* find(std::string_view name);
    const Template* find(std::string_view name) const;

    /// Adds (or replaces) the template `name` with `body` and sets `hasBody`; returns it. Its
    /// address is stable; the set keeps its own copy of the name.
    Template& add(std::string_view name, Body body);

    /// Keeps `text` for the life of the set and returns a view of it (stable).
    std::string_view keep(std::string text);

    /// The set's own function table (the escaping steps), consulted before the built-ins.
    const Function* findFunction(std::string_view name) const;
    void addFunction(const Function* f);

    /// The layout source the parsed form points into.
    std::string_view source() const { return source_; }

  private:
    std::string source_;
    std::deque<std::string> kept_;
    std::unordered_map<std::string_view, std::unique_ptr<Template>> templates_;
    std::vector<const Function*> functions_;
};

/// The function an operand names: the one set on the operand (the escaping analysis sets it on
/// every function operand of the set it rewrites), else the set's own function of that name, else
/// the built-in of that name. nullptr when nothing has that name, or the operand is no function
/// name. The compiler and the analysis both resolve names through this one rule.
const Function* functionOf(const Set& set, const Operand& op);

}  // namespace tmpl
