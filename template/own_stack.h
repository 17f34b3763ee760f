#pragma once
// Work that recurses as deep as a layout nests (the parser's checks, the escaping analysis, the
// compiler) runs on a thread of its own with a stack large enough for it, so that its caller may
// be a fiber with a small stack.

#include <cstddef>
#include <functional>

namespace tmpl {

/// Runs `work` on a new thread with a stack of `stackBytes` and waits for it to end. Returns 0, or
/// the error number when the thread could not be started; `work` has then not run.
int runOnOwnStack(const std::function<void()>& work, size_t stackBytes);

}  // namespace tmpl
