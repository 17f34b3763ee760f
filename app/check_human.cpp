// The human format: what standard error shows.

#include <string>

#include "app/check.h"

namespace check {

namespace {

std::string at(const std::string& file, const Place& p) {
    return file + ':' + std::to_string(p.line) + ':' + std::to_string(p.column);
}

}  // namespace

std::string formatHuman(const Report& report, std::string_view source, bool colour) {
    (void)source;
    (void)colour;
    std::string out;
    for (const Diagnostic& d : report.diagnostics) {
        if (d.severity == Severity::Error) {
            out += d.message;
            out += '\n';
            if (!d.consequence.empty()) out += "(" + d.consequence + ")\n";
            for (const std::string& h : d.hints) out += "hint: " + h + '\n';
            continue;
        }
        out += "warning: ";
        if (d.located) out += at(d.file, d.place) + ": ";
        out += d.message;
        out += '\n';
    }
    return out;
}

std::string formatExplain(const Report& report) {
    std::string out;
    for (const ExplainRow& r : report.rows) {
        out += at(r.file, r.place) + ": " + r.action + " " + r.context;
        out += r.steps.empty() ? "; no escaping step" : "; steps:";
        for (size_t i = 0; i < r.steps.size(); ++i) (out += i ? ", " : " ") += r.steps[i];
        out += '\n';
    }
    return out;
}

}  // namespace check
