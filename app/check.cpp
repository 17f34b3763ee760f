// The check of a layout: the verdict as the server would reach it, then the warnings.
//
// For the warnings and the explanation it analyses a second copy of the layout with a report,
// marks each printing action of that copy so the render tells which action printed what, and
// renders it into an output that keeps nothing.

#include "app/check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <string>
#include <tuple>
#include <utility>

#include "app/check_places.h"
#include "app/page.h"
#include "server/read_file.h"
#include "server/sniff.h"
#include "template/escape/analysis.h"
#include "template/escape/render.h"
#include "template/eval.h"
#include "template/function.h"
#include "template/literal.h"
#include "template/own_stack.h"
#include "template/parse.h"
#include "template/quote.h"
#include "template/set.h"

namespace check {

const CodeInfo* findCode(std::string_view code) {
    for (const CodeInfo& c : kCodes) {
        if (c.code == code) return &c;
    }
    return nullptr;
}

int Report::exitStatus(bool strict) const {
    if (!rendersWhole) return 1;
    for (const Diagnostic& d : diagnostics) {
        if (d.severity == Severity::Error || d.denied || strict) return 1;
    }
    return 0;
}

namespace {

// ---- Output: the first bytes of the page, and the step budget ----

/// Keeps the first bytes of the page (what the server's content sniffing reads), hands the page
/// to the caller's output when there is one, and stops the render once it has taken more than
/// its budget of evaluation steps.
class PageOutput : public tmpl::Output {
  public:
    PageOutput(tmpl::Output* page, uint64_t stepBudget) : page_(page), budget_(stepBudget) {}

    static constexpr size_t kSniffBytes = 512;

    tmpl::Status write(std::string_view bytes) override {
        if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
        if (blank_) blank_ = bytes.find_first_not_of(" \t\r\n\f") == std::string_view::npos;
        if (page_ != nullptr) return page_->write(bytes);
        return {};
    }

    tmpl::Status checkpoint() override {
        ++checkpoints_;
        if (checkpoints_ * uint64_t{tmpl::kCheckpointSteps} <= budget_) return {};
        exceeded_ = true;
        return tmpl::Status::error("the step budget is spent");
    }

    std::string_view head() const { return head_; }
    bool exceeded() const { return exceeded_; }
    /// Nothing but ASCII white space was written.
    bool blank() const { return blank_; }

