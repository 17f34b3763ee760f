/*
 * Builds the preview's HTML pages, its status JSON, its script and its style sheet as plain
 * strings. A page starts with pageStart, gains its body from a snapshot of the layout and the
 * checker's findings, and ends with a script tag carrying the snapshot's generation. In the
 * browser the script sends that generation back, which is how an open page learns that it is out
 * of date. Text from the snapshot or the findings passes through escapeHtml or check::jsonString
 * on its way out, while class names come from fixed lists. The page builders keep no state between
 * calls, and the explain view relies on the snapshot's actions being in source order.
 */
#include "app/preview_page.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>

#include "app/check_places.h"
#include "server/path.h"

namespace preview {
namespace {

/// The kinds of place an action prints into, as the checker groups them, in the order the legend
/// lists them; each has its colour in the style sheet (".ctx-" and the name).
constexpr std::array<std::string_view, 7> kGroups = {"text",   "attribute-name", "attribute-value", "url",
                                                     "script", "style",          "comment"};

/// Where `group` comes in the legend: unknown kinds last.
size_t groupRank(std::string_view group) {
    // A name that is not in the list yields the end position, so the result is 7, one past the
    // last index; "url" gives 3. groupClass tests for exactly this value.
    const auto* it = std::find(kGroups.begin(), kGroups.end(), group);
    return static_cast<size_t>(it - kGroups.begin());
}

/// The colour's class name of an action's kind of place.
std::string_view groupClass(const PlacedAction& a) {
    // The result is written into a class attribute without escaping, so only names from kGroups
    // may pass; anything else becomes "other". The view refers to the characters of `a.group` and
    // must not outlive them.
    if (groupRank(a.group) < kGroups.size()) return a.group;
    return "other";
}

/// What the banner says the server would do, by stage.
std::string_view stageHeadline(const Snapshot& snap) {
    // Whole is the only stage that leaves the switch, so the page's type matters only when
    // evaluation ran to the end. A whole page with type "text/plain", for example, gets the last
    // headline below.
    switch (snap.stage) {
        case Stage::Unreadable:
            return "The layout cannot be read: the server would not start";
        case Stage::Unparsed:
            return "The layout does not parse: the server would not start";
        case Stage::Unanalysed:
            return "The escaping analysis fails: the server would send every page empty";
        case Stage::Cut:
            return "Evaluation fails: the server would send every page cut short at this point";
        case Stage::Whole:
            break;
    }
    if (snap.pageType.empty()) return "The page is empty: the server would send no body";
    return "The server would not serve this page as HTML, so browsers would show its source";
}

// These words go into the status JSON between quotes without escaping, so they must stay free of
// quotes and backslashes. The return after the switch covers a value that matches no case.
std::string_view stageName(Stage s) {
    switch (s) {
        case Stage::Unreadable:
            return "unreadable";
        case Stage::Unparsed:
            return "unparsed";
        case Stage::Unanalysed:
            return "unanalysed";
        case Stage::Cut:
            return "cut";
        case Stage::Whole:
            return "whole";
    }
    return "unknown";
}

/// The start of every preview page, up to and including <body>.
std::string pageStart(std::string_view title, std::string_view bodyClass) {
    // The title is escaped because callers put the layout's path in it. `bodyClass` is written as
    // it stands, so it must be a literal such as "preview explain"; the style sheet picks its
    // rules for each view by these classes.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += escapeHtml(title);
    out += "</title>\n<link rel=\"stylesheet\" href=\"/.preview/preview.css\">\n</head>\n<body class=\"";
    out += bodyClass;
    out += "\">\n";
    return out;
}

// Writes one <pre> for each note, in the order given, and nothing for an empty list. Only the
// note's text is shown, not its code. `cls` is not escaped, so callers pass literals.
void appendNotes(std::string& out, const std::vector<Note>& notes, std::string_view cls) {
    for (const Note& n : notes) {
        out += "<pre class=\"";
        out += cls;
        out += "\">";
        out += escapeHtml(n.text);
        out += "</pre>\n";
    }
}

/// The failure's diagnostics, or the snapshot's reason where the checker gave none (a file that
/// cannot be read).
void appendFailure(std::string& out, const Snapshot& snap, const Findings& findings) {
    // Wrapping the reason in a temporary Note gives it the same markup as a real diagnostic.
    // explainPage repeats this choice for the stages it cannot explain, so change both together.
    if (findings.errors.empty()) {
        appendNotes(out, {Note{"", snap.reason}}, "diagnostic");
    } else {
        appendNotes(out, findings.errors, "diagnostic");
    }
}

/// The navigation between the preview's views.
void appendNav(std::string& out, std::string_view here) {
    out += "<nav aria-label=\"Preview\"><ul>";
    for (auto [href, label] : {std::pair<std::string_view, std::string_view>{"/", "The page"},
                               {"/.preview/explain", "Where each value lands"}}) {
        out += "<li><a href=\"";
        out += href;
        out += '"';
        // `here` must equal one of the two addresses exactly for its link to be marked as current.
        // With any other value, as on the error page, both links are left unmarked.
        if (href == here) out += " aria-current=\"page\"";
        out += '>';
        out += label;
        out += "</a></li>";
    }
    out += "</ul></nav>\n";
}

/// Line and column (in characters, from 1) of bytes of a text asked for in increasing order: each
/// call goes on from where the last one stopped, so a pass over every action reads the text once.
class LineColumns {
  public:
    // Keeps only a view, so the text must outlive this object.
    explicit LineColumns(std::string_view text) : text_(text) {}

