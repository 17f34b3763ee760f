// The JSON format: every file's diagnostics and explain rows in one document. Its schema is
// docs/layout-check-report.schema.json; a change here is a change there.

#include <string>

#include "app/check.h"
#include "app/check_places.h"

namespace check {

namespace {

// Writes bare members with no braces or outer commas, so the caller must already have opened an
// object and must put the commas around them. Both diagnostic() and row() place it between "file"
// and the next key.
void place(std::string& out, const Place& p) {
    out += "\"line\":" + std::to_string(p.line) + ",\"column\":" + std::to_string(p.column) +
           ",\"endColumn\":" + std::to_string(p.endColumn);
}

void related(std::string& out, const Related& r) {
    out += "{\"file\":" + jsonString(r.file) + ',';
    place(out, r.place);
    out += ",\"message\":" + jsonString(r.message) + '}';
}

void strings(std::string& out, const std::vector<std::string>& list) {
    out += '[';
    // The comma goes before each element but the first, so an empty list comes out as [] with no
    // special case.
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += jsonString(list[i]);
    }
    out += ']';
}

void diagnostic(std::string& out, const Diagnostic& d) {
    out += "{\"severity\":";
    // A denied warning keeps the severity "warning" here and is marked only by "denied":true,
    // whereas formatGcc() prints it as an error.
    out += d.severity == Severity::Error ? "\"error\"" : "\"warning\"";
    out += ",\"code\":" + jsonString(d.code) + ",\"file\":" + jsonString(d.file) + ',';
    place(out, d.place);
    out += ",\"message\":" + jsonString(d.message) + ",\"consequence\":" + jsonString(d.consequence) +
           ",\"hints\":";
    strings(out, d.hints);
    out += ",\"related\":[";
    for (size_t i = 0; i < d.related.size(); ++i) {
        if (i) out += ',';
        related(out, d.related[i]);
    }
    out += "],\"denied\":";
    out += d.denied ? "true" : "false";
    out += '}';
}

void row(std::string& out, const ExplainRow& r) {
    out += "{\"file\":" + jsonString(r.file) + ',';
    place(out, r.place);
    out += ",\"action\":" + jsonString(r.action) + ",\"context\":" + jsonString(r.context) +
           ",\"where\":" + jsonString(r.where) + ",\"group\":" + jsonString(r.group) + ",\"steps\":";
    strings(out, r.steps);
    out += ",\"callSite\":";
    // The key is written either way, as an object or as null, so a reader finds the same keys in
    // each row.
    if (r.callSite) {
        related(out, *r.callSite);
    } else {
        out += "null";
    }
    out += '}';
}

}  // namespace

std::string formatJson(std::span<const Checked> files) {
    std::string out = "{\"version\":1,\"files\":[";
    for (size_t f = 0; f < files.size(); ++f) {
        const Report& r = files[f].report;
        if (f) out += ',';
        out += "\n{\"file\":" + jsonString(files[f].file) + ",\"parses\":" + (r.parses ? "true" : "false") +
               ",\"analyses\":" + (r.analyses ? "true" : "false") +
               ",\"rendersWhole\":" + (r.rendersWhole ? "true" : "false") + ",\"diagnostics\":[";
        for (size_t i = 0; i < r.diagnostics.size(); ++i) {
            // Each diagnostic starts on a new line of its own. It also stays on that line, since
            // jsonString() turns a line feed inside a text into the two characters \n. The explain
            // rows below follow the same pattern.
            out += i ? ",\n" : "\n";
            diagnostic(out, r.diagnostics[i]);
        }
        out += "],\"explain\":[";
        for (size_t i = 0; i < r.rows.size(); ++i) {
            out += i ? ",\n" : "\n";
            row(out, r.rows[i]);
        }
        out += "]}";
    }
    out += "]}\n";
    return out;
}

}  // namespace check
