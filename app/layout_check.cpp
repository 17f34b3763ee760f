// todo-layout-check: tells a deployer whether the server would serve a layout, and why not.
//
// It does what the server does with the file, in the same order: read it whole, parse it under its
// base name, then render the template of that name once with the fixed page record, which runs the
// escaping analysis first. Each failure is reported with the text the server would meet:
//   - reading or parsing: the message that start-up prints after "panic: " (the server exits);
//   - the escaping analysis: its failure (the server would then send every page empty);
//   - evaluation: its failure (the server would send every page cut short at that point).
// The first line of a failure is exactly that text; lines after it are hints for the author.
//
// Past the verdict it looks at what the server does not complain about: a page the server would
// not label as HTML, values that an escaping filter refused, literal URLs with a scheme that
// runs code, and renders that take too long. These are warnings; --strict makes them failures.
// For them, and for --explain, it analyses a second copy of the layout with a report, marks each
// printing action of that copy so the render tells which action printed what, and renders it.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/page.h"
#include "app/preview.h"
#include "server/errno_text.h"
#include "server/read_file.h"
#include "server/sniff.h"
#include "template/escape/analysis.h"
#include "template/escape/render.h"
#include "template/eval.h"
#include "template/output.h"
#include "template/own_stack.h"
#include "template/parse.h"
#include "template/quote.h"
#include "template/set.h"

#ifndef TODO_VERSION
#define TODO_VERSION "unknown"
#endif

namespace {

constexpr int kServed = 0;
constexpr int kNotServed = 1;
constexpr int kUsage = 2;

/// Evaluation steps a render may take before the checker stops it: far more than any useful page
/// needs (the example takes a few hundred), and a few seconds of work.
constexpr uint64_t kDefaultStepBudget = 100'000'000;

constexpr std::string_view kHelp =
    R"(usage: todo-layout-check [--render] [--explain] [--strict] [--step-budget N] [--version]
                         [--help] [FILE]

Checks a layout as todo-server would use it. FILE defaults to layout.html, the file the
server reads from its working directory. The layout is parsed under the base name of
FILE, and the template of that name is rendered once with the server's page record,
which first runs the escaping analysis, exactly as the server's first request does.

Prints "ok" when the server would serve the whole page. Otherwise prints, on standard
error, the one reason, then a line on what the server would do, then hints:
  open/read FILE: ...        the file cannot be read; the server would not start
  template: NAME:LINE: ...   the layout does not parse; the server would not start
                             (it prints this message after "panic: ")
  template: NAME:LINE: ...   the escaping analysis fails; the server would start but
                             send every page empty
  template: NAME:LINE:COL: ... evaluation fails; every page would stop at that point

Then warnings, on standard error, each starting "warning: ", for what the server
serves without complaint: a page that would not be labelled as HTML, a value that an
escaping filter replaced by ZunsafeZ, a literal URL whose scheme is not http, https
or mailto, and a render that needs more than the step budget (it is stopped there).

Options:
  --render          print the page body the server would send, instead of "ok"
                    (on a failure, what the server would send is printed, and the
                    reason goes to standard error)
  --explain         after "ok", list every printing action: its line and column,
                    where its output lands in the page, and the escaping steps that
                    run on it
  --strict          treat warnings as failures (exit status 1)
  --step-budget N   stop a render after N evaluation steps (default 100000000)
  --version         print the version
  --help            print this text

Exit status: 0 when the server would serve the whole page (with --strict: and there
is no warning), 1 when it would not, 2 for a wrong command line.
)";

struct Options {
    bool render = false;
    bool explain = false;
    bool strict = false;
    uint64_t stepBudget = kDefaultStepBudget;
    std::string path;
};

void line(FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
    std::fputc('\n', to);
}

// ---- Output: the page, its first bytes, and the step budget ----

/// The page body: written straight to standard output, or dropped. Keeps the first bytes
/// (what the server's content sniffing reads) and stops the render once it has taken more than
/// its budget of evaluation steps.
class PageOutput : public tmpl::Output {
  public:
    PageOutput(bool print, uint64_t stepBudget) : print_(print), budget_(stepBudget) {}

