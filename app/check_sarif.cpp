// The SARIF format: one log of one run, for code-scanning services. Columns count Unicode code
// points (the run says so), as the other formats do.

#include <string>

#include "app/check.h"
#include "app/check_places.h"

namespace check {

namespace {

/// A path as a relative URI reference: every byte but the unreserved ones and "/" percent-encoded.
std::string uriOf(std::string_view path) {
    // Upper-case digits, one for each half of a byte: a space (0x20) becomes "%20", and a two-byte
    // UTF-8 letter such as C3 A9 becomes "%C3%A9".
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (char ch : path) {
        // Where char is signed, bytes from 0x80 up are negative; unsigned, c >> 4 stays within 0
        // to 15 and can index kHex.
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            ((out += '%') += kHex[c >> 4]) += kHex[c & 0xF];
        }
    }
    return out;
}

// One SARIF location object. The end column is exclusive and kept at least one past the start, so
// a place at column 5 with no end of its own (0) gives 6 and still marks one character.
// formatSarif() relies on the last character being the object's own closing brace.
std::string location(const std::string& file, const Place& p) {
    return "{\"physicalLocation\":{\"artifactLocation\":{\"uri\":" + jsonString(uriOf(file)) +
           "},\"region\":{\"startLine\":" + std::to_string(p.line) +
           ",\"startColumn\":" + std::to_string(p.column) +
           ",\"endColumn\":" + std::to_string(std::max(p.endColumn, p.column + 1)) + "}}}";
}

}  // namespace

std::string formatSarif(std::span<const Checked> files, std::string_view version) {
    std::string out =
        "{\"$schema\":\"https://json.schemastore.org/sarif-2.1.0.json\",\"version\":\"2.1.0\",\"runs\":[{"
        "\"tool\":{\"driver\":{\"name\":\"todo-layout-check\",\"version\":" +
        jsonString(version) + ",\"rules\":[";
    // The whole table is listed, found or not, in kCodes order, so that a position in kCodes is
    // also the ruleIndex of a result.
    for (size_t i = 0; i < kCodes.size(); ++i) {
        if (i) out += ',';
        out += "{\"id\":" + jsonString(kCodes[i].code) +
               ",\"shortDescription\":{\"text\":" + jsonString(kCodes[i].summary) +
               "},\"defaultConfiguration\":{\"level\":" +
               (kCodes[i].severity == Severity::Error ? "\"error\"" : "\"warning\"") + "}}";
    }
    out += "]}},\"columnKind\":\"unicodeCodePoints\",\"results\":[";
    // Declared outside both loops because the results of all files share one array: a comma is due
    // before every result but the very first.
    bool first = true;
    for (const Checked& f : files) {
        for (const Diagnostic& d : f.report.diagnostics) {
            out += first ? "\n" : ",\n";
            first = false;
            // The search stops at the last entry at the latest, so the index stays inside the
            // rules array even for a code the table lacks.
            size_t rule = 0;
            while (rule + 1 < kCodes.size() && kCodes[rule].code != d.code) ++rule;
            std::string text = d.message;
            if (!d.consequence.empty()) text += "\n(" + d.consequence + ")";
            for (const std::string& h : d.hints) text += "\nhint: " + h;
            // A denied warning is reported as an error here, while its rule above keeps the
            // default level "warning".
            out += "{\"ruleId\":" + jsonString(d.code) + ",\"ruleIndex\":" + std::to_string(rule) +
                   ",\"level\":" + (d.severity == Severity::Error || d.denied ? "\"error\"" : "\"warning\"") +
                   ",\"message\":{\"text\":" + jsonString(text) + "},\"locations\":[" +
                   location(d.file, d.place) + "]";
            if (!d.related.empty()) {
                out += ",\"relatedLocations\":[";
                for (size_t i = 0; i < d.related.size(); ++i) {
                    std::string loc = location(d.related[i].file, d.related[i].place);
                    // Takes off the closing brace so that the id and message join the same object;
                    // the "}}" below closes the message and then the location.
                    loc.pop_back();
                    if (i) out += ',';
                    out += loc + ",\"id\":" + std::to_string(i) +
                           ",\"message\":{\"text\":" + jsonString(d.related[i].message) + "}}";
                }
                out += "]";
            }
            out += "}";
        }
    }
    // Closes, in order, the results, the run, the list of runs and the log.
    out += "]}]}\n";
    return out;
}

}  // namespace check
