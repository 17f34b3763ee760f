// todo-layout-check: tells a deployer whether the server would serve a layout, and why not.
//
// The command line: it reads each file, has check::checkLayout() check it as the server would
// and prints the report in the format asked for. The first line of a failure is the text the
// server would meet; lines after it show the place and hints for the author.

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/check.h"
#include "server/errno_text.h"
#include "server/read_file.h"

#ifndef TODO_VERSION
#define TODO_VERSION "unknown"
#endif

namespace {

constexpr int kServed = 0;
constexpr int kNotServed = 1;
constexpr int kUsage = 2;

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

struct CommandLine {
    bool render = false;
    bool strict = false;
    check::Options check;
    std::string path;
};

void write(FILE* to, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), to);
}

/// The page body, written straight to standard output.
class StdoutOutput : public tmpl::Output {
  public:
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
    return isatty(STDERR_FILENO) == 1 && std::getenv("NO_COLOR") == nullptr;
}

int checkFile(const CommandLine& c) {
    std::string content;
    check::Report report;
    check::Options options = c.check;
    StdoutOutput page;
    if (c.render) options.page = &page;
    if (std::string message = server::readWholeFile(c.path, content); !message.empty()) {
        report = check::unreadable(c.path, std::move(message));
    } else {
        report = check::checkLayout(c.path, content, options);
    }
    if (c.render && std::fflush(stdout) != 0 && report.rendersWhole) {
        write(stderr, "write standard output: " + server::errnoText(errno) + "\n");
        return kNotServed;
    }
    if (report.rendersWhole && !c.render) {
        write(stdout, "ok\n");
        if (c.check.explain) write(stdout, check::formatExplain(report));
    }
    std::fflush(stdout);  // the verdict and the explanation come before the warnings
    write(stderr, check::formatHuman(report, content, colour()));
    return report.exitStatus(c.strict);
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
    CommandLine o;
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
            o.check.explain = true;
        } else if (arg == "--strict") {
            o.strict = true;
        } else if (arg == "--step-budget" || arg.starts_with("--step-budget=")) {
            std::string_view value;
            if (arg.size() > std::string_view("--step-budget").size()) {
                value = arg.substr(std::string_view("--step-budget=").size());
            } else if (i + 1 < argc) {
                value = argv[++i];
            }
            if (!parseBudget(value, o.check.stepBudget))
                return usage("--step-budget needs a whole number of steps above 0");
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usage("unknown option " + std::string(arg));
        } else if (o.path.empty()) {
            o.path = arg;
        } else {
            return usage("one layout file at a time");
        }
    }
    if (o.render && o.check.explain)
        return usage("--render and --explain both write to standard output; use one");
    if (o.path.empty()) o.path = "layout.html";
    return checkFile(o);
}
