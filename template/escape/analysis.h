#pragma once
// The escaping analysis: walks the template that is rendered, and every template it calls, from
// the start of the page, carries an escaping context over the literal text, and decides for every
// printing action the escaping steps that fit where its output lands. On success it rewrites the
// set: steps appended to pipelines, calls redirected to copies made for other contexts, literal
// text rewritten. On failure it changes nothing but the rendered template, whose body it drops.
//
// Not thread-safe: the caller (the Renderer) runs it once, holding the set's lock, before anyone
// evaluates the set. It recurses over nesting and template calls, so run it on a large stack
// (tmpl::runOnOwnStack); its depth is bounded by kMaxAnalysisDepth.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "template/escape/context.h"
#include "template/escape/steps.h"
#include "template/set.h"

namespace escape {

/// Levels of nested bodies and template calls the walk may enter before it gives up.
inline constexpr int kMaxAnalysisDepth = 50000;

/// Analyses the template `name` of `set` and, on success, rewrites the set. Returns the failure,
/// or success. The failure's code is its FailureKind (failureKind() reads it); it is placed at
/// the template and, where known, the line of the element where it arose ("template:
/// NAME:LINE: DESCRIPTION"), except NoBody, which has no place. The template's body is then
/// dropped (hasBody = false).
tmpl::Status analyse(tmpl::Set& set, std::string_view name);

/// The kind of a failure analyse() returned.
inline FailureKind failureKind(const tmpl::Status& s) {
    return static_cast<FailureKind>(s.code());
}

/// One printing action as the analysis placed it. An action of a template that is called from
/// several contexts appears once for each (each has its own copy in the rewritten set).
struct ActionReport {
    tmpl::Node* node = nullptr;  ///< the action in the rewritten set; valid while the set is unchanged
    uint32_t pos = 0;            ///< byte offset in the layout of its pipeline's first token
    uint32_t line = 0;
    std::string text;         ///< the action as the layout wrote it, such as "{{.Title}}"
    Context context;          ///< where its output lands
    std::vector<Step> steps;  ///< the escaping steps chosen for it, in the order they run
};

/// A text element of the layout and the context it starts in, once for each context.
struct TextReport {
    uint32_t pos = 0;
    std::string_view text;  ///< the layout's own bytes, before any rewriting; in the set's source
    Context context;
};

/// What the analysis found, for a reviewer of a layout.
struct Report {
    std::vector<ActionReport> actions;  ///< on success; by position, then context (by its fields)
    std::vector<TextReport> texts;      ///< on success; by position, then context (by its fields)
    /// On a failure where two branches (or a loop's end and its start) end in different
    /// contexts: those two contexts, in the order the failure names them.
    std::optional<std::pair<Context, Context>> branches;
};

/// As analyse() above, and fills `report` (when not null) with what the walk found.
tmpl::Status analyse(tmpl::Set& set, std::string_view name, Report* report);

/// A context in words, for authors: "inside a single-quoted URL attribute value",
/// "in element content".
std::string describe(const Context& c);

/// What a step does, in a few words: "HTML escape", "URL scheme filter".
std::string_view describe(Step s);

}  // namespace escape