    /// REQUIRES: `pos` is not below the `pos` of the call before.
    std::pair<size_t, size_t> at(size_t pos) {
        // The place is that of the byte at `pos`, since counting stops before it. In "a\nbc",
        // at(3) passes 'a' and the newline, then 'b', and returns 2:2. Asking for the same `pos`
        // again returns the same place, a smaller one does not move back, and one past the end
        // stops at the end of the text.
        for (; at_ < pos && at_ < text_.size(); ++at_) {
            if (text_[at_] == '\n') {
                ++line_;
                column_ = 1;
            } else if ((static_cast<unsigned char>(text_[at_]) & 0xC0) != 0x80) {
                // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a
                // two-byte character such as C3 A9 moves the column by one. A tab also counts as
                // one column.
                ++column_;
            }
        }
        return {line_, column_};
    }

  private:
    std::string_view text_;
    size_t at_ = 0, line_ = 1, column_ = 1;
};

}  // namespace

// Splits the text at control bytes: the runs between them go to the server's own escaper, and each
// control byte becomes a visible "\x1B" style code in a span of its own. Because the result can
// contain that span, it does not belong in an attribute value.
std::string escapeHtml(std::string_view text) {
    std::string out;
    // The extra eighth is only a guess at how much escaping adds; the string still grows if it
    // needs more.
    out.reserve(text.size() + text.size() / 8);
    auto isControl = [](char ch) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test, so every non-ASCII character would be shown as codes. The cast prevents that.
        const auto b = static_cast<unsigned char>(ch);
        // Tab and newline stay as they are because the source view needs them. A carriage return
        // does count as a control byte, so a file with CRLF line ends shows \x0D at the end of
        // each line.
        return (b < 0x20 && ch != '\t' && ch != '\n') || b == 0x7F;
    };
    // Each round takes a run and the one control byte after it. For 'a', 0x01, 'b' the first round
    // writes "a" and the code and drops two bytes; the second writes "b" and leaves.
    while (!text.empty()) {
        size_t n = 0;
        while (n < text.size() && !isControl(text[n])) ++n;
        server::appendHtmlEscaped(text.substr(0, n), out);
        // The run reached the end, so there is no control byte left and reading text[n] below
        // would go past the view.
        if (n == text.size()) break;
        // The code takes four characters and the terminating null, so eight bytes are enough.
        std::array<char, 8> hex{};
        std::snprintf(hex.data(), hex.size(), "\\x%02X", static_cast<unsigned char>(text[n]));
        out += "<span class=\"byte\">";
        out += hex.data();
        out += "</span>";
        text.remove_prefix(n + 1);
    }
    return out;
}

