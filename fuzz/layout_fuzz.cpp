// Any byte sequence as a layout either parses or fails with one message in the standard form;
// a parsed layout's texts are views into the set's own source.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "template/set.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void checkBody(const tmpl::Body& body, std::string_view source) {
    for (const tmpl::Node& n : body) {
        if (n.kind == tmpl::NodeKind::Text) {
            check(!n.text.empty() && n.text.data() >= source.data() &&
                  n.text.data() + n.text.size() <= source.data() + source.size());
            check(n.text.data() - source.data() == n.pos);
        } else {
            check(n.line >= 1);
        }
        if (n.kind == tmpl::NodeKind::Action || n.kind == tmpl::NodeKind::If ||
            n.kind == tmpl::NodeKind::Range || n.kind == tmpl::NodeKind::With) {
            check(n.pipeline && !n.pipeline->commands.empty());
        }
        checkBody(n.body, source);
        checkBody(n.elseBody, source);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<tmpl::Set> set;
    const tmpl::Status status =
        tmpl::Set::parse("layout.html", std::string(reinterpret_cast<const char*>(data), size), set);
    if (!status.ok()) {
        check(set == nullptr && status.message().starts_with("template: layout.html:"));
        return 0;
    }
    const tmpl::Template* top = set ? set->find("layout.html") : nullptr;
    check(top != nullptr && top->hasBody);
    checkBody(top->body, set->source());
    const tmpl::Body copy = top->body;  // deep copies are safe at every depth the parser allows
    check(copy.size() == top->body.size());
    return 0;
}
