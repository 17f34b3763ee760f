// todo-layout-check: tells a deployer whether the server would serve a layout, and why not.
//
// The command line: it reads each file, has check::checkLayout() check it as the server would,
// and prints the reports in the format asked for. In the human format the first line of a
// failure is the text the server would meet; the lines after it show the place and hints.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "app/check.h"
#include "app/preview.h"
#include "server/errno_text.h"
#include "server/read_file.h"

#ifndef TODO_VERSION
// Must be a string literal, since --version joins it to the program's name by literal
// concatenation.
#define TODO_VERSION "unknown"
#endif

namespace {

// The statuses rise with severity: run() keeps the largest over all files, so one failing file
// decides the exit status whatever its position.
constexpr int kServed = 0;
constexpr int kNotServed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kUsageLines =
    R"(usage: todo-layout-check [--render | --explain[=grouped]] [--strict] [--step-budget N]
                         [--allow CODE]... [--deny CODE]... [--format FORMAT] [FILE | -]...
       todo-layout-check --preview [--listen ADDR:PORT] [FILE]
       todo-layout-check --help | --version
)";

// Printed right after kUsageLines; the newline that opens the literal makes the blank line between
// the two.
constexpr std::string_view kHelp = R"(
Checks a layout as todo-server would use it. FILE defaults to layout.html, the file the
server reads from its working directory; "-" reads the layout from standard input. Each
layout is parsed under the base name of its FILE, and the template of that name is rendered
once with the server's page record, which first runs the escaping analysis, exactly as the
server's first request does.

Prints "ok" when the server would serve the whole page (with several files: "FILE: ok").
Otherwise prints, on standard error, the reason, a frame of the layout's source with the
place marked, a line on what the server would do, and hints:
  open/read FILE: ...          the file cannot be read; the server would not start
  template: NAME:LINE: ...     the layout does not parse; the server would not start
                               (it prints this message after "panic: ")
  template: NAME:LINE: ...     the escaping analysis fails; the server would start but
                               send every page empty
  template: NAME:LINE:COL: ... evaluation fails; every page would stop at that point

Then warnings, on standard error, each starting "warning: " and ending with its code in
brackets, for what the server serves without complaint:
  not-html        the page would not be labelled as HTML
  filtered-value  an escaping filter replaced a value by ZunsafeZ
  script-url      a literal URL with a scheme that runs code (javascript:, vbscript:, data:)
  bad-verb        a printf form prints an error marker such as %!s(MISSING)
  step-budget     the render took more than the step budget (it is stopped there)
  empty-page      the page body is empty or white space
A warning is accepted for one action or line by the template comment
{{/* todo-layout-check: allow CODE */}} on the line before it, or everywhere by --allow.

Options:
  --render           print the page body the server would send, instead of "ok" (on a
                     failure, what the server would send; the reason goes to standard error)
  --explain          after "ok", list every printing action: its place, where its output
                     lands in the page, and the escaping steps that run on it (an action of a
                     define once for each context it is called in)
  --explain=grouped  the same, grouped by where the output lands (URLs, script, style, ...),
                     each with its attribute or element and the call that puts it there
  --strict           treat warnings as failures (exit status 1)
  --allow CODE       accept every warning of that code
  --deny CODE        treat a warning of that code as a failure (exit status 1; it then
                     reads "error: " instead of "warning: ")
  --step-budget N    stop a render after N evaluation steps (default 100000000); a render
                     stopped there is a warning (step-budget), not a failure
  --format FORMAT    human (the default, on standard error), gcc (FILE:LINE:COL: error|warning:
                     MESSAGE [CODE], one line each), json or sarif (SARIF 2.1.0); the last
                     three print every file's report on standard output
  --preview          serve the page, rendered from FILE on every request, with the failures
                     and the escaping shown in the browser (--listen sets the address,
                     default 127.0.0.1:8001)
  --version          print the version
  --help             print this text

Colour only when standard error is a terminal and NO_COLOR is not set.

Exit status: 0 when the server would serve every page whole and no warning fails the
check, 1 when it would not, 2 for a wrong command line.
)";

enum class Format : uint8_t { Human, Gcc, Json, Sarif };

// What main() gathers from the arguments and run() then only reads. The members of `check` go to
// the checker for each file, except its page output, which checkOne() sets on a copy.
struct CommandLine {
    bool render = false;
    bool strict = false;
    bool preview = false;
    bool grouped = false;  ///< --explain=grouped
    std::string listen;
    Format format = Format::Human;
    check::Options check;
    std::vector<std::string> paths;
};

// Goes by the length of the view, so the text needs no terminating null.
void write(FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
}