// Shows the headline, the path and the diagnostics in place of the layout's page. Warnings are not
// written here: the live script fetches them and shows them in its own box.
std::string errorPage(const Snapshot& snap, const Findings& findings) {
    std::string out = pageStart("Error: " + snap.path, "preview error");
    out += "<main>\n<h1>";
    out += escapeHtml(stageHeadline(snap));
    out += "</h1>\n<p class=\"file\">";
    out += escapeHtml(snap.path);
    out += "</p>\n";
    appendFailure(out, snap, findings);
    out += "<p class=\"after\">Save the file to try again: this page reloads by itself.</p>\n";
    appendNav(out, "");
    out += "</main>\n";
    // The generation must be that of the snapshot shown above. With a newer one the script would
    // consider this page current and miss the change in between.
    out += liveScriptTag(snap.generation);
    out += "</body></html>\n";
    return out;
}

// Puts the failure above an iframe that loads the page from its own address, so the layout's
// markup and styles stay apart from the banner's.
std::string bannerPage(const Snapshot& snap, const Findings& findings) {
    std::string out = pageStart("Preview: " + snap.path, "preview banner");
    out += "<header role=\"alert\" class=\"banner\">\n<h1>";
    out += escapeHtml(stageHeadline(snap));
    out += "</h1>\n";
    // Only a cut page has a failure to detail. For a whole page the headline already says all
    // there is: no body, or a type that is not HTML.
    if (snap.stage == Stage::Cut) appendFailure(out, snap, findings);
    out += "<p>Below: the page exactly as the server sends it (";
    out += snap.pageType.empty() ? std::string("no body") : "as " + escapeHtml(snap.pageType);
    out += ").</p>\n";
    appendNav(out, "/");
    out +=
        "</header>\n<iframe class=\"page\" title=\"The page as the server sends it\" src=\"/.preview/page?g=";
    // The generation makes the frame's address differ after each change, so the browser does not
    // take a frame cached for an earlier one.
    out += std::to_string(snap.generation);
    out += "\"></iframe>\n";
    out += liveScriptTag(snap.generation);
    out += "</body></html>\n";
    return out;
}