    static constexpr size_t kSniffBytes = 512;

    tmpl::Status write(std::string_view bytes) override {
        if (failed_) return tmpl::Status::error("write error");
        if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
        if (print_ && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
            failed_ = true;
            return tmpl::Status::error("write standard output: " + server::errnoText(errno));
        }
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

  private:
    bool print_;
    bool failed_ = false;
    bool exceeded_ = false;
    uint64_t budget_;
    uint64_t checkpoints_ = 0;
    std::string head_;
};

// ---- Positions ----

/// Line and column (in bytes, from 1) of byte offsets in a text.
class Lines {
  public:
    explicit Lines(std::string_view text) : size_(text.size()) {
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\n') starts_.push_back(i + 1);
        }
    }

    /// "NAME:LINE:COLUMN" for the byte at `pos`.
    std::string at(std::string_view name, size_t pos) const {
        pos = std::min(pos, size_);
        auto after = std::upper_bound(starts_.begin(), starts_.end(), pos);
        size_t line = static_cast<size_t>(after - starts_.begin()) + 1;
        size_t column = pos - (after == starts_.begin() ? 0 : *(after - 1)) + 1;
        return std::string(name) + ':' + std::to_string(line) + ':' + std::to_string(column);
    }

  private:
    size_t size_;
    std::vector<size_t> starts_;  ///< offset of the first byte of each line after the first
};

// ---- Hints under a failure ----

