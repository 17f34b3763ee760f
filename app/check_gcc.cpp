// The compiler-style format: one line per diagnostic, for editors' quickfix lists and problem
// matchers, with notes for related places, hints and explained actions.

#include <string>

#include "app/check.h"
#include "app/check_places.h"

namespace check {

namespace {

std::string at(const std::string& file, const Place& p) {
    return file + ':' + std::to_string(p.line) + ':' + std::to_string(p.column) + ": ";
}

}  // namespace

std::string formatGcc(const Report& report) {
    std::string out;
    for (const Diagnostic& d : report.diagnostics) {
        out += at(d.file, d.place) + (d.severity == Severity::Error || d.denied ? "error: " : "warning: ") +
               visible(d.message) + " [" + d.code + "]\n";
        for (const Related& r : d.related) out += at(r.file, r.place) + "note: " + visible(r.message) + "\n";
        if (!d.consequence.empty()) out += at(d.file, d.place) + "note: " + d.consequence + "\n";
        for (const std::string& h : d.hints) out += at(d.file, d.place) + "note: hint: " + visible(h) + "\n";
    }
    for (const ExplainRow& r : report.rows) {
        out += at(r.file, r.place) + "note: " + visible(r.action) + " " + r.context;
        out += stepsText(r.steps);
        out += " [explain]\n";
    }
    return out;
}

}  // namespace check
