/*
 * Builds a set of named templates, finds them by name and resolves function names. Set::parse
 * moves the source into the set first, lets parseLayout work on that copy, and hands the set out
 * only on success. Template names and map keys are views into storage the set owns, so that
 * storage must stay in place while the set lives.
 */
#include "template/set.h"

#include <limits>

#include "template/function.h"
#include "template/parse.h"

namespace tmpl {
namespace {

/// The last element of a slash-separated path: "layout.html" for "dir/layout.html".
std::string_view baseName(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // A path of slashes only ends up here; the split below would give it an empty name.
    if (path == "/") return path;
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

Status Set::parse(std::string_view path, std::string content, std::unique_ptr<Set>& out) {
    out.reset();
    auto set = std::make_unique<Set>();
    const std::string_view name = set->keep(std::string(baseName(path)));
    // Positions are 32-bit offsets.
    if (content.size() >= std::numeric_limits<uint32_t>::max()) {
        // The failure copies the name, so it stays readable after the local set is destroyed.
        return Status::at(name, 1, 0, "layout larger than 4 GiB");
    }
    set->source_ = std::move(content);  // the parsed form points into the set's own copy
    Status status = parseLayout(*set, name, set->source_);
    if (!status.ok()) return status;
    out = std::move(set);
    return {};
}

Template* Set::find(std::string_view name) {
    const auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second.get();
}

const Template* Set::find(std::string_view name) const {
    const auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second.get();
}

Template& Set::add(std::string_view name, Body body) {
    // Replacing the body inside the existing object keeps pointers from earlier find calls valid.
    if (Template* t = find(name)) {
        t->hasBody = true;
        t->body = std::move(body);
        return *t;
    }
    auto t = std::make_unique<Template>();
    t->name = keep(std::string(name));
    t->hasBody = true;
    t->body = std::move(body);
    Template& ref = *t;
    // The key views the kept name, since the argument may not outlive the call. ref was taken
    // before t is moved away.
    templates_.emplace(ref.name, std::move(t));
    return ref;
}

std::string_view Set::keep(std::string text) {
    // A deque never moves its elements when it grows at the end. Short strings hold their
    // characters inside the object, so a move would break the views.
    return kept_.emplace_back(std::move(text));
}

const Function* Set::findFunction(std::string_view name) const {
    for (const Function* f : functions_) {
        // With duplicate names the function added first wins.
        if (f->name == name) return f;
    }
    return nullptr;
}

void Set::addFunction(const Function* f) {
    functions_.push_back(f);
}

const Function* functionOf(const Set& set, const Operand& op) {
    if (op.kind != OperandKind::Function) return nullptr;
    if (op.function != nullptr) return op.function;
    if (const Function* f = set.findFunction(op.text)) return f;
    return findBuiltin(op.text);
}

}  // namespace tmpl