// Shows the same actions three ways: counted by context in the legend, marked in the source, and
// listed in a table. It needs `snap.actions` sorted by `begin`, with ranges that lie inside
// `snap.source`; both the grouping of marks and the line counting depend on that order.
std::string explainPage(const Snapshot& snap, const Findings& findings) {
    std::string out = pageStart("Explain: " + snap.path, "preview explain");
    out += "<main>\n<h1>Where each value lands: ";
    out += escapeHtml(snap.path);
    out += "</h1>\n";
    appendNav(out, "/.preview/explain");
    // This rests on the order in which Stage declares its values: whatever comes before Cut gets
    // no explanation. A cut page is still explained, so place any new stage with this test in
    // mind.
    if (snap.stage < Stage::Cut) {
        out += "<p>No explanation: ";
        out += escapeHtml(stageHeadline(snap));
        out += ".</p>\n";
        appendNotes(out, findings.errors.empty() ? std::vector<Note>{Note{"", snap.reason}} : findings.errors,
                    "diagnostic");
        out += "</main>\n" + liveScriptTag(snap.generation) + "</body></html>\n";
        return out;
    }

    // The legend: each context in words, in the colour of its kind, with the number of actions.
    // Grouped by kind, so that each colour's contexts stand together.
    std::map<std::tuple<size_t, std::string_view, std::string>, size_t> contexts;
    // The rank comes first in the key, so the map's own sorting gives the legend's order, with
    // unknown kinds (rank 7) last. A missing key starts at zero, so two "url" actions with the
    // same `lands` become one entry counting 2. The key's class name is a view into
    // `snap.actions`, which outlives the map.
    for (const PlacedAction& a : snap.actions) ++contexts[{groupRank(a.group), groupClass(a), a.lands}];
    out +=
        "<div class=\"columns\">\n<section class=\"legend\" aria-labelledby=\"legend\">\n"
        "<h2 id=\"legend\">Contexts</h2>\n";
    if (snap.actions.empty()) out += "<p>The layout prints no value.</p>\n";
    out += "<ul class=\"legend\">\n";
    for (const auto& [key, count] : contexts) {
        out += "<li><span class=\"swatch ctx-";
        out += std::get<1>(key);
        out += "\">";
        out += escapeHtml(std::get<2>(key));
        out += "</span> <span class=\"count\">";
        out += std::to_string(count);
        out += count == 1 ? " action" : " actions";
        out += "</span></li>\n";
    }
    out += "</ul>\n</section>\n";

    // The source, every action marked. An action printed in several contexts (a define called
    // from several places) is one mark that lists each.
    out += "<section class=\"source\" aria-labelledby=\"source\">\n<h2 id=\"source\">The layout</h2>\n";
    out +=
        "<p class=\"howto\">Point at an action or move to it with Tab to see where it prints and how "
        "it is escaped.</p>\n<pre class=\"source\"><code>";
    const std::string_view src = snap.source;
    // `at` is the first byte of the source not yet written. Each mark first copies the plain text
    // from `at` up to its own start, so no part of the source is lost or repeated.
    size_t at = 0;
    size_t id = 0;
    // The header has no increment: `i` jumps to `j`, the end of the run of actions that start at
    // the same byte. Both ways out of the body must set it, or the loop would not end.
    for (size_t i = 0; i < snap.actions.size();) {
        const PlacedAction& first = snap.actions[i];
        size_t j = i;
        while (j < snap.actions.size() && snap.actions[j].begin == first.begin) ++j;
        // Without this test `first.begin - at` would wrap to a huge length and text already
        // written would appear again. After a mark covering bytes 10 to 20 (20 excluded), an
        // action at 15 is passed over, while one at 20 gets its mark.
        if (first.begin < at) {  // overlaps the mark before it: shown in the table only
            i = j;
            continue;
        }
        out += escapeHtml(src.substr(at, first.begin - at));
        ++id;
        std::string name = std::to_string(id);
        // Gives "a1", "a2" and so on. The id ties the mark to its tooltip through
        // aria-describedby, so it must be unique in the page; the number goes up only for marks
        // that are drawn.
        name.insert(0, 1, 'a');
        out += "<span class=\"act ctx-";
        // Any run of more than one action takes the striped "several" style, even when all its
        // contexts are of the same kind.
        out += j - i > 1 ? "several" : groupClass(first);
        out += "\" tabindex=\"0\" aria-describedby=\"" + name + "\">";
        // The marked text ends where the first action of the run ends, and `at` moves to that same
        // point below. The ends of the run's other actions are not looked at.
        out += escapeHtml(src.substr(first.begin, first.end - first.begin));
        out += "<span class=\"info\" role=\"tooltip\" id=\"" + name + "\">";
        for (size_t k = i; k < j; ++k) {
            const PlacedAction& a = snap.actions[k];
            // The style sheet gives the tooltip white-space: pre-wrap, so a newline in the string
            // is a line break on the screen.
            if (k > i) out += "\n";
            // With target T, context L, caller C and steps s1 and s2 the tooltip reads "Into T:
            // lands L, when called from C." and, on the next line, "Escaping: s1, then s2."
            // Without a target it starts with "Lands L".
            if (!a.target.empty()) out += "Into " + escapeHtml(a.target) + ": lands ";
            if (a.target.empty()) out += "Lands ";
            out += escapeHtml(a.lands);
            if (!a.calledFrom.empty()) out += ", when called from " + escapeHtml(a.calledFrom);
            out += ".\nEscaping: ";
            if (a.steps.empty()) out += "none";
            for (size_t s = 0; s < a.steps.size(); ++s) {
                if (s > 0) out += ", then ";
                out += escapeHtml(a.steps[s]);
            }
            out += '.';
        }
        out += "</span></span>";
        at = first.end;
        i = j;
    }
    // Writes what follows the last mark, or the whole source when there are no actions. `at` may
    // equal the size, which gives an empty rest, but substr throws if an action ended beyond it.
    out += escapeHtml(src.substr(at));
    out += "</code></pre>\n</section>\n</div>\n";

    // Every action, as a table that needs no pointing.
    out += "<section aria-labelledby=\"actions\">\n<h2 id=\"actions\">Every action</h2>\n";
    out +=
        "<table class=\"actions\"><thead><tr><th scope=\"col\">Place</th><th scope=\"col\">Action</th>"
        "<th scope=\"col\">Into</th><th scope=\"col\">Lands</th><th scope=\"col\">Escaping "
        "steps</th></tr></thead>\n"
        "<tbody>\n";
    // One object serves the whole table, since it counts on from the row before. Actions that
    // share a start get the same place.
    LineColumns places(src);  // the actions are in source order
    // One row for each action, unlike the marks above: a define called from two places has two
    // rows, and actions overlapped in the source view appear here too.
    for (const PlacedAction& a : snap.actions) {
        const auto [line, column] = places.at(a.begin);
        out +=
            "<tr><td>" + std::to_string(line) + ":" + std::to_string(column) + "</td><td><code class=\"ctx-";
        out += groupClass(a);
        out += "\">" + escapeHtml(src.substr(a.begin, a.end - a.begin)) + "</code></td><td>";
        out += escapeHtml(a.target) + "</td><td>" + escapeHtml(a.lands);
        if (!a.calledFrom.empty()) out += ", when called from " + escapeHtml(a.calledFrom);
        out += "</td><td>";
        for (size_t s = 0; s < a.steps.size(); ++s) {
            if (s > 0) out += ", ";
            out += escapeHtml(a.steps[s]);
        }
        if (a.steps.empty()) out += "none";
        out += "</td></tr>\n";
    }
    out += "</tbody></table>\n</section>\n";
    // These stay in the page for good, whereas the box that the live script shows for the same
    // warnings can be dismissed.
    if (!findings.warnings.empty()) {
        out += "<section aria-labelledby=\"warnings\">\n<h2 id=\"warnings\">Warnings</h2>\n";
        appendNotes(out, findings.warnings, "diagnostic warning");
        out += "</section>\n";
    }
    out += "</main>\n" + liveScriptTag(snap.generation) + "</body></html>\n";
    return out;
}

