// The human format: what standard error shows. A failure is its message (the server's own), a
// frame of source under it (the place, the line, a run of carets under the action), a frame for
// each related place, then what the server would do and the hints. A warning is one line.

#include <array>
#include <string>

#include "app/check.h"
#include "app/check_places.h"

namespace check {

namespace {

std::string at(const std::string& file, const Place& p) {
    return file + ':' + std::to_string(p.line) + ':' + std::to_string(p.column);
}

/// Terminal colours, or none.
struct Paint {
    bool on;
    std::string operator()(std::string_view code, std::string_view text) const {
        if (!on) return std::string(text);
        return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
    }
};

constexpr std::string_view kBold = "1";
constexpr std::string_view kRed = "1;31";
constexpr std::string_view kYellow = "1;33";
constexpr std::string_view kBlue = "1;34";

/// A source line as shown (control bytes and bytes that are not UTF-8 escaped, tabs kept), and
/// the caret line under the characters [column, endColumn).
std::pair<std::string, std::string> showLine(std::string_view text, const Place& place) {
    std::string shown;
    std::string under;
    int column = 1;
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        size_t length = charLength(text, i);
        std::string piece;
        if (c == '\t') {
            piece = "\t";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && length == 1)) {
            piece = escapedByte(c);
        } else {
            piece = std::string(text.substr(i, length));
        }
        bool marked = column >= place.column && column < place.endColumn;
        if (c == '\t') {
            under += marked ? "^" : "\t";
        } else {
            size_t width = length > 1 ? 1 : piece.size();
            under.append(width, marked ? '^' : ' ');
        }
        shown += piece;
        i += length;
        // A byte that starts no character counts as one, as the columns count it.
        ++column;
    }
    if (place.column >= column) under.append(1, '^');  // the place is the end of the line
    while (!under.empty() && under.back() == ' ') under.pop_back();
    return {shown, under};
}

/// Characters of a source line shown whole; a longer one is shown kAroundPlace characters around
/// the place.
constexpr int kLongestShown = 160;
constexpr int kAroundPlace = 60;

void frame(std::string& out, const Lines& lines, const std::string& file, const Place& place,
           const Paint& paint, std::string_view caretColour, std::string_view label) {
    std::string number = std::to_string(place.line);
    std::string pad(number.size(), ' ');
    out += pad + paint(kBlue, "-->") + " " + at(file, place) + "\n";
    if (place.line < 1 || place.line > lines.count()) return;
    // A long line is shown around the place only.
    std::string_view text = lines.line(place.line);
    Place shownPlace = place;
    std::string before, after;
    if (characters(text) > kLongestShown) {
        int first = std::max(1, place.column - kAroundPlace);
        int last = std::max(first + kLongestShown / 2,
                            std::min(place.endColumn, place.column + kAroundPlace) + kAroundPlace);
        size_t from = byteOfColumn(text, first);
        size_t to = byteOfColumn(text, last);
        if (first > 1) before = "...";
        if (to < text.size()) after = "...";
        text = text.substr(from, to - from);
        shownPlace.column = place.column - first + 1;
        shownPlace.endColumn = std::min(place.endColumn, last) - first + 1;
    }
    auto [shown, under] = showLine(text, shownPlace);
    shown = before + shown + after;
    if (!under.empty()) under = std::string(before.size(), ' ') + under;
    out += pad + " " + paint(kBlue, "|") + "\n";
    out += paint(kBlue, number + " |") + " " + shown + "\n";
    out += pad + " " + paint(kBlue, "|") + " " + paint(caretColour, under);
    if (!label.empty()) out += " " + paint(caretColour, label);
    out += "\n";
}

}  // namespace

std::string formatHuman(const Report& report, std::string_view source, bool colour) {
    Paint paint{colour};
    Lines lines(source);
    std::string out;
    for (const Diagnostic& d : report.diagnostics) {
        if (d.severity == Severity::Error) {
            out += paint(kBold, visible(d.message)) + "\n";
            if (d.located) {
                frame(out, lines, d.file, d.place, paint, kRed, {});
                for (const Related& r : d.related) {
                    out += paint(kBold, "note:") + " " + visible(r.message) + "\n";
                    frame(out, lines, r.file, r.place, paint, kBlue, {});
                }
            }
            if (!d.consequence.empty()) out += "(" + d.consequence + ")\n";
            for (const std::string& h : d.hints) out += paint(kBold, "hint:") + " " + visible(h) + '\n';
            continue;
        }
        // A warning that --deny turned into a failure reads as one.
        out += d.denied ? paint(kRed, "error:") + " " : paint(kYellow, "warning:") + " ";
        if (d.located) out += at(d.file, d.place) + ": ";
        out += visible(d.message) + " [" + d.code + "]";
        out += '\n';
        for (const std::string& h : d.hints) out += paint(kBold, "hint:") + " " + visible(h) + '\n';
    }
    return out;
}

std::string formatExplain(const Report& report) {
    std::string out;
    for (const ExplainRow& r : report.rows) {
        out += at(r.file, r.place) + ": " + visible(r.action) + " " + r.context;
        out += stepsText(r.steps);
        out += '\n';
    }
    return out;
}

}  // namespace check

namespace check {

namespace {

struct Group {
    std::string_view key;
    std::string_view heading;
};
constexpr std::array<Group, 7> kGroups{{
    {"url", "In URLs"},
    {"script", "In script"},
    {"style", "In style"},
    {"attribute-name", "As attribute names"},
    {"attribute-value", "In other attribute values"},
    {"text", "In element content and text"},
    {"comment", "In comments (printed as nothing)"},
}};

}  // namespace

std::string formatExplainGrouped(const Report& report) {
    std::string out;
    for (const Group& g : kGroups) {
        size_t count = 0;
        std::string rows;
        for (const ExplainRow& r : report.rows) {
            if (r.group != g.key) continue;
            ++count;
            rows += "  " + at(r.file, r.place) + ": " + visible(r.action);
            if (!r.where.empty()) rows += " in " + r.where;
            rows += ": " + r.context;
            rows += stepsText(r.steps);
            if (r.callSite) rows += " (called at " + at(r.callSite->file, r.callSite->place) + ")";
            rows += '\n';
        }
        if (count == 0) continue;
        out += std::string(g.heading) + ": " + std::to_string(count) + "\n" + rows;
    }
    return out;
}

}  // namespace check
