#pragma once
// Work that recurses as deep as a layout nests (the parser's checks, the escaping analysis, the
// compiler) runs on a thread of its own with a stack large enough for it, so that its caller may
// be a fiber with a small stack.

#include <cstddef>
#include <functional>
#include <string_view>

#include "template/status.h"

namespace tmpl {

/// The stack deep work gets: the escaping analysis at its deepest (kMaxAnalysisDepth levels of
/// under 1 KiB each) and the compiler at the deepest nesting the parser accepts fit with room to
/// spare. Instrumented builds take several times the room per level.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kDeepStackBytes = size_t{1} << 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kDeepStackBytes = size_t{1} << 30;
#else
inline constexpr size_t kDeepStackBytes = size_t{256} << 20;
#endif
#else
inline constexpr size_t kDeepStackBytes = size_t{256} << 20;
#endif

/// Runs `work` on a new thread with a stack of `stackBytes` and waits for it to end. Returns 0, or
/// the error number when the thread could not be started; `work` has then not run.
int runOnOwnStack(const std::function<void()>& work, size_t stackBytes = kDeepStackBytes);

/// The failure of deep work whose thread could not be started: "cannot start the WHAT: REASON",
/// REASON being the system's words for `error` (an error number).
Status cannotStart(std::string_view what, int error);

/// runOnOwnStack, with the outcome as a Status: success once `work` has run, else
/// cannotStart(what, the error number) and `work` has not run. Never runs `work` on the caller's
/// stack instead.
Status runDeepWork(std::string_view what, const std::function<void()>& work,
                   size_t stackBytes = kDeepStackBytes);

}  // namespace tmpl