  private:
    tmpl::Output* page_;
    bool blank_ = true;
    bool exceeded_ = false;
    uint64_t budget_;
    uint64_t checkpoints_ = 0;
    std::string head_;
};

// ---- Hints under a failure ----

/// Parse failures: the actions still open when the file ended.
void parseHints(std::string_view name, std::string_view message, const tmpl::ParseDetails& details,
                std::vector<std::string>& hints) {
    if (!message.ends_with(": unexpected EOF")) return;
    for (auto it = details.open.rbegin(); it != details.open.rend(); ++it) {
        std::string h = "the {{" + std::string(it->keyword);
        if (!it->name.empty()) h += ' ' + tmpl::quoted(it->name);
        h += "}} at " + std::string(name) + ':' + std::to_string(it->line) + " has no {{end}}";
        if (it != details.open.rbegin()) h += " either";
        hints.push_back(std::move(h));
    }
}

bool isSpaceChar(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// A failure that shows a byte as U+FFFD: the byte that is not UTF-8, by its value and column.
void notUtf8Hint(std::string_view message, size_t pos, std::string_view source, Diagnostic& d) {
    if (message.find("U+FFFD") == std::string_view::npos) return;
    size_t lineStart = source.rfind('\n', pos == 0 ? 0 : pos - 1);
    lineStart = lineStart == std::string_view::npos || pos == 0 ? 0 : lineStart + 1;
    size_t lineEnd = source.find('\n', pos);
    std::string_view line =
        source.substr(lineStart, (lineEnd == std::string_view::npos ? source.size() : lineEnd) - lineStart);
    int column = 1;
    for (size_t i = 0; i < line.size(); i += charLength(line, i), ++column) {
        auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x80 || charLength(line, i) > 1 || lineStart + i < pos) continue;
        constexpr std::string_view kHex = "0123456789ABCDEF";
        std::string value = "0x";
        value += kHex[c >> 4];
        value += kHex[c & 0xF];
        d.hints.push_back(
            "the byte " + value + " at column " + std::to_string(column) +
            " is not UTF-8 (the message shows it as U+FFFD): save the layout as UTF-8, or write the "
            "character another way");
        d.place.column = column;
        d.place.endColumn = column + 1;
        return;
    }
}

/// The edit distance of a and b, ignoring ASCII case, with a swap of two neighbours as one edit.
size_t distance(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string fieldList(const tmpl::RecordType& type) {
    std::string out;
    for (size_t i = 0; i < type.fields.size(); ++i) {
        if (i > 0) out += i + 1 == type.fields.size() ? " and " : ", ";
        out += type.fields[i].name;
    }
    return out;
}

/// A value of kind `k` in the layout's words, with its article.
std::string_view kindInWords(tmpl::Kind k) {
    switch (k) {
        case tmpl::Kind::Absent:
            return "nothing (a missing value)";
        case tmpl::Kind::Bool:
            return "a boolean";
        case tmpl::Kind::Int:
            return "an integer";
        case tmpl::Kind::Byte:
            return "a byte";
        case tmpl::Kind::Float:
            return "a floating-point number";
        case tmpl::Kind::Complex:
            return "a complex number";
        case tmpl::Kind::Text:
            return "a text";
        case tmpl::Kind::Record:
            return "a record";
        case tmpl::Kind::List:
            return "a list";
    }
    return "a value";
}

/// Evaluation failures, by their kind: the nearest field name for a field the record does not
/// have, the way to reach the fields of a list, and the two kinds a comparison could not compare.
void evalHints(const tmpl::Status& failure, std::vector<std::string>& hints) {
    static const tmpl::RecordType* const kTypes[] = {&app::kTodoPageDataType, &app::kTodoType};
    const std::string_view detail = failure.detail();
    switch (static_cast<tmpl::EvalProblem>(failure.code())) {
        case tmpl::EvalProblem::NoField: {
            const size_t cut = detail.find('\n');
            const std::string_view type = detail.substr(0, cut);
            const std::string_view field = cut == std::string_view::npos ? "" : detail.substr(cut + 1);
            constexpr size_t kLongestGuess = 64;  // a longer name is no slip of the hand; compare none
            for (const tmpl::RecordType* t : kTypes) {
                if (t->name != type) continue;
                std::string_view best;
                size_t bestDistance = SIZE_MAX;
                for (const tmpl::FieldType& f : t->fields) {
                    if (field.size() > kLongestGuess) break;
                    size_t d = distance(field, f.name);
                    if (d < bestDistance) {
                        best = f.name;
                        bestDistance = d;
                    }
                }
                std::string h;
                if (!best.empty() && bestDistance <= std::max<size_t>(1, best.size() / 3))
                    h += "did you mean " + std::string(best) + "? ";
                h +=
                    std::string(t->name) + " has the fields " + fieldList(*t) + " (names are case-sensitive)";
                hints.push_back(std::move(h));
            }
            return;
        }
        case tmpl::EvalProblem::FieldOfNonRecord:
            if (detail.starts_with("[]")) {
                hints.emplace_back(
                    "a list has no fields: walk it with {{range .Todos}} ... {{end}}, where dot is each "
                    "item, or pick one with (index .Todos 0)");
            }
            return;
        case tmpl::EvalProblem::IncompatibleTypes:
            if (detail.size() == 2) {
                hints.push_back(
                    "the comparison was given " +
                    std::string(kindInWords(static_cast<tmpl::Kind>(detail[0]))) + " and " +
                    std::string(kindInWords(static_cast<tmpl::Kind>(detail[1]))) +
                    ": eq, ne, lt, le, gt and ge compare values of one kind (a text with a text, "
                    "an integer with an integer or a byte, a floating-point number with another)");
            }
            return;
        case tmpl::EvalProblem::Other:
            return;
    }
}

/// Evaluation failures that name the page record's types: what they are in the layout's words.
void typeNameHint(std::string_view description, std::vector<std::string>& hints) {
    struct Name {
        std::string_view type, meaning;
    };
    // The longest first: "[]main.Todo" holds "main.Todo".
    constexpr std::array<Name, 3> kNames{{
        {"[]main.Todo", "[]main.Todo is the list .Todos"},
        {"main.TodoPageData",
         "main.TodoPageData is the page record: dot at the top of the layout, with .PageTitle and .Todos"},
        {"main.Todo", "main.Todo is an item of .Todos (dot inside {{range .Todos}}), with .Title and .Done"},
    }};
    std::string said;
    std::string rest(description);
    for (const Name& n : kNames) {
        size_t at = rest.find(n.type);
        if (at == std::string::npos) continue;
        if (!said.empty()) said += "; ";
        said += n.meaning;
        rest.replace(at, n.type.size(), std::string(n.type.size(), ' '));
    }
    if (!said.empty()) hints.push_back(std::move(said));
}

/// Analysis failures: the two contexts of a branch mismatch, in words.
void analysisHints(const escape::Report& report, std::vector<std::string>& hints) {
    if (!report.branches) return;
    hints.push_back("one end is " + escape::describe(report.branches->first) + ", the other " +
                    escape::describe(report.branches->second));
    hints.emplace_back(
        "the branches of an if, range or with, and the end and start of a loop body, must end in "
        "the same place: close a tag, attribute or string in each of them, or in none");
}

// ---- The second, reported copy: marked actions ----

/// What each marked action printed that an escaping filter had refused, and the first printf
/// error marker ("%!s(MISSING)") it printed before escaping.
struct Refusals {
    std::vector<uint64_t> count;       ///< by action index
    std::vector<std::string> markers;  ///< by action index; empty for none
};
thread_local Refusals* tRefusals = nullptr;

/// The mark appended to every printing action of the reported copy: mark K VALUE returns VALUE,
/// after noting whether it holds a filter's replacement.
tmpl::Status markCall(tmpl::CallContext&, std::span<const tmpl::Value> args, tmpl::Value& result) {
    result = args.empty() ? tmpl::Value() : args.back();
    if (args.size() == 2 && tRefusals && args[0].kind() == tmpl::Kind::Int &&
        result.kind() == tmpl::Kind::Text && result.asText().find("ZunsafeZ") != std::string_view::npos) {
        auto k = static_cast<size_t>(args[0].asInt());
        if (k < tRefusals->count.size()) ++tRefusals->count[k];
    }
    return {};
}

constexpr tmpl::Function kMark{"checker.mark", 1, true, tmpl::Param::Any, tmpl::Lazy::No, markCall};

/// The mark put before the escaping steps of an action that calls printf: raw K VALUE returns
/// VALUE, after noting the first printf error marker it holds.
tmpl::Status rawCall(tmpl::CallContext&, std::span<const tmpl::Value> args, tmpl::Value& result) {
    result = args.empty() ? tmpl::Value() : args.back();
    if (args.size() != 2 || !tRefusals || args[0].kind() != tmpl::Kind::Int ||
        result.kind() != tmpl::Kind::Text)
        return {};
    std::string_view text = result.asText();
    size_t at = text.find("%!");
    auto k = static_cast<size_t>(args[0].asInt());
    if (at == std::string_view::npos || k >= tRefusals->markers.size() || !tRefusals->markers[k].empty())
        return {};
    std::string_view marker = text.substr(at);
    size_t close = marker.find(')');
    marker =
        marker.substr(0, close == std::string_view::npos ? std::min<size_t>(marker.size(), 3) : close + 1);
    tRefusals->markers[k] = std::string(marker.substr(0, 60));
    return {};
}

constexpr tmpl::Function kRaw{"checker.raw", 1, true, tmpl::Param::Any, tmpl::Lazy::No, rawCall};

tmpl::Command markCommand(tmpl::Set& set, const tmpl::Pipeline& p, const tmpl::Function& mark, size_t k) {
    tmpl::Command c;
    c.pos = p.pos;
    c.line = p.line;
    tmpl::Operand f;
    f.kind = tmpl::OperandKind::Function;
    f.pos = p.pos;
    f.line = p.line;
    f.text = mark.name;
    f.function = &mark;
    tmpl::Operand n;
    n.kind = tmpl::OperandKind::Number;
    n.pos = p.pos;
    n.line = p.line;
    n.text = set.keep(std::to_string(k));
    n.number.isInt = true;
    n.number.i = static_cast<int64_t>(k);
    c.operands.push_back(std::move(f));
    c.operands.push_back(std::move(n));
    return c;
}

/// Appends the refusal mark to every printing action, and puts the printf mark before the
/// escaping steps of each that calls printf.
void markActions(tmpl::Set& set, const escape::Report& report) {
    for (size_t k = 0; k < report.actions.size(); ++k) {
        tmpl::Pipeline& p = *report.actions[k].node->pipeline;
        if (report.actions[k].text.find("printf") != std::string::npos) {
            // The layout's own commands come first; the escaping steps are the set's own functions.
            size_t own = 1;
            while (own < p.commands.size()) {
                const tmpl::Command& c = p.commands[own];
                if (!c.operands.empty() && c.operands[0].kind == tmpl::OperandKind::Function &&
                    set.findFunction(c.operands[0].text) != nullptr)
                    break;
                ++own;
            }
            p.commands.insert(p.commands.begin() + static_cast<std::ptrdiff_t>(own),
                              markCommand(set, p, kRaw, k));
        }
        p.commands.push_back(markCommand(set, p, kMark, k));
    }
}

/// What a printf error marker means, for the bad-verb warning.
std::string markerMeaning(std::string_view marker) {
    if (marker.ends_with("(MISSING)")) return "a verb has no argument left to print";
    if (marker.starts_with("%!(EXTRA")) return "there are more arguments than verbs";
    if (marker == "%!(NOVERB)") return "the form ends with a % that has no verb";
    if (marker.ends_with("(BADWIDTH)")) return "the width given by * is not a number";
    if (marker.ends_with("(BADPREC)")) return "the precision given by * is not a number";
    if (marker.ends_with("(BADINDEX)")) return "an argument index [n] is out of range";
    return "the verb does not suit the type of its argument";
}

// ---- Warnings ----

/// Why a page whose first bytes are `head` would not be labelled as HTML, or nothing.
std::optional<std::string> sniffWarning(std::string_view head) {
    if (head.empty()) return std::nullopt;
    std::string_view type = server::detectContentType(head);
    if (type.starts_with("text/html")) return std::nullopt;
    std::string why;
    size_t i = 0;
    while (i < head.size() &&
           (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r' || head[i] == '\f'))
        ++i;
    std::string_view rest = head.substr(i);
    if (head.starts_with("\xEF\xBB\xBF") || head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE")) {
        why = "it begins with a byte-order mark; save the layout without one";
    } else if (!rest.starts_with('<')) {
        why = "it begins with text, not a tag; start the layout with <!DOCTYPE html>";
    } else {
        why =
            "its first tag is not one that marks a page as HTML; start the layout with <!DOCTYPE html> "
            "(or <html>, <head>, <body>, <p>, <div>, <!-- ... -->, followed by a space or \">\")";
    }
    std::string_view shown = head.substr(0, std::min<size_t>(head.size(), i + 16));
    return "the page would be served as " + std::string(type) + ", not as HTML, so browsers would show " +
           "its source: " + why + " (it begins " + tmpl::quoted(shown) +
           (shown.size() < head.size() ? "..." : "") + ")";
}

bool isSchemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

/// The scheme of a literal URL as a browser reads it (ASCII case, leading spaces and control
/// characters, tabs and line breaks inside, and numeric character references do not hide it),
/// lower-cased; empty for a URL without one.
std::string schemeOf(std::string_view url) {
    std::string s;
    for (size_t i = 0; i < url.size(); ++i) {
        char c = url[i];
        if (c == '&' && i + 2 < url.size() && url[i + 1] == '#') {
            // &#58; or &#x3a;: decode one character reference.
            size_t j = i + 2;
            int base = 10;
            if (j < url.size() && (url[j] == 'x' || url[j] == 'X')) {
                base = 16;
                ++j;
            }
            unsigned v = 0;
            auto [end, ec] = std::from_chars(url.data() + j, url.data() + url.size(), v, base);
            if (ec == std::errc() && end != url.data() + j && v < 0x80) {
                c = static_cast<char>(v);
                i = static_cast<size_t>(end - url.data());
                if (i < url.size() && url[i] != ';') --i;
            }
        } else if (c == '&' && url.substr(i).starts_with("&colon;")) {
            c = ':';
            i += 6;
        }
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (s.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        if (c == ':') return s;
        if (!isSchemeChar(c)) return {};
        s += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return {};
}

/// The template a copy made by the escaping analysis was copied from ("row" for
/// "row$in$0710000"); empty for a template of the layout's own.
std::string_view copiedFrom(std::string_view name) {
    constexpr size_t kCode = 7;
    if (name.size() < kCode + 4) return {};
    size_t dollar = name.size() - kCode - 1;
    if (name[dollar] != '$') return {};
    for (char c : name.substr(dollar + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
    }
    size_t k = dollar;
    while (k > 0 && name[k - 1] == '#') --k;
    if (k < 3 || name.substr(k - 3, 3) != "$in") return {};
    return name.substr(0, k - 3);
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

/// The collecting of one check: the layout, its places and the diagnostics found so far.
class Checker {
  public:
    Checker(std::string_view file, std::string_view source, const Options& options)
        : file_(file), name_(baseName(file)), source_(source), options_(options), lines_(source) {}

    /// The check. With `failuresOnly`, the warnings that take a second render are not looked for
    /// (the search for more failures needs only the failure).
    Report run(bool failuresOnly = false);

  private:
    Diagnostic& add(Severity severity, std::string code, Place place, std::string message) {
        Diagnostic& d = report_.diagnostics.emplace_back();
        d.severity = severity;
        d.code = std::move(code);
        d.file = std::string(file_);
        d.place = place;
        d.message = std::move(message);
        return d;
    }
    Diagnostic& warn(std::string code, Place place, std::string message) {
        return add(Severity::Warning, std::move(code), place, std::move(message));
    }
    Diagnostic& warnPage(std::string code, std::string message) {
        Diagnostic& d = warn(std::move(code), Place{1, 1, 2}, std::move(message));
        d.located = false;
        return d;
    }

    /// The places of the actions {{template "NAME" ...}} in the layout.
    std::vector<Place> callSites(std::string_view name) const;

    /// At an unexpected end of the file: each action left open as a related place, and the
    /// {{end}} that closed another action inside it instead.
    void openActions(Diagnostic& d) const;

    /// Parse failures: the nearest function, keyword or variable, and the trim marker's space.
    void parseProblemHints(const tmpl::ParseDetails& details, Diagnostic& d) const;
    /// Analysis failures: the nearest template name; where the page ends when it ends inside a
    /// tag, a string or an element.
    void analysisFailureHints(const tmpl::Set& set, const tmpl::Status& failure, Diagnostic& d) const;

    /// Branches that end in different places: the ends of the if, with or range on `line`, as
    /// related places.
    void branchEnds(uint32_t line, Diagnostic& d) const;

    /// The templates the layout defines ({{define}} and {{block}}), by a scan of its source.
    std::vector<std::string> definedNames() const;
    /// Points an analysis failure at a define that ends elsewhere than it starts (a quote or tag
    /// left open inside it): where the string or tag was opened, with its call sites.
    void placeOpenDefine(const tmpl::Set& set, Diagnostic& d) const;

    /// Drops the warnings that a comment {{/* todo-layout-check: allow CODE */}} accepts: on the
    /// line after the comment (and after it on its own line); a warning about the whole page, anywhere.
    void acceptByComments();

    void schemeWarnings(const escape::Report& report);
    void refusalWarnings(tmpl::Set& copy, const escape::Report& report);
    void explainRows(const escape::Report& report);

    std::string_view file_;
    std::string_view name_;
    std::string_view source_;
    const Options& options_;
    Lines lines_;
    Report report_;
};

/// The actions of `source` that begin with `keyword` followed by a quoted name: each one's
/// offset and name.
std::vector<std::pair<size_t, std::string>> namedActions(std::string_view source, std::string_view keyword) {
    std::vector<std::pair<size_t, std::string>> out;
    for (size_t at = source.find("{{"); at != std::string_view::npos; at = source.find("{{", at + 2)) {
        std::string_view rest = source.substr(at + 2);
        size_t i = rest.starts_with("- ") ? 2 : 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r'))
            ++i;
        rest.remove_prefix(i);
        if (!rest.starts_with(keyword)) continue;
        rest.remove_prefix(keyword.size());
        size_t j = rest.find_first_not_of(" \t\r\n");
        if (j == 0 || j == std::string_view::npos || (rest[j] != '"' && rest[j] != '`')) continue;
        size_t close = rest.find(rest[j], j + 1);
        if (close == std::string_view::npos) continue;
        std::string name;
        if (!tmpl::unquoteString(rest.substr(j, close + 1 - j), name)) continue;
        out.emplace_back(at, std::move(name));
    }
    return out;
}

std::vector<Place> Checker::callSites(std::string_view name) const {
    std::vector<Place> out;
    for (const auto& [at, called] : namedActions(source_, "template")) {
        if (called == name) out.push_back(lines_.action(at));
    }
    return out;
}

std::vector<std::string> Checker::definedNames() const {
    std::vector<std::string> out;
    for (std::string_view keyword : {"define", "block"}) {
        for (auto& [at, name] : namedActions(source_, keyword)) out.push_back(std::move(name));
    }
    return out;
}

/// An action of the layout that opens or closes a body, found by a scan of the source.
struct BlockAction {
    size_t pos;                ///< offset of its "{{"
    std::string_view keyword;  ///< "if", "range", "with", "block", "define", "else" or "end"
};

std::vector<BlockAction> blockActions(std::string_view source) {
    std::vector<BlockAction> out;
    for (size_t at = source.find("{{"); at != std::string_view::npos; at = source.find("{{", at + 2)) {
        size_t k = at + 2;
        if (k < source.size() && source[k] == '-') ++k;
        while (k < source.size() && isSpaceChar(source[k])) ++k;
        if (source.substr(k).starts_with("/*")) {
            size_t close = source.find("*/", k + 2);
            if (close == std::string_view::npos) break;
            at = close;
            continue;
        }
        for (std::string_view word : {"if", "range", "with", "block", "define", "else", "end"}) {
            std::string_view rest = source.substr(k);
            if (!rest.starts_with(word)) continue;
            char after = rest.size() > word.size() ? rest[word.size()] : ' ';
            if (!isSpaceChar(after) && after != '}' && after != '-') continue;
            out.push_back({at, word});
            break;
        }
    }
    return out;
}

void Checker::openActions(Diagnostic& d) const {
    struct Open {
        BlockAction action;
        std::optional<std::pair<size_t, BlockAction>> lastClosedInside;  ///< an {{end}} and what it closed
    };
    std::vector<Open> stack;
    for (const BlockAction& a : blockActions(source_)) {
        if (a.keyword == "else") continue;
        if (a.keyword != "end") {
            stack.push_back({a, std::nullopt});
            continue;
        }
        if (stack.empty()) return;  // not the parser's view: say nothing more
        BlockAction closed = stack.back().action;
        stack.pop_back();
        if (!stack.empty()) stack.back().lastClosedInside = std::pair(a.pos, closed);
    }
    auto where = [&](size_t pos) {
        Place p = lines_.span(pos, 1);
        return std::string(file_) + ':' + std::to_string(p.line) + ':' + std::to_string(p.column);
    };
    for (size_t i = stack.size(); i-- > 0;) {  // innermost first
        const Open& open = stack[i];
        const BlockAction& it = open.action;
        d.related.push_back(Related{std::string(file_), lines_.action(it.pos),
                                    "this {{" + std::string(it.keyword) + "}} has no {{end}}"});
        if (!open.lastClosedInside) continue;
        const auto& [end, closed] = *open.lastClosedInside;
        d.related.push_back(Related{
            std::string(file_), lines_.action(end),
            "this {{end}} closes the {{" + std::string(closed.keyword) + "}} at " + where(closed.pos)});
        d.hints.push_back("the {{end}} at " + where(end) + " closes the {{" + std::string(closed.keyword) +
                          "}} at " + where(closed.pos) + ", not the {{" + std::string(it.keyword) + "}} at " +
                          where(it.pos) + ": if it was meant for the {{" + std::string(it.keyword) +
                          "}}, the {{" + std::string(closed.keyword) +
                          "}} is the one that lacks its {{end}}");
    }
}

/// Where a body, scanned from element content, opened the quote or tag it leaves open.
struct OpenScan {
    escape::Context context;
    size_t quote = SIZE_MAX;  ///< offset of the quote that opened the value still open
    size_t tag = SIZE_MAX;    ///< offset of the "<" of the tag still open
};

void scanBody(const tmpl::Body& body, OpenScan& scan) {
    for (const tmpl::Node& n : body) {
        if (n.kind == tmpl::NodeKind::Text) {
            size_t i = 0;
            while (i < n.text.size() && scan.context.state != escape::State::Error &&
                   scan.context.state != escape::State::Dead) {
                escape::Failure failure;
                escape::Advance a = escape::contextAfter(scan.context, n.text.substr(i), failure);
                std::string_view taken = n.text.substr(i, a.n);
                if (scan.context.state == escape::State::Text && a.context.state != escape::State::Text) {
                    size_t lt = taken.rfind('<');
                    scan.tag = n.pos + i + (lt == std::string_view::npos ? 0 : lt);
                }
                if (scan.context.delim != a.context.delim && a.context.delim != escape::Delim::None) {
                    size_t q = taken.find_last_of("\"'");
                    scan.quote = n.pos + i + (q == std::string_view::npos ? 0 : q);
                }
                if (a.n == 0 && a.context == scan.context) break;
                scan.context = a.context;
                i += a.n;
            }
        }
        scanBody(n.body, scan);
        scanBody(n.elseBody, scan);
    }
}

/// The nearest of `candidates` to `word`, when it is near enough to be a slip of the hand.
std::optional<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates) {
    constexpr size_t kLongestGuess = 64;
    if (word.size() > kLongestGuess) return std::nullopt;
    std::optional<std::string> best;
    size_t bestDistance = SIZE_MAX;
    for (const std::string& c : candidates) {
        if (c == word) continue;
        size_t d = distance(word, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    if (!best || bestDistance > std::max<size_t>(1, best->size() / 3)) return std::nullopt;
    return best;
}

/// Words from other template languages for the keywords of this one.
struct KeywordSlip {
    std::string_view written;
    std::string_view hint;
};
constexpr std::array<KeywordSlip, 9> kKeywordSlips{{
    {"elseif", "to go on with another condition, write {{else if COND}} (two words)"},
    {"elsif", "to go on with another condition, write {{else if COND}}"},
    {"elif", "to go on with another condition, write {{else if COND}}"},
    {"endif", "an {{if}} ends with {{end}}"},
    {"endrange", "a {{range}} ends with {{end}}"},
    {"endfor", "a loop is {{range LIST}} ... {{end}}"},
    {"endwith", "a {{with}} ends with {{end}}"},
    {"for", "a loop is {{range LIST}} ... {{end}}, where dot is each item"},
    {"foreach", "a loop is {{range LIST}} ... {{end}}, where dot is each item"},
}};

void Checker::parseProblemHints(const tmpl::ParseDetails& details, Diagnostic& d) const {
    // A trim marker written against its action: "{{-.X}}" reads as the number "-.X".
    size_t start = source_.rfind("{{", std::min<size_t>(details.pos, source_.size()));
    if (start != std::string_view::npos && start + 3 < source_.size() && source_[start + 2] == '-' &&
        !isSpaceChar(source_[start + 3])) {
        size_t close = source_.find("}}", start);
        std::string_view inner =
            source_.substr(start + 3, close == std::string_view::npos ? 0 : close - start - 3);
        d.hints.push_back("a trim marker needs a space after it: {{- " + visible(inner) + "}}");
    }
    if (start != std::string_view::npos) {
        size_t k = start + 2;
        if (k < source_.size() && source_[k] == '-') ++k;
        while (k < source_.size() && isSpaceChar(source_[k])) ++k;
        std::string_view rest = source_.substr(k, 5);
        if (rest.starts_with("end") && rest.size() > 3 && isSpaceChar(rest[3])) {
            size_t word = source_.find_first_not_of(" \t\r\n", k + 3);
            if (word != std::string_view::npos && source_[word] != '}' && source_[word] != '-') {
                d.hints.emplace_back(
                    "{{end}} takes nothing after it: it closes the innermost open if, range, with, block or "
                    "define");
            }
        }
    }
    if (details.problem == tmpl::ParseProblem::UnknownFunction) {
        for (const KeywordSlip& k : kKeywordSlips) {
            if (k.written == details.subject) d.hints.emplace_back(k.hint);
        }
        std::vector<std::string> functions(tmpl::kBuiltinNames.begin(), tmpl::kBuiltinNames.end());
        if (std::optional<std::string> best = nearest(details.subject, functions)) {
            d.hints.push_back("did you mean " + *best +
                              "? (the functions are built in; a layout defines none)");
        }
    } else if (details.problem == tmpl::ParseProblem::UndefinedVariable) {
        std::vector<std::string> names(details.variables.begin(), details.variables.end());
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        std::string h;
        std::vector<std::string> named;  // "$" alone is no slip for "$x"
        std::copy_if(names.begin(), names.end(), std::back_inserter(named),
                     [](const std::string& n) { return n.size() > 1; });
        if (std::optional<std::string> best = nearest(details.subject, named))
            h = "did you mean " + *best + "? ";
        h += "the variables here are ";
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) h += i + 1 == names.size() ? " and " : ", ";
            h += names[i];
        }
        h += " (a variable set with {{$x := ...}} is seen up to the {{end}} of the action it is set in)";
        d.hints.push_back(std::move(h));
    }
}

void Checker::branchEnds(uint32_t line, Diagnostic& d) const {
    std::vector<BlockAction> actions = blockActions(source_);
    for (size_t i = 0; i < actions.size(); ++i) {
        const BlockAction& opener = actions[i];
        if (opener.keyword != "if" && opener.keyword != "range" && opener.keyword != "with") continue;
        if (lines_.span(opener.pos, 1).line != static_cast<int>(line)) continue;
        std::vector<size_t> elses;
        int depth = 0;
        for (size_t j = i + 1; j < actions.size(); ++j) {
            std::string_view word = actions[j].keyword;
            if (word == "else" && depth == 0) {
                elses.push_back(actions[j].pos);
            } else if (word == "end" && depth-- == 0) {
                std::string keyword(opener.keyword);
                d.place = lines_.action(opener.pos);
                if (keyword == "range") {
                    d.related.push_back(
                        Related{std::string(file_), lines_.action(actions[j].pos),
                                "the loop body ends here, and the next pass starts at the {{range}}"});
                    return;
                }
                for (size_t e : elses) {
                    d.related.push_back(
                        Related{std::string(file_), lines_.action(e), "one branch ends here"});
                }
                std::string last = "the last branch ends here";
                if (elses.empty()) {
                    last = "the {{";
                    last += keyword;
                    last +=
                        "}} body ends here; without an {{else}}, the other branch is empty and ends where "
                        "the {{";
                    last += keyword;
                    last += "}} starts";
                }
                d.related.push_back(
                    Related{std::string(file_), lines_.action(actions[j].pos), std::move(last)});
                return;
            } else if (word != "else" && word != "end") {
                ++depth;
            }
        }
        return;
    }
}

void Checker::analysisFailureHints(const tmpl::Set& set, const tmpl::Status& failure, Diagnostic& d) const {
    escape::FailureKind kind = escape::failureKind(failure);
    if (kind == escape::FailureKind::NoSuchTemplate) {
        std::string_view description = failure.description();
        size_t quote = description.find('"');
        std::string name;
        if (quote == std::string_view::npos) return;
        size_t close = description.find('"', quote + 1);
        if (close == std::string_view::npos ||
            !tmpl::unquoteString(description.substr(quote, close + 1 - quote), name))
            return;
        if (std::optional<std::string> best = nearest(name, definedNames())) {
            d.hints.push_back("did you mean " + tmpl::quoted(*best) +
                              "? (template names are case-sensitive)");
        }
        return;
    }
    if (kind == escape::FailureKind::BranchEnd && d.related.empty()) {
        branchEnds(failure.line(), d);
        return;
    }
    if (kind != escape::FailureKind::NonTextEnd || !d.related.empty()) return;
    const tmpl::Template* t = set.find(name_);
    if (t == nullptr || !t->hasBody) return;
    OpenScan scan;
    scanBody(t->body, scan);
    const escape::Context& c = scan.context;
    if (c.state == escape::State::Text || c.state == escape::State::Error || c.state == escape::State::Dead)
        return;
    bool quote =
        c.delim != escape::Delim::None && c.delim != escape::Delim::SpaceOrTagEnd && scan.quote != SIZE_MAX;
    size_t at = quote ? scan.quote : scan.tag;
    if (at == SIZE_MAX) return;
    d.place = lines_.span(at, 1);
    d.hints.push_back("the page ends " + escape::describe(c) + ": the " + (quote ? "quote" : "tag") +
                      " opened at " + std::string(file_) + ':' + std::to_string(d.place.line) + ':' +
                      std::to_string(d.place.column) + " is not closed");
}

void Checker::placeOpenDefine(const tmpl::Set& set, Diagnostic& d) const {
    for (const std::string& name : definedNames()) {
        const tmpl::Template* t = set.find(name);
        if (t == nullptr || !t->hasBody) continue;
        OpenScan scan;
        scanBody(t->body, scan);
        const escape::Context& c = scan.context;
        if (c.state == escape::State::Text || c.state == escape::State::Error ||
            c.state == escape::State::Dead)
            continue;
        bool quote = c.delim != escape::Delim::None && c.delim != escape::Delim::SpaceOrTagEnd &&
                     scan.quote != SIZE_MAX;
        size_t at = quote ? scan.quote : scan.tag;
        std::vector<Place> calls = callSites(name);
        if (at == SIZE_MAX || calls.empty()) continue;
        d.place = lines_.span(at, 1);
        d.hints.push_back("the {{define " + tmpl::quoted(name) + "}} ends " + escape::describe(c) + ": the " +
                          (quote ? "quote" : "tag") + " opened at " + std::string(file_) + ':' +
                          std::to_string(d.place.line) + ':' + std::to_string(d.place.column) +
                          " is not closed before its {{end}}, so every call of it leaves the page there");
        for (Place call : calls) {
            d.related.push_back(
                Related{std::string(file_), call, "{{template " + tmpl::quoted(name) + "}} is called here"});
        }
        return;
    }
}

void Checker::acceptByComments() {
    struct Accepted {
        std::string code;
        Place comment;
    };
    std::vector<Accepted> accepted;
    constexpr std::string_view kMarker = "todo-layout-check:";
    for (size_t at = source_.find("/*"); at != std::string_view::npos; at = source_.find("/*", at + 2)) {
        // Only a comment action: "{{/*" or "{{- /*".
        std::string_view before = source_.substr(0, at);
        if (!before.ends_with("{{") && !before.ends_with("{{- ")) continue;
        size_t close = source_.find("*/", at + 2);
        if (close == std::string_view::npos) break;
        std::string_view body = source_.substr(at + 2, close - at - 2);
        size_t k = body.find_first_not_of(" \t\r\n");
        if (k == std::string_view::npos || body.substr(k, kMarker.size()) != kMarker) continue;
        body.remove_prefix(k + kMarker.size());
        k = body.find_first_not_of(" \t\r\n");
        if (k == std::string_view::npos || body.substr(k, 5) != "allow") continue;
        body.remove_prefix(k + 5);
        Place end = lines_.span(close, 2);
        while (!body.empty()) {
            size_t start = body.find_first_not_of(" \t\r\n,");
            if (start == std::string_view::npos) break;
            size_t stop = body.find_first_of(" \t\r\n,", start);
            accepted.push_back({std::string(body.substr(start, stop - start)), end});
            body.remove_prefix(stop == std::string_view::npos ? body.size() : stop);
        }
    }
    if (accepted.empty()) return;
    std::erase_if(report_.diagnostics, [&](const Diagnostic& d) {
        if (d.severity != Severity::Warning) return false;
        return std::ranges::any_of(accepted, [&](const Accepted& a) {
            return a.code == d.code &&
                   (!d.located || d.place.line == a.comment.line + 1 ||
                    (d.place.line == a.comment.line && d.place.column > a.comment.column));
        });
    });
}

/// Literal URLs in URL attributes whose scheme runs code: javascript:, vbscript: and data:.
void Checker::schemeWarnings(const escape::Report& report) {
    for (const escape::TextReport& t : report.texts) {
        escape::Context c = t.context;
        escape::Failure failure;
        size_t i = 0;
        auto check = [&](size_t from) {
            char delim = c.delim == escape::Delim::DoubleQuote   ? '"'
                         : c.delim == escape::Delim::SingleQuote ? '\''
                                                                 : '\0';
            std::string_view value = t.text.substr(from);
            size_t end = delim ? value.find(delim) : value.find_first_of(" \t\n\r\f>");
            value = value.substr(0, end);
            std::string scheme = schemeOf(value);
            if (scheme != "javascript" && scheme != "vbscript" && scheme != "data") return;
            std::string w =
                "the URL " + tmpl::quoted(value.substr(0, 40)) + (value.size() > 40 ? "..." : "") + " " +
                escape::describe(c) + " has the scheme " + tmpl::quoted(scheme) +
                ", which runs code (a script, or a page of its own) when the browser follows it; the "
                "server lets values have only http, https and mailto";
            if (end == std::string_view::npos) {
                // The URL runs on past the text: the action after it prints into it.
                const size_t after = t.pos + t.text.size();
                // The actions are in the order of their positions: from the first at or after the text's end.
                auto from =
                    std::partition_point(report.actions.begin(), report.actions.end(),
                                         [&](const escape::ActionReport& a) { return a.pos < after; });
                for (auto it = from; it != report.actions.end() && it->pos <= after + 8; ++it) {
                    const escape::ActionReport& a = *it;
                    if (a.context.state != escape::State::Url) continue;
                    w += "; " + a.text +
                         " prints inside it, escaped as a part of a URL, not as script, so the " +
                         "value it prints can run as code";
                    break;
                }
            }
            warn("script-url", lines_.span(t.pos + from, value.size()), std::move(w));
        };
        if (c.state == escape::State::Url && c.urlPart == escape::UrlPart::None) check(0);
        while (i < t.text.size()) {
            escape::Advance a = escape::contextAfter(c, t.text.substr(i), failure);
            if (a.context.state == escape::State::Error || (a.n == 0 && a.context == c)) break;
            bool entering = a.context.state == escape::State::Url &&
                            a.context.urlPart == escape::UrlPart::None && c.state != escape::State::Url;
            i += a.n;
            c = a.context;
            if (entering) check(i);
        }
    }
}

/// Values that an escaping filter replaced, found by rendering the marked copy.
void Checker::refusalWarnings(tmpl::Set& copy, const escape::Report& report) {
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    Refusals refusals;
    refusals.count.assign(report.actions.size(), 0);
    refusals.markers.assign(report.actions.size(), {});
    markActions(copy, report);
    tRefusals = &refusals;
    PageOutput quiet(nullptr, options_.stepBudget);
    std::pmr::monotonic_buffer_resource arena;
    if (const tmpl::Template* t = copy.find(name_)) {
        (void)tmpl::execute(copy, *t, quiet, app::pageValue(page), &arena);
    }
    tRefusals = nullptr;
    for (size_t k = 0; k < report.actions.size(); ++k) {
        const escape::ActionReport& a = report.actions[k];
        if (!refusals.markers[k].empty() &&
            (k == 0 || report.actions[k - 1].pos != a.pos || refusals.markers[k - 1].empty())) {
            warn("bad-verb", lines_.action(a.pos),
                 a.text + " prints " + tmpl::quoted(refusals.markers[k]) +
                     " into the page: " + markerMeaning(refusals.markers[k]));
        }
        if (refusals.count[k] == 0) continue;
        std::string w =
            a.text +
            " printed a value that an escaping filter refused, so the page shows ZunsafeZ in its place";
        if (refusals.count[k] > 1) w += " (" + std::to_string(refusals.count[k]) + " times)";
        auto has = [&](escape::Step step) {
            return std::find(a.steps.begin(), a.steps.end(), step) != a.steps.end();
        };
        w += "; it lands " + escape::describe(a.context);
        if (has(escape::Step::UrlFilter) || has(escape::Step::SrcsetFilter)) {
            w += ", where only a URL with the scheme http, https or mailto, or with none, passes";
        } else if (has(escape::Step::AttrName)) {
            w += ", where only a plain attribute name passes";
        } else if (has(escape::Step::StyleValue)) {
            w += ", where only a plain CSS value passes: a number or length, a keyword, a colour name such "
                 "as navy or a hex colour such as #1a2b3c (no parentheses, so not rgb(...))";
        } else {
            w += ", where an empty value is refused (quote the attribute to allow one)";
        }
        warn("filtered-value", lines_.action(a.pos), std::move(w));
    }
}

/// The attribute whose value holds byte `pos` of a tag, by a scan back to the tag's "<": the name
/// before the last "=" outside quotes; empty when there is none.
std::string attributeAt(std::string_view source, size_t pos) {
    size_t lt = source.rfind('<', pos);
    if (lt == std::string_view::npos) return {};
    std::string_view tag = source.substr(lt, pos - lt);
    size_t equals = std::string_view::npos;
    char quote = 0;
    for (size_t i = 0; i < tag.size(); ++i) {
        char c = tag[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            equals = i;
        }
    }
    if (equals == std::string_view::npos) return {};
    size_t end = equals;
    while (end > 0 && isSpaceChar(tag[end - 1])) --end;
    size_t start = end;
    while (start > 0 && !isSpaceChar(tag[start - 1]) && tag[start - 1] != '<' && tag[start - 1] != '"' &&
           tag[start - 1] != '\'')
        --start;
    std::string name(tag.substr(start, end - start));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return name;
}

/// Whether the tag around byte `pos` opens after byte `from` and names the attribute `pos` is in.
bool opensAttributeAfter(std::string_view source, size_t from, size_t pos) {
    const size_t lt = source.rfind('<', pos);
    return lt != std::string_view::npos && lt > from && !attributeAt(source, pos).empty();
}

/// Where output in context `c` at byte `pos` lands, for a reviewer: the attribute ("href") or the
/// element ("<title>"); empty in element content.
std::string whereOf(std::string_view source, size_t pos, const escape::Context& c) {
    using escape::State;
    bool inTag = c.attr != escape::Attr::None || c.state == State::AttrValue || c.state == State::Url ||
                 c.state == State::Srcset || c.state == State::BeforeValue;
    if (c.state == State::Tag || c.state == State::AttrName || c.state == State::AfterAttrName)
        return "attribute name";
    if (inTag) return attributeAt(source, pos);
    switch (c.element) {
        case escape::Element::Script:
            return "<script>";
        case escape::Element::Style:
            return "<style>";
        case escape::Element::Textarea:
            return "<textarea>";
        case escape::Element::Title:
            return "<title>";
        case escape::Element::None:
            break;
    }
    return c.state == State::HtmlComment ? "<!-- -->" : "";
}

/// The kind of place a context is, for a reviewer's grouping.
std::string groupOf(const escape::Context& c) {
    using escape::State;
    switch (c.state) {
        case State::Url:
        case State::Srcset:
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
            return "url";
        case State::Script:
        case State::ScriptDoubleString:
        case State::ScriptSingleString:
        case State::ScriptTemplate:
        case State::ScriptRegexp:
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
            return "script";
        case State::Style:
        case State::StyleDoubleString:
        case State::StyleSingleString:
        case State::StyleBlockComment:
        case State::StyleLineComment:
            return "style";
        case State::AttrValue:
        case State::BeforeValue:
            return "attribute-value";
        case State::Tag:
        case State::AttrName:
        case State::AfterAttrName:
            return "attribute-name";
        case State::HtmlComment:
            return "comment";
        case State::Text:
        case State::Rcdata:
        case State::Error:
        case State::Dead:
            break;
    }
    return "text";
}

/// The context at byte `pos` of the layout, from the text element before it, as the analysis
/// found it; nullopt when no text element comes before it.
std::optional<escape::Context> contextAt(const escape::Report& report, size_t pos) {
    // The texts are in the order of their positions: the last one that starts before `pos`.
    auto after = std::partition_point(report.texts.begin(), report.texts.end(),
                                      [&](const escape::TextReport& t) { return t.pos < pos; });
    if (after == report.texts.begin()) return std::nullopt;
    const escape::TextReport* before = &*(after - 1);
    escape::Context c = before->context;
    std::string_view text = before->text.substr(0, std::min(before->text.size(), pos - before->pos));
    size_t i = 0;
    while (i < text.size() && c.state != escape::State::Error && c.state != escape::State::Dead) {
        escape::Failure failure;
        escape::Advance a = escape::contextAfter(c, text.substr(i), failure);
        if (a.n == 0 && a.context == c) break;
        c = a.context;
        i += a.n;
    }
    return c;
}

void Checker::explainRows(const escape::Report& report) {
    // The defines, as byte ranges, with their names: an action inside one lands where it is called.
    struct Range {
        size_t from, to;
        std::string name;
    };
    std::vector<Range> defines;
    {
        std::vector<std::pair<size_t, std::string>> named = namedActions(source_, "define");
        std::vector<size_t> opens;
        size_t next = 0;
        for (const BlockAction& b : blockActions(source_)) {
            if (b.keyword == "else") continue;
            if (b.keyword != "end") {
                opens.push_back(b.keyword == "define" ? b.pos : SIZE_MAX);
                continue;
            }
            if (opens.empty()) break;
            size_t from = opens.back();
            opens.pop_back();
            if (from == SIZE_MAX) continue;
            while (next < named.size() && named[next].first < from) ++next;
            if (next < named.size() && named[next].first == from)
                defines.push_back({from, b.pos, named[next].second});
        }
    }
    // Every call, by the name it calls, with the context at its place.
    struct Call {
        size_t pos;
        std::string name;
        std::optional<escape::Context> context;
    };
    std::vector<Call> calls;
    for (auto& [pos, name] : namedActions(source_, "template"))
        calls.push_back({pos, std::move(name), contextAt(report, pos)});
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& x, const Call& y) { return x.name < y.name; });
    std::sort(defines.begin(), defines.end(), [](const Range& x, const Range& y) { return x.from < y.from; });
    for (const escape::ActionReport& a : report.actions) {
        ExplainRow& row = report_.rows.emplace_back();
        row.file = std::string(file_);
        row.place = lines_.action(a.pos);
        row.action = a.text;
        row.offset = a.pos;
        row.context = escape::describe(a.context);
        for (escape::Step s : a.steps) row.steps.emplace_back(escape::describe(s));
        size_t at = a.pos;
        // The define around the action: the last one that starts before it (defines do not nest).
        auto next = std::partition_point(defines.begin(), defines.end(),
                                         [&](const Range& r) { return r.from < a.pos; });
        if (next != defines.begin() && a.pos < (next - 1)->to) {
            const Range& r = *(next - 1);
            // The call that puts the action in this context: the one in the same context, else the only one.
            auto [first, last] =
                std::equal_range(calls.begin(), calls.end(), Call{0, r.name, {}},
                                 [](const Call& x, const Call& y) { return x.name < y.name; });
            const Call* call = last - first == 1 ? &*first : nullptr;
            for (auto c = first; c != last; ++c) {
                if (c->context && *c->context == a.context) call = &*c;
            }
            if (call != nullptr) {
                row.callSite = Related{std::string(file_), lines_.action(call->pos),
                                       "{{template " + tmpl::quoted(r.name) + "}} is called here"};
                // The attribute is the define's own when its tag opens inside the define;
                // otherwise the define was called inside it.
                if (!opensAttributeAfter(source_, r.from, a.pos)) at = call->pos;
            }
        }
        row.where = whereOf(source_, at, a.context);
        row.group = groupOf(a.context);
    }
}

Report Checker::run(bool failuresOnly) {
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    PageOutput out(options_.page, options_.stepBudget);
    tmpl::Status s;
    tmpl::Status analysisFailure;
    {
        // The verdict: what the server's start-up and first request do. (The set goes before the
        // reported copy is made: a large layout need not be held twice.)
        std::unique_ptr<tmpl::Set> set;
        if (tmpl::Status parsed = tmpl::Set::parse(file_, std::string(source_), set); !parsed.ok()) {
            tmpl::Set scratch;
            tmpl::ParseDetails details;
            (void)tmpl::parseLayout(scratch, name_, source_, &details);
            Place place = lines_.span(details.pos, details.size);
            if (source_.substr(std::min<size_t>(details.pos, source_.size())).starts_with("}}")) {
                // The action ended before the parser saw what it lacked: the whole action.
                size_t start = source_.rfind("{{", details.pos);
                if (start != std::string_view::npos) place = lines_.action(start);
            }
            if (place.line != static_cast<int>(parsed.line())) place = lines_.lineStart(parsed.line());
            if (!details.subject.empty() && details.subject.data() >= source_.data() &&
                details.subject.data() < source_.data() + source_.size()) {
                // The function or variable it names.
                Place named = lines_.span(static_cast<size_t>(details.subject.data() - source_.data()),
                                          details.subject.size());
                if (named.line == place.line) place = named;
            }
            Diagnostic& d = add(Severity::Error, "parse-error", place, std::string(parsed.message()));
            parseHints(name_, parsed.message(), details, d.hints);
            parseProblemHints(details, d);
            if (parsed.message().ends_with(": unexpected EOF")) openActions(d);
            notUtf8Hint(parsed.message(), details.pos, source_, d);
            return std::move(report_);
        }
        report_.parses = true;
        escape::Renderer renderer(*set, name_);
        std::pmr::monotonic_buffer_resource arena;
        s = renderer.render(out, app::pageValue(page), &arena);
        analysisFailure = renderer.failure();
    }
    report_.analyses = analysisFailure.ok();
    report_.rendersWhole = s.ok() || out.exceeded();

    // The reported copy.
    std::unique_ptr<tmpl::Set> copy;
    escape::Report report;
    tmpl::Status copyFailure;
    bool analysed = tmpl::Set::parse(file_, std::string(source_), copy).ok() &&
                    tmpl::runOnOwnStack([&] { copyFailure = escape::analyse(*copy, name_, &report); }) == 0;

    if (!report_.rendersWhole) {
        if (!analysisFailure.ok()) {
            Diagnostic& d =
                add(Severity::Error, "analysis-failure", lines_.actionOnLine(analysisFailure.line()),
                    std::string(analysisFailure.message()));
            d.consequence = "the escaping analysis fails: the server would send every page empty";
            d.located = d.message.starts_with("template: ");
            if (analysed && !copyFailure.ok()) analysisHints(report, d.hints);
            std::unique_ptr<tmpl::Set> parsed;
            if (tmpl::Set::parse(file_, std::string(source_), parsed).ok()) {
                placeOpenDefine(*parsed, d);
                analysisFailureHints(*parsed, analysisFailure, d);
            }
        } else {
            Diagnostic& d = add(Severity::Error, "eval-failure", lines_.byteColumn(s.line(), s.column()),
                                std::string(s.message()));
            d.consequence = "the server would send every page cut short at this point";
            if (std::string_view copied = copiedFrom(s.templateName()); !copied.empty()) {
                // A copy the escaping analysis made for a call in another context: named by the
                // template it was copied from, with the places that call it.
                d.message = tmpl::placed(copied, s.line(), s.column(), s.description());
                for (Place call : callSites(copied)) {
                    d.related.push_back(Related{std::string(file_), call,
                                                "{{template " + tmpl::quoted(copied) + "}} is called here"});
                }
            }
            evalHints(s, d.hints);
            if (d.hints.empty()) typeNameHint(s.description(), d.hints);
        }
    }

    if (out.exceeded()) {
        warnPage("step-budget",
                 "the render was stopped past " + std::to_string(options_.stepBudget) +
                     " evaluation steps (--step-budget): the server would spend as long or longer on every "
                     "request, and the rest of the page is unchecked");
    }
    if (std::optional<std::string> w = sniffWarning(out.head())) warnPage("not-html", std::move(*w));
    if (report_.rendersWhole && !out.exceeded() && out.blank()) {
        warnPage("empty-page",
                 out.head().empty()
                     ? "the page body would be empty: every request would get a blank page"
                     : "the page body would be only white space: every request would get a blank page");
    }

    if (analysed && copyFailure.ok()) {
        if (options_.explain) explainRows(report);
        schemeWarnings(report);
        if (!out.exceeded() && !failuresOnly) refusalWarnings(*copy, report);
    }

    acceptByComments();
    // File order: the failure, the warnings about the whole page, then the others by place.
    std::stable_sort(report_.diagnostics.begin(), report_.diagnostics.end(),
                     [](const Diagnostic& a, const Diagnostic& b) {
                         auto key = [](const Diagnostic& d) {
                             return std::tuple(d.severity == Severity::Error ? 0
                                               : d.located                   ? 2
                                                                             : 1,
                                               d.place.line, d.place.column);
                         };
                         return key(a) < key(b);
                     });
    for (Diagnostic& d : report_.diagnostics) {
        if (d.severity != Severity::Warning) continue;
        d.denied = std::find(options_.deny.begin(), options_.deny.end(), d.code) != options_.deny.end();
    }
    std::erase_if(report_.diagnostics, [&](const Diagnostic& d) {
        return d.severity == Severity::Warning &&
               std::find(options_.allow.begin(), options_.allow.end(), d.code) != options_.allow.end();
    });
    return std::move(report_);
}

}  // namespace

namespace {

/// Most failures one check reports.
constexpr size_t kMostFailures = 20;

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// What blanking an action did to the layout.
enum class Blanked : uint8_t {
    No,        ///< the action could not be found, or not blanked without causing a failure of its own
    Spaces,    ///< replaced by spaces (line feeds kept)
    AnOpener,  ///< an if, range, with, block or define replaced by {{if 1}}, so that its {{end}} still closes
               ///< it
};

/// The keyword an action "{{...}}" begins with (if, range, with, block, define, else, end), or empty.
std::string_view actionWord(std::string_view action) {
    size_t k = 2;
    if (k < action.size() && action[k] == '-') ++k;
    while (k < action.size() && isSpace(action[k])) ++k;
    std::string_view inner = action.substr(k);
    for (std::string_view word : {"if", "range", "with", "block", "define", "else", "end"}) {
        if (!inner.starts_with(word)) continue;
        char after = inner.size() > word.size() ? inner[word.size()] : ' ';
        if (isSpace(after) || after == '}' || after == '-') return word;
    }
    return {};
}

/// Blanks out the action of `text` around byte `pos`, keeping every line and column.
Blanked blankAction(std::string& text, size_t pos) {
    if (pos >= text.size()) return Blanked::No;
    size_t start = text.rfind("{{", pos);
    if (start == std::string::npos) return Blanked::No;
    size_t close = text.find("}}", start + 2);
    if (close == std::string::npos || close + 1 < pos) return Blanked::No;
    size_t end = close + 2;
    if (size_t next = text.find("{{", start + 2); next < close) {
        // An action left unclosed: blank it up to the bad token only, the text after it stays.
        if (pos < start + 2 || pos >= next) return Blanked::No;
        for (size_t i = start; i <= pos; ++i) {
            if (text[i] != '\n') text[i] = ' ';
        }
        return Blanked::Spaces;
    }
    size_t k = start + 2;
    if (k < text.size() && text[k] == '-') ++k;
    while (k < end && isSpace(text[k])) ++k;
    std::string_view inner = std::string_view(text).substr(k, close - k);
    auto keyword = [&](std::string_view word) {
        return inner.starts_with(word) &&
               (inner.size() == word.size() || isSpace(inner[word.size()]) || inner[word.size()] == '-');
    };
    auto blank = [&text](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (text[i] != '\n') text[i] = ' ';
        }
    };
    if (keyword("else") && inner.substr(4).find_first_not_of(" \t\r\n") != std::string_view::npos &&
        inner.substr(inner.find_first_not_of(" \t\r\n", 4)).starts_with("if")) {
        // A bad {{else if}}: another may follow it, so it stays an else if.
        constexpr std::string_view kElseIf = "{{else if 1}}";
        if (end - start < kElseIf.size() ||
            text.substr(start, kElseIf.size()).find('\n') != std::string::npos)
            return Blanked::No;
        blank(start, end);
        text.replace(start, kElseIf.size(), kElseIf);
        return Blanked::AnOpener;
    }
    // A bad {{end}} or {{else}} still closes or divides its action: kept as the bare keyword. A
    // bare one that fails is one too many, and goes.
    for (std::string_view bare : {std::string_view("{{end}}"), std::string_view("{{else}}")}) {
        std::string_view word = bare.substr(2, bare.size() - 4);
        if (!keyword(word) || inner.find_first_not_of(" \t\r\n-", word.size()) == std::string_view::npos)
            continue;
        if (end - start < bare.size() || text.substr(start, bare.size()).find('\n') != std::string::npos)
            return Blanked::No;
        blank(start, end);
        text.replace(start, bare.size(), bare);
        return Blanked::Spaces;
    }
    bool opener =
        keyword("if") || keyword("range") || keyword("with") || keyword("block") || keyword("define");
    constexpr std::string_view kOpener = "{{if 1}}";
    if (!opener) {
        blank(start, end);
        return Blanked::Spaces;
    }
    if (end - start >= kOpener.size() && text.substr(start, kOpener.size()).find('\n') == std::string::npos) {
        blank(start, end);
        text.replace(start, kOpener.size(), kOpener);
        return Blanked::AnOpener;
    }
    // Too short to hold {{if 1}}: blank it with its {{else}}s and its {{end}}.
    std::vector<std::pair<size_t, size_t>> parts{{start, end}};
    int depth = 0;
    for (size_t at = text.find("{{", end); at != std::string::npos; at = text.find("{{", at + 2)) {
        size_t stop = text.find("}}", at + 2);
        if (stop == std::string::npos) return Blanked::No;
        std::string_view word = actionWord(std::string_view(text).substr(at, stop + 2 - at));
        if (word == "if" || word == "range" || word == "with" || word == "block" || word == "define") {
            ++depth;
        } else if (word == "else" && depth == 0) {
            parts.emplace_back(at, stop + 2);
        } else if (word == "end") {
            if (depth == 0) {
                parts.emplace_back(at, stop + 2);
                for (const auto& [from, to] : parts) blank(from, to);
                return Blanked::AnOpener;
            }
            --depth;
        }
        at = stop;
    }
    return Blanked::No;
}

const Diagnostic* failureOf(const Report& r) {
    for (const Diagnostic& d : r.diagnostics) {
        if (d.severity == Severity::Error) return &d;
    }
    return nullptr;
}

}  // namespace

Report checkLayout(std::string_view file, std::string_view source, const Options& options) {
    Report report = Checker(file, source, options).run();
    // After a failure, look for more: check again with the failing action blanked out, as long as
    // each later failure is one the author would meet after fixing the earlier ones.
    std::string text(source);
    Lines lines(source);
    Options quiet = options;
    quiet.page = nullptr;
    quiet.explain = false;
    bool substituted = false;
    size_t failures = 1;
    for (const Diagnostic* last = failureOf(report); last != nullptr && failures < kMostFailures;) {
        if (last->code == "analysis-failure" || last->message.ends_with(": unexpected EOF")) break;
        const size_t pos = lines.offsetOf(last->place.line, last->place.column);
        Blanked b = blankAction(text, pos);
        if (b == Blanked::No) break;
        substituted = substituted || b == Blanked::AnOpener;
        Report next = Checker(file, text, quiet).run(true);
        const Diagnostic* found = failureOf(next);
        if (found == nullptr) break;
        // An opener replaced by {{if 1}} keeps the parse, not what dot is nor where output lands.
        if (substituted && found->code != "parse-error") break;
        if (found->place.line == last->place.line && found->place.column == last->place.column) break;
        auto at = std::find_if(report.diagnostics.begin(), report.diagnostics.end(),
                               [](const Diagnostic& d) { return d.severity != Severity::Error; });
        at = report.diagnostics.insert(at, *found);
        last = &*at;
        ++failures;
    }
    return report;
}

Report unreadable(std::string_view file, std::string message) {
    Report r;
    Diagnostic& d = r.diagnostics.emplace_back();
    d.severity = Severity::Error;
    d.code = "file-error";
    d.file = std::string(file);
    d.place = Place{1, 1, 2};
    d.message = std::move(message);
    d.located = false;
    return r;
}

}  // namespace check