// Gives, for example, {"generation":7,"stage":"cut","warnings":[]} and a newline. The generation
// is a bare number, which the live script turns into a string before comparing it with its
// attribute. check::jsonString has to supply the quotes around each text, as none are added here.
// Errors are not part of the status.
std::string statusJson(const Snapshot& snap, const Findings& findings) {
    std::string out = "{\"generation\":" + std::to_string(snap.generation) + ",\"stage\":\"";
    out += stageName(snap.stage);
    out += "\",\"warnings\":[";
    for (size_t i = 0; i < findings.warnings.size(); ++i) {
        if (i > 0) out += ',';
        out += "{\"code\":" + check::jsonString(findings.warnings[i].code) +
               ",\"text\":" + check::jsonString(findings.warnings[i].text) + "}";
    }
    out += "]}\n";
    return out;
}

// The script finds its generation through document.currentScript, which is null in a module. The
// tag must therefore stay a classic script, or the generation would fall back to "0".
std::string liveScriptTag(uint64_t generation) {
    return "<script src=\"/.preview/live.js\" data-generation=\"" + std::to_string(generation) +
           "\"></script>\n";
}

const std::string_view kLiveScript =
    R"js(// The preview's script: reloads the page when the layout changes, lists the layout's warnings.
(function () {
  "use strict";
  var me = document.currentScript;
  var generation = me ? me.getAttribute("data-generation") : "0";

  function listen() {
    var events = new EventSource("/.preview/events?since=" + encodeURIComponent(generation));
    events.addEventListener("reload", function () {
      events.close();
      location.reload();
    });
  }

  function show(warnings) {
    var key = "todo-preview-dismissed";
    if (!warnings.length || sessionStorage.getItem(key) === generation) return;
    var box = document.createElement("aside");
    box.id = "todo-preview-warnings";
    box.setAttribute("aria-label", "Layout warnings");
    var s = box.style;
    s.position = "fixed"; s.right = "1em"; s.bottom = "1em"; s.zIndex = "2147483647";
    s.maxWidth = "min(46em, calc(100vw - 2em))"; s.maxHeight = "50vh"; s.overflow = "auto";
    s.background = "#fff8e1"; s.color = "#1f1f1f"; s.border = "2px solid #8a5a00";
    s.borderRadius = "6px"; s.padding = "0.6em 0.9em"; s.font = "14px/1.4 system-ui, sans-serif";
    s.boxShadow = "0 2px 10px rgba(0, 0, 0, 0.3)";
    var title = document.createElement("strong");
    title.textContent = warnings.length === 1 ? "1 warning" : warnings.length + " warnings";
    var close = document.createElement("button");
    close.type = "button";
    close.textContent = "Dismiss";
    close.style.float = "right"; close.style.marginLeft = "1em";
    close.addEventListener("click", function () {
      sessionStorage.setItem(key, generation);
      box.remove();
    });
    var list = document.createElement("ul");
    list.style.margin = "0.4em 0 0"; list.style.paddingLeft = "1.2em";
    warnings.forEach(function (w) {
      var item = document.createElement("li");
      var text = document.createElement("pre");
      text.textContent = w.text;
      text.style.whiteSpace = "pre-wrap"; text.style.margin = "0.2em 0";
      text.style.font = "13px/1.35 ui-monospace, monospace";
      item.appendChild(text);
      list.appendChild(item);
    });
    box.appendChild(close);
    box.appendChild(title);
    box.appendChild(list);
    (document.body || document.documentElement).appendChild(box);
  }

  listen();
  // Settles once the warnings are shown (or found dismissed), for whoever waits for the page.
  window.todoPreview = {
    warnings: fetch("/.preview/status", {cache: "no-store"})
      .then(function (r) { return r.json(); })
      .then(function (status) {
        if (String(status.generation) !== generation) return location.reload();
        show(status.warnings);
      })
      .catch(function () {})
  };
})();
)js";

