#pragma once
// The layout checker's diagnostics: what the server would do with a layout, and what it would
// serve without complaint that an author should know about, collected as data and rendered in
// each output format.
//
// checkLayout() does what the server does with a layout, in the same order: parse it under the
// base name of its path, then render the template of that name once with the fixed page record,
// which runs the escaping analysis first. A failure is one error whose message is the text the
// server itself would meet; warnings follow for what the server serves without complaint.
//
// Thread-compatible: a call keeps no state between calls except for the duration of the call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "template/output.h"

namespace check {

enum class Severity : uint8_t { Error, Warning };

/// A place in a layout: 1-based line and columns, columns counted in characters (as an editor
/// counts them). endColumn is one past the last character the place covers (column + 1 for one).
struct Place {
    int line = 0;
    int column = 0;
    int endColumn = 0;
};

/// Another place that explains a diagnostic: the construct left open, the call site of a define.
struct Related {
    std::string file;
    Place place;
    std::string message;
};

struct Diagnostic {
    Severity severity = Severity::Error;
    std::string
        code;  ///< stable: "file-error", "parse-error", "analysis-failure", "eval-failure", "not-html", ...
    std::string file;  ///< the path as given
    Place place;
    std::string message;  ///< for a failure: the server's own message, unchanged
    std::vector<std::string> hints;
    std::vector<Related> related;
    /// What the server would do because of a failure, in words; empty when it would not start.
    std::string consequence;
    /// False when the diagnostic concerns the whole page rather than one place in the layout (the
    /// place is then its start); the human format then names no place and shows no source.
    bool located = true;
    /// A warning that fails the check (--deny CODE).
    bool denied = false;
};

/// One printing action in one context (an action of a define: one row per context it is called in).
struct ExplainRow {
    std::string file;
    Place place;
    std::string action;   ///< the action's source text
    size_t offset = 0;    ///< the byte offset in the file of the action's pipeline
    std::string context;  ///< in words
    std::string where;    ///< attribute name or element, e.g. "href", "<title>"; empty in element content
    std::vector<std::string> steps;   ///< the escaping steps, in the order they run
    std::optional<Related> callSite;  ///< for an action of a define: the call that puts it in this context
    /// The kind of place, for grouping: "url", "script", "style", "attribute-value",
    /// "attribute-name", "text" or "comment".
    std::string group;
};

struct Options {
    uint64_t stepBudget = 100000000;  ///< evaluation steps a render may take before it is stopped
    bool explain = false;             ///< fill Report::rows
    std::vector<std::string> allow;   ///< warning codes accepted
    std::vector<std::string> deny;    ///< warning codes that fail the check
    /// When set, receives the page body the server would send (up to a failure, as the server cuts it).
    tmpl::Output* page = nullptr;
};

struct Report {
    bool parses = false, analyses = false, rendersWhole = false;
    std::vector<Diagnostic> diagnostics;  ///< the failure first, then the warnings, each in file order
    std::vector<ExplainRow> rows;         ///< with Options::explain
    /// 0 when the server would serve the whole page and no warning fails the check (any warning
    /// with `strict`, a denied one always); 1 otherwise.
    int exitStatus(bool strict) const;
};

/// Parses, analyses and renders `source` as the server would (into an output that keeps no page).
/// `file` is the path as given; the layout is parsed under its base name.
Report checkLayout(std::string_view file, std::string_view source, const Options& options);

/// The report of a file that cannot be read: `message` is the server's own.
Report unreadable(std::string_view file, std::string message);

/// A diagnostic code, what it says and whether it is a failure or a warning. Every code a
/// Diagnostic carries is in kCodes.
struct CodeInfo {
    std::string_view code;
    Severity severity;
    std::string_view summary;
};
inline constexpr std::array<CodeInfo, 10> kCodes{{
    {"file-error", Severity::Error, "the layout file cannot be read: the server would not start"},
    {"parse-error", Severity::Error, "the layout does not parse: the server would not start"},
    {"analysis-failure", Severity::Error,
     "the escaping analysis fails: the server would send every page empty"},
    {"eval-failure", Severity::Error, "evaluation fails: the server would send every page cut short"},
    {"not-html", Severity::Warning, "the page would not be labelled as HTML"},
    {"filtered-value", Severity::Warning, "an escaping filter refused a value, so the page shows ZunsafeZ"},
    {"script-url", Severity::Warning, "a literal URL whose scheme runs code"},
    {"bad-verb", Severity::Warning, "a printf form prints an error marker (%!) into the page"},
    {"step-budget", Severity::Warning, "the render took more than the step budget"},
    {"empty-page", Severity::Warning, "the page body is empty or white space"},
}};
/// The entry of `code` in kCodes, or nullptr.
const CodeInfo* findCode(std::string_view code);

/// One file of a run and its report, for the formats that cover a whole run.
struct Checked {
    std::string file;
    std::string source;
    Report report;
};

/// The human format (what standard error shows), colour only when asked.
std::string formatHuman(const Report& report, std::string_view source, bool colour);

/// The --explain listing in the human format (what standard output shows after "ok").
std::string formatExplain(const Report& report);
/// The same rows grouped by the kind of place they land in (URLs, script, style, ...), each row
/// with its attribute or element and call site (--explain=grouped).
std::string formatExplainGrouped(const Report& report);

/// One line per diagnostic, as compilers print them: "FILE:LINE:COL: error|warning: MESSAGE [CODE]",
/// then "FILE:LINE:COL: note: ..." for each related place, hint and (with --explain) action.
std::string formatGcc(const Report& report);

/// Every file's diagnostics and explain rows as one JSON document (docs/layout-check-report.schema.json).
std::string formatJson(std::span<const Checked> files);

/// Every file's diagnostics as one SARIF 2.1.0 log of one run.
std::string formatSarif(std::span<const Checked> files, std::string_view version);

}  // namespace check
