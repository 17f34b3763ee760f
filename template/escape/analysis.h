#pragma once
// The escaping analysis: walks the template that is rendered, and every template it calls, from
// the start of the page, carries an escaping context over the literal text, and decides for every
// printing action the escaping steps that fit where its output lands. On success it rewrites the
// set: steps appended to pipelines, calls redirected to copies made for other contexts, literal
// text rewritten. On failure it changes nothing but the rendered template, whose body it drops.
//
// Not thread-safe: the caller (the Renderer) runs it once, holding the set's lock, before anyone
// evaluates the set. It recurses over nesting and template calls, so run it on a large stack
// (kAnalysisStackBytes); its depth is bounded by kMaxAnalysisDepth.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "template/escape/context.h"
#include "template/set.h"

namespace escape {

/// Levels of nested bodies and template calls the walk may enter before it gives up.
inline constexpr int kMaxAnalysisDepth = 50000;
/// A stack on which a walk of kMaxAnalysisDepth levels fits with room to spare (a level takes
/// under 1 KiB; instrumented builds take several times that).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kAnalysisStackBytes = size_t{1} << 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kAnalysisStackBytes = size_t{1} << 30;
#else
inline constexpr size_t kAnalysisStackBytes = size_t{256} << 20;
#endif
#else
inline constexpr size_t kAnalysisStackBytes = size_t{256} << 20;
#endif

/// Analyses the template `name` of `set` and, on success, rewrites the set. Returns the failure,
/// or nothing on success. The failure carries the template name and, where known, the line of
/// the element where it arose; the template's body is then dropped (hasBody = false).
std::optional<Failure> analyse(tmpl::Set& set, std::string_view name);

/// The message of a failure as a render reports it: "template: NAME:LINE: DESCRIPTION".
std::string failureMessage(const Failure& f);

}  // namespace escape
