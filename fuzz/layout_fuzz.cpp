// Any byte sequence as a layout either parses or fails with one message in the standard form.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "template/set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<tmpl::Set> set;
    const tmpl::Status status =
        tmpl::Set::parse("layout.html", std::string(reinterpret_cast<const char*>(data), size), set);
    if (!status.ok()) {
        if (set != nullptr || !status.message().starts_with("template: layout.html:")) std::abort();
        return 0;
    }
    const tmpl::Template* top = set ? set->find("layout.html") : nullptr;
    if (top == nullptr || !top->hasBody) std::abort();
    tmpl::Body copy = top->body;  // deep copies must be safe at every depth the parser allows
    if (copy.size() != top->body.size()) std::abort();
    return 0;
}