// The .ctx- rules must match the names in kGroups, plus "other" from groupClass and "several" from
// the source view. Tooltips are in the markup all along and appear on hover or focus, which is why
// marks carry a tabindex. The banner page is a column as high as the window, so the frame takes
// the height the header leaves. The legend comes first in the markup: grid areas move it to the
// right of the source on wide windows, and it returns above it at 60em or less.
const std::string_view kStyleSheet =
    R"css(/* The preview's own pages. Every text colour keeps a contrast of at least 4.5:1 on its background. */
:root { color-scheme: light; }
body.preview { margin: 0; background: #ffffff; color: #1f1f1f; font: 16px/1.5 system-ui, sans-serif; }
.preview main { max-width: 72em; margin: 0 auto; padding: 1em 1.5em 3em; }
.preview h1 { font-size: 1.35em; margin: 0.4em 0; }
.preview h2 { font-size: 1.1em; margin: 1.4em 0 0.4em; }
.preview a { color: #0b57d0; }
.preview nav ul { list-style: none; padding: 0; margin: 0.5em 0; display: flex; gap: 1.2em; }
.preview nav a[aria-current] { font-weight: bold; color: #1f1f1f; }
.preview .file { font-family: ui-monospace, monospace; color: #444444; margin: 0; }
pre.diagnostic { background: #fdecea; color: #3b0b0b; border-left: 5px solid #b3261e; padding: 0.8em 1em;
  white-space: pre-wrap; overflow-wrap: anywhere; font: 14px/1.45 ui-monospace, monospace; }
pre.diagnostic.warning { background: #fff8e1; color: #3a2800; border-left-color: #8a5a00; }
.preview .byte { background: #444444; color: #ffffff; border-radius: 2px; padding: 0 1px; }
.preview.error h1 { color: #8c1d18; }

/* The banner over a page the server would cut. */
body.banner { display: flex; flex-direction: column; height: 100vh; }
.banner header.banner { background: #fdecea; color: #3b0b0b; border-bottom: 4px solid #b3261e; padding: 0.4em 1.5em; }
.banner header.banner h1 { color: #8c1d18; }
.banner header.banner pre.diagnostic { background: #ffffff; margin: 0.4em 0; max-height: 40vh; overflow: auto; }
.banner header.banner p { margin: 0.3em 0; }
.banner iframe.page { flex: 1; border: 0; width: 100%; background: #ffffff; }

/* The explain view: one colour per kind of place. */
.explain pre.source { background: #fafafa; border: 1px solid #d0d0d0; padding: 0.8em 1em; overflow: auto;
  font: 14px/1.6 ui-monospace, monospace; tab-size: 4; }
.explain .act { position: relative; border-radius: 3px; padding: 1px 0; outline-offset: 2px; border-bottom: 2px solid; }
.explain .act:focus { outline: 3px solid #0b57d0; }
.explain .act .info { display: none; position: absolute; left: 0; top: 1.7em; z-index: 1; width: max-content;
  max-width: 34em; white-space: pre-wrap; background: #1f1f1f; color: #ffffff; padding: 0.4em 0.6em;
  border-radius: 4px; font: 13px/1.4 system-ui, sans-serif; box-shadow: 0 2px 8px rgba(0, 0, 0, 0.3); }
.explain .act:hover .info, .explain .act:focus .info { display: block; }
.preview.explain main { max-width: 100em; }
.explain .columns { display: grid; grid-template-columns: minmax(0, 1fr) 20em; grid-template-areas: "source legend";
  gap: 0 2em; align-items: start; }
.explain section.source { grid-area: source; }
.explain section.legend { grid-area: legend; position: sticky; top: 0; }
@media (max-width: 60em) {
  .explain .columns { grid-template-columns: minmax(0, 1fr); grid-template-areas: "legend" "source"; }
  .explain section.legend { position: static; }
}
.explain ul.legend { list-style: none; padding: 0; margin: 0; display: flex; flex-direction: column; gap: 0.5em; }
.explain ul.legend li { display: grid; grid-template-columns: minmax(0, 1fr) auto; gap: 0.6em; align-items: start;
  line-height: 1.35; }
.explain ul.legend .count { white-space: nowrap; }
.explain .swatch { padding: 1px 6px; border-radius: 3px; border-bottom: 2px solid; }
.explain .count { color: #444444; }
.explain table.actions { border-collapse: collapse; font-size: 14px; }
.explain table.actions th, .explain table.actions td { text-align: left; border-bottom: 1px solid #d0d0d0;
  padding: 0.25em 0.8em 0.25em 0; vertical-align: top; }
.explain table.actions code { padding: 1px 4px; border-radius: 3px; }
.ctx-text { background: #e3edfd; color: #0a2a5c; border-color: #1a56c4; }
.ctx-attribute-name { background: #f3e5f5; color: #4a1452; border-color: #8e24aa; }
.ctx-attribute-value { background: #e0f4f4; color: #053b3b; border-color: #00797a; }
.ctx-url { background: #fff0d9; color: #4d2a00; border-color: #b35c00; }
.ctx-script { background: #fde4e4; color: #5c0b0b; border-color: #c62828; }
.ctx-style { background: #ece8fb; color: #2a1a66; border-color: #5e35b1; }
.ctx-comment { background: #eeeeee; color: #303030; border-color: #757575; }
.ctx-other { background: #eeeeee; color: #303030; border-color: #757575; }
.ctx-several { background: repeating-linear-gradient(135deg, #e3edfd 0 6px, #fff0d9 6px 12px); color: #1f1f1f;
  border-color: #1f1f1f; }
)css";

}  // namespace preview
