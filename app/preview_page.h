#pragma once
// The preview's own pages and files: the error page, the banner over a page the server would cut,
// the explain view, the script that reloads open pages and lists warnings, and their style sheet.
// Every text that comes from the layout or a diagnostic is HTML-escaped here. Pure functions;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/preview_source.h"

namespace preview {

/// `text` with &, <, >, " and ' replaced by character references, and control bytes other than
/// tab and line feed shown as \xNN, so that no byte of it can reach the page as markup.
std::string escapeHtml(std::string_view text);

/// The page for a layout that is unreadable, does not parse or fails the escaping analysis.
std::string errorPage(const Snapshot& snap, const Findings& findings);

/// The page for a layout whose page the server would cut, or would not serve as HTML: a banner
/// with the reason over a frame that shows the page exactly as the server sends it
/// (/.preview/page).
std::string bannerPage(const Snapshot& snap, const Findings& findings);

/// The layout's source with every printing action marked in the colour of its context, a legend
/// of the contexts with their counts and a table of every action. Readable without script.
std::string explainPage(const Snapshot& snap, const Findings& findings);

/// The snapshot's state and warnings as JSON, for the script: {"generation", "stage",
/// "warnings": [{"code", "text"}]}.
std::string statusJson(const Snapshot& snap, const Findings& findings);

/// The tag that loads the preview's script, added at the end of every page the preview serves.
std::string liveScriptTag(uint64_t generation);

/// The preview's script: reloads the page when the layout changes and shows its warnings as a
/// list that can be dismissed.
extern const std::string_view kLiveScript;
/// The style sheet of the preview's own pages.
extern const std::string_view kStyleSheet;

}  // namespace preview