/// The page body, written straight to standard output.
class StdoutOutput : public tmpl::Output {
  public:
    // The first short write is remembered: later calls fail at once without touching standard
    // output, so no later piece of the page can follow a gap. errno is read straight after the
    // failed fwrite, before another call can change it.
    tmpl::Status write(std::string_view bytes) override {
        if (failed_) return tmpl::Status::error("write error");
        if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
            failed_ = true;
            return tmpl::Status::error("write standard output: " + server::errnoText(errno));
        }
        return {};
    }

  private:
    bool failed_ = false;
};

/// Colour on standard error: only on a terminal, and only when NO_COLOR is not set.
bool colour() {
    // Only the presence of NO_COLOR counts, so setting it to an empty string turns colour off as
    // well.
    return isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
}

/// The name standard input is checked under.
constexpr std::string_view kStdinName = "stdin.html";

/// Reads and checks one file ("-": standard input).
check::Checked checkOne(const CommandLine& c, const std::string& path, tmpl::Output* page) {
    check::Checked out;
    // Reports need a file name to show, so standard input gets a fixed one in place of "-".
    out.file = path == "-" ? std::string(kStdinName) : path;
    std::string message;
    if (path == "-") {
        // Stream buffer iterators copy the bytes as they are; formatted reading would drop white
        // space and shift every line and column in the report.
        out.source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        message = server::readWholeFile(path, out.source);
    }
    // An empty message means the source was read. Otherwise the report is made from the message
    // alone, the layout is never checked, and the file still gets its entry in the results.
    if (!message.empty()) {
        out.report = check::unreadable(path, std::move(message));
        return out;
    }
    // Copied because the command line is shared by all files and const, while the page output
    // belongs to this call. It is null unless --render is on.
    check::Options options = c.check;
    options.page = page;
    out.report = check::checkLayout(out.file, out.source, options);
    return out;
}

// Checks the files in the order given. The human and gcc formats print after each file, while json
// and sarif wait for the end because each is a single document over all files. A failing file does
// not stop the loop, so every file gets its report.
int run(const CommandLine& c) {
    StdoutOutput page;
    std::vector<check::Checked> files;
    int status = kServed;
    for (const std::string& path : c.paths) {
        files.push_back(checkOne(c, path, c.render ? &page : nullptr));
        // The reference holds only until the next push_back, which may move the vector's elements;
        // it is not used beyond this turn of the loop.
        const check::Checked& f = files.back();
        status = std::max(status, f.report.exitStatus(c.strict));
        // A short page can sit whole in stdio's buffer with every fwrite having succeeded, so a
        // full disk may show only at this flush. The flush comes first in the condition after the
        // --render test and so runs for failed renders too; those skip the message here and go on
        // to their own report below.
        if (c.render && std::fflush(stdout) != 0 && f.report.rendersWhole) {
            write(stderr, "write standard output: " + server::errnoText(errno) + "\n");
            return kNotServed;
        }
        if (c.format == Format::Human) {
            // With --render standard output holds the page body alone, so neither the verdict nor
            // an explanation may be mixed into it.
            if (f.report.rendersWhole && !c.render) {
                write(stdout, c.paths.size() > 1 ? f.file + ": ok\n" : "ok\n");
                if (c.check.explain)
                    write(stdout,
                          c.grouped ? check::formatExplainGrouped(f.report) : check::formatExplain(f.report));
            }
            std::fflush(stdout);  // the verdict and the explanation come before the warnings
            // Called for good layouts too, since warnings can accompany an "ok". The source is
            // passed along for the frame that shows the marked place.
            write(stderr, check::formatHuman(f.report, f.source, colour()));
        } else if (c.format == Format::Gcc) {
            write(stdout, check::formatGcc(f.report));
        }
    }
    // Both formats take the whole vector, which is why each checked file is kept after its turn.
    if (c.format == Format::Json) write(stdout, check::formatJson(files));
    if (c.format == Format::Sarif) write(stdout, check::formatSarif(files, TODO_VERSION));
    return status;
}

// The entire text must be digits: "100k" stops at the "k" and is refused, as are a sign, a leading
// space, an empty text, 0 and a number too large for 64 bits. `budget` may already be changed when
// the result is false, as with "100k", so a caller must not go on with it.
bool parseBudget(std::string_view text, uint64_t& budget) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), budget);
    return ec == std::errc() && end == text.data() + text.size() && budget > 0;
}

// Returns the exit status so that a caller can report the mistake and leave in one statement.
int usage(const std::string& message) {
    std::fprintf(stderr, "todo-layout-check: %s (try --help)\n", message.c_str());
    write(stderr, kUsageLines);
    return kUsage;
}

/// The value of an option given as "--name VALUE" or "--name=VALUE"; false when there is none.
bool optionValue(std::string_view name, std::string_view arg, int argc, char** argv, int& i,
                 std::string_view& value) {
    if (arg == name) {
        // Taking the next argument moves the caller's index, so main()'s loop does not read the
        // value again as an option or a file. The next argument is taken whatever it looks like:
        // in "--format --strict" the value is "--strict", which the format test then refuses.
        if (i + 1 >= argc) return false;
        value = argv[++i];
        return true;
    }
    // For "--format=json" the name is 8 characters long, arg[8] is "=" and the value starts at 9.
    // "--format=" succeeds with an empty value, so refusing that is left to the caller.
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    return false;
}