/// Parse failures: the actions still open when the file ended.
void parseHints(std::string_view name, std::string_view content, std::string_view message,
                std::vector<std::string>& hints) {
    if (!message.ends_with(": unexpected EOF")) return;
    tmpl::Set scratch;
    tmpl::ParseDetails details;
    if (tmpl::parseLayout(scratch, name, content, &details).ok()) return;
    for (auto it = details.open.rbegin(); it != details.open.rend(); ++it) {
        std::string h = "hint: the {{" + std::string(it->keyword);
        if (!it->name.empty()) h += ' ' + tmpl::quoted(it->name);
        h += "}} at " + std::string(name) + ':' + std::to_string(it->line) + " has no {{end}}";
        if (it != details.open.rbegin()) h += " either";
        hints.push_back(std::move(h));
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

/// Evaluation failures: the nearest field name for a field the record does not have, and the
/// way to reach the fields of a list.
void evalHints(std::string_view message, std::vector<std::string>& hints) {
    static const tmpl::RecordType* const kTypes[] = {&app::kTodoPageDataType, &app::kTodoType};
    constexpr std::string_view kNoField = " has no field ";
    if (size_t k = message.find(kNoField); k != std::string_view::npos) {
        std::string_view before = message.substr(0, k);
        std::string_view type = before.substr(before.rfind(' ') + 1);
        std::string_view field = message.substr(k + kNoField.size());
        field = field.substr(0, field.find_first_of(" \n"));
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
            std::string h = "hint: ";
            if (!best.empty() && bestDistance <= std::max<size_t>(1, best.size() / 3))
                h += "did you mean " + std::string(best) + "? ";
            h += std::string(t->name) + " has the fields " + fieldList(*t) + " (names are case-sensitive)";
            hints.push_back(std::move(h));
        }
        return;
    }
    constexpr std::string_view kAskedOfList = " asked of a value of type []";
    if (size_t k = message.find(kAskedOfList); k != std::string_view::npos) {
        hints.emplace_back(
            "hint: a list has no fields: walk it with {{range .Todos}} ... {{end}}, where dot is each "
            "item, or pick one with (index .Todos 0)");
    }
}

/// Analysis failures: the two contexts of a branch mismatch, in words.
void analysisHints(const escape::Report& report, std::vector<std::string>& hints) {
    if (!report.branches) return;
    hints.push_back("hint: one end is " + escape::describe(report.branches->first) + ", the other " +
                    escape::describe(report.branches->second));
    hints.emplace_back(
        "hint: the branches of an if, range or with, and the end and start of a loop body, must end in "
        "the same place: close a tag, attribute or string in each of them, or in none");
}

// ---- The second, reported copy: analysis on a large stack, marked actions ----

/// What each marked action printed that an escaping filter had refused.
struct Refusals {
    std::vector<uint64_t> count;  ///< by action index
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

void markActions(tmpl::Set& set, const escape::Report& report) {
    for (size_t k = 0; k < report.actions.size(); ++k) {
        tmpl::Pipeline& p = *report.actions[k].node->pipeline;
        tmpl::Command c;
        c.pos = p.pos;
        c.line = p.line;
        tmpl::Operand f;
        f.kind = tmpl::OperandKind::Function;
        f.pos = p.pos;
        f.line = p.line;
        f.text = kMark.name;
        f.function = &kMark;
        tmpl::Operand n;
        n.kind = tmpl::OperandKind::Number;
        n.pos = p.pos;
        n.line = p.line;
        n.text = set.keep(std::to_string(k));
        n.number.isInt = true;
        n.number.i = static_cast<int64_t>(k);
        c.operands.push_back(std::move(f));
        c.operands.push_back(std::move(n));
        p.commands.push_back(std::move(c));
    }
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
    return "warning: the page would be served as " + std::string(type) +
           ", not as HTML, so browsers would show " + "its source: " + why + " (it begins " +
           tmpl::quoted(shown) + (shown.size() < head.size() ? "..." : "") + ")";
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

/// Literal URLs in URL attributes whose scheme is not http, https or mailto (the only ones the
/// server's URL filter lets a value have).
void schemeWarnings(std::string_view name, const Lines& lines, const escape::Report& report,
                    std::vector<std::string>& warnings) {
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
            if (scheme.empty() || scheme == "http" || scheme == "https" || scheme == "mailto") return;
            warnings.push_back("warning: " + lines.at(name, t.pos + from) + ": the URL " +
                               tmpl::quoted(value.substr(0, 40)) + (value.size() > 40 ? "..." : "") + " " +
                               escape::describe(c) + " has the scheme " + tmpl::quoted(scheme) +
                               ", which a browser may run or hand to another program; the server lets values "
                               "have only http, https and mailto");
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

// ---- The check ----

int check(const Options& o) {
    std::string content;
    if (std::string message = server::readWholeFile(o.path, content); !message.empty()) {
        line(stderr, message);
        return kNotServed;
    }
    std::string_view name = o.path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);

    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    PageOutput out(o.render, o.stepBudget);
    tmpl::Status s;
    tmpl::Status analysisFailure;
    {
        // The verdict: what the server's start-up and first request do. (The set goes before the
        // reported copy is made: a large layout need not be held twice.)
        std::unique_ptr<tmpl::Set> set;
        if (tmpl::Status parsed = tmpl::Set::parse(o.path, content, set); !parsed.ok()) {
            line(stderr, parsed.message());
            std::vector<std::string> hints;
            parseHints(name, content, parsed.message(), hints);
            for (const std::string& h : hints) line(stderr, h);
            return kNotServed;
        }
        escape::Renderer renderer(*set, name);
        std::pmr::monotonic_buffer_resource arena;
        s = renderer.render(out, app::pageValue(page), &arena);
        if (o.render && std::fflush(stdout) != 0 && s.ok())
            s = tmpl::Status::error("write standard output: " + server::errnoText(errno));
        analysisFailure = renderer.failure();
    }
    bool whole = s.ok() || out.exceeded();

    // The reported copy.
    std::unique_ptr<tmpl::Set> copy;
    escape::Report report;
    tmpl::Status copyFailure;
    bool analysed = tmpl::Set::parse(o.path, content, copy).ok() &&
                    tmpl::runOnOwnStack([&] { copyFailure = escape::analyse(*copy, name, &report); },
                                        escape::kAnalysisStackBytes) == 0;

    int status = kServed;
    if (!whole) {
        status = kNotServed;
        std::vector<std::string> hints;
        if (!analysisFailure.ok()) {
            line(stderr, analysisFailure.message());
            line(stderr, "(the escaping analysis fails: the server would send every page empty)");
            if (analysed && !copyFailure.ok()) analysisHints(report, hints);
        } else {
            line(stderr, s.message());
            line(stderr, "(the server would send every page cut short at this point)");
            evalHints(s.message(), hints);
        }
        for (const std::string& h : hints) line(stderr, h);
    } else if (!o.render) {
        line(stdout, "ok");
    }

    std::vector<std::string> warnings;
    if (out.exceeded()) {
        warnings.push_back(
            "warning: the render was stopped past " + std::to_string(o.stepBudget) +
            " evaluation steps (--step-budget): the server would spend as long or longer on every "
            "request, and the rest of the page is unchecked");
    }
    if (std::optional<std::string> w = sniffWarning(out.head())) warnings.push_back(std::move(*w));

    if (analysed && copyFailure.ok()) {
        Lines lines(copy->source());
        if (o.explain) {
            for (const escape::ActionReport& a : report.actions) {
                std::string l = lines.at(name, a.pos) + ": " + a.text + " " + escape::describe(a.context);
                l += a.steps.empty() ? "; no escaping step" : "; steps:";
                for (size_t i = 0; i < a.steps.size(); ++i)
                    (l += i ? ", " : " ") += escape::describe(a.steps[i]);
                line(stdout, l);
            }
        }
        schemeWarnings(name, lines, report, warnings);
        if (!out.exceeded()) {
            Refusals refusals;
            refusals.count.assign(report.actions.size(), 0);
            markActions(*copy, report);
            tRefusals = &refusals;
            PageOutput quiet(false, o.stepBudget);
            std::pmr::monotonic_buffer_resource copyArena;
            if (const tmpl::Template* t = copy->find(name)) {
                (void)tmpl::execute(*copy, *t, quiet, app::pageValue(page), &copyArena);
            }
            tRefusals = nullptr;
            for (size_t k = 0; k < report.actions.size(); ++k) {
                if (refusals.count[k] == 0) continue;
                const escape::ActionReport& a = report.actions[k];
                std::string w =
                    "warning: " + lines.at(name, a.pos) + ": " + a.text +
                    " printed a value that an escaping filter refused, so the page shows ZunsafeZ "
                    "in its place";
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
                    w += ", where only a plain CSS value (a number, a colour, a keyword) passes";
                } else {
                    w += ", where an empty value is refused (quote the attribute to allow one)";
                }
                warnings.push_back(std::move(w));
            }
        }
    }

    std::fflush(stdout);  // the verdict and the explanation come before the warnings
    for (const std::string& w : warnings) line(stderr, w);
    if (status == kServed && o.strict && !warnings.empty()) status = kNotServed;
    return status;
}

bool parseBudget(std::string_view text, uint64_t& budget) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), budget);
    return ec == std::errc() && end == text.data() + text.size() && budget > 0;
}

int usage(const std::string& message) {
    std::fprintf(stderr, "todo-layout-check: %s (try --help)\n", message.c_str());
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--preview") return preview::run(argc, argv);
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return kServed;
        }
        if (arg == "--version") {
            std::puts("todo-layout-check " TODO_VERSION);
            return kServed;
        }
        if (arg == "--render") {
            o.render = true;
        } else if (arg == "--explain") {
            o.explain = true;
        } else if (arg == "--strict") {
            o.strict = true;
        } else if (arg == "--step-budget" || arg.starts_with("--step-budget=")) {
            std::string_view value;
            if (arg.size() > std::string_view("--step-budget").size()) {
                value = arg.substr(std::string_view("--step-budget=").size());
            } else if (i + 1 < argc) {
                value = argv[++i];
            }
            if (!parseBudget(value, o.stepBudget))
                return usage("--step-budget needs a whole number of steps above 0");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option " + std::string(arg));
        } else if (o.path.empty()) {
            o.path = arg;
        } else {
            return usage("one layout file at a time");
        }
    }
    if (o.render && o.explain) return usage("--render and --explain both write to standard output; use one");
    if (o.path.empty()) o.path = "layout.html";
    return check(o);
}