// Tells whether the argument is this option at all, with or without a value, so that a missing
// value gets its own message rather than "unknown option". The character after the name must be
// "=", which keeps "--allowed" from passing as "--allow".
bool isOption(std::string_view name, std::string_view arg) {
    return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

}  // namespace

int main(int argc, char** argv) {
    // As the first argument, --preview hands over the whole command line: preview::run() reads its
    // own options from argv[2] on, and none of the rules below apply.
    if (argc > 1 && std::string_view(argv[1]) == "--preview") return preview::run(argc, argv);
    CommandLine o;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        // Help and version act as soon as they are met. A mistake before them is still reported,
        // while anything after them is not looked at.
        if (arg == "--help" || arg == "-h") {
            write(stdout, kUsageLines);
            write(stdout, kHelp);
            return kServed;
        }
        if (arg == "--version") {
            std::puts("todo-layout-check " TODO_VERSION);
            return kServed;
        }
        if (arg == "--render") {
            o.render = true;
        } else if (arg == "--explain" || arg == "--explain=grouped") {
            o.check.explain = true;
            // The last form given wins: "--explain=grouped --explain" lists the actions ungrouped.
            o.grouped = arg != "--explain";
        } else if (arg == "--strict") {
            o.strict = true;
        } else if (arg == "--preview") {
            o.preview = true;
        } else if (isOption("--listen", arg)) {
            // optionValue() has to run first, as it fills `value`; the second test then catches
            // "--listen=".
            if (!optionValue("--listen", arg, argc, argv, i, value) || value.empty())
                return usage("--listen needs an address and port, such as 127.0.0.1:8001");
            o.listen = value;
        } else if (isOption("--step-budget", arg)) {
            if (!optionValue("--step-budget", arg, argc, argv, i, value) ||
                !parseBudget(value, o.check.stepBudget))
                return usage("--step-budget needs a whole number of steps above 0");
        } else if (isOption("--allow", arg) || isOption("--deny", arg)) {
            bool allow = isOption("--allow", arg);
            std::string_view name = allow ? "--allow" : "--deny";
            if (!optionValue(name, arg, argc, argv, i, value))
                return usage(std::string(name) + " needs a warning code, such as script-url");
            // The code is looked up now, so a misspelt one ends in a usage error instead of
            // silently matching no warning. Codes of error severity are refused too: a failure can
            // be neither accepted nor denied.
            const check::CodeInfo* code = check::findCode(value);
            if (code == nullptr || code->severity != check::Severity::Warning)
                return usage(std::string(name) + ": " + std::string(value) + " is not a warning code");
            (allow ? o.check.allow : o.check.deny).emplace_back(value);
        } else if (isOption("--format", arg)) {
            if (!optionValue("--format", arg, argc, argv, i, value))
                return usage("--format needs one of human, gcc, json and sarif");
            if (value == "human") {
                o.format = Format::Human;
            } else if (value == "gcc") {
                o.format = Format::Gcc;
            } else if (value == "json") {
                o.format = Format::Json;
            } else if (value == "sarif") {
                o.format = Format::Sarif;
            } else {
                return usage("--format " + std::string(value) +
                             ": the formats are human, gcc, json and sarif");
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is one character long, so it misses this branch and is kept as a path,
            // meaning standard input.
            return usage("unknown option " + std::string(arg));
        } else {
            o.paths.emplace_back(arg);
        }
    }
    // Filled in before the checks below, so they and run() can count on at least one path.
    if (o.paths.empty()) o.paths.emplace_back("layout.html");
    if (o.preview) {
        if (o.paths.size() > 1) return usage("--preview serves one layout file");
        if (o.paths[0] == "-")
            return usage("--preview reads its layout from a file, not from standard input");
        // The live preview is dispatched here.
        return usage("--preview is not built into this program yet");
    }
    if (!o.listen.empty()) return usage("--listen goes with --preview");
    // From here on, combinations are refused that would put two kinds of text on standard output,
    // or two pages one after the other. They are tested after the loop, so the order of the
    // options does not matter.
    if (o.render && o.check.explain)
        return usage("--render and --explain both write to standard output; use one");
    if (o.render && o.paths.size() > 1) return usage("--render prints one page: give one layout file");
    if (o.render && o.format != Format::Human) return usage("--render prints the page: it takes no --format");
    // A second "-" would find the input already at its end and check an empty layout.
    if (std::count(o.paths.begin(), o.paths.end(), "-") > 1) return usage("standard input can be read once");
    return run(o);
}
