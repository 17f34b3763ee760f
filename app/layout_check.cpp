// todo-layout-check: tells a deployer whether the server would serve a layout, and why not.
//
// It does what the server does with the file, in the same order: read it whole, parse it under its
// base name, then render the template of that name once with the fixed page record, which runs the
// escaping analysis first. Each failure is reported with the text the server would meet:
//   - reading or parsing: the message that start-up prints after "panic: " (the server exits);
//   - the escaping analysis: its failure (the server would then send every page empty);
//   - evaluation: its failure (the server would send every page cut short at that point).

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "app/page.h"
#include "server/errno_text.h"
#include "server/read_file.h"
#include "template/escape/analysis.h"
#include "template/escape/render.h"
#include "template/output.h"
#include "template/set.h"

namespace {

constexpr int kServed = 0;
constexpr int kNotServed = 1;
constexpr int kUsage = 2;

constexpr std::string_view kHelp =
    R"(usage: todo-layout-check [--render] [FILE]

Checks a layout as todo-server would use it. FILE defaults to layout.html, the file the
server reads from its working directory. The layout is parsed under the base name of
FILE, and the template of that name is rendered once with the server's page record,
which first runs the escaping analysis, exactly as the server's first request does.

Prints "ok" when the server would serve the whole page. Otherwise prints, on standard
error, the one reason:
  open/read FILE: ...        the file cannot be read; the server would not start
  template: NAME:LINE: ...   the layout does not parse; the server would not start
                             (it prints this message after "panic: ")
  template: NAME:LINE: ...   the escaping analysis fails; the server would start but
                             send every page empty
  template: NAME:LINE:COL: ... evaluation fails; every page would stop at that point

Options:
  --render   print the page body the server would send, instead of "ok"
             (on a failure, what the server would send is printed, and the reason
             goes to standard error)
  --help     print this text

Exit status: 0 when the server would serve the whole page, 1 when it would not,
2 for a wrong command line.
)";

/// The page body: written straight to standard output, or only counted.
class PageOutput : public tmpl::Output {
  public:
    explicit PageOutput(bool print) : print_(print) {}

    tmpl::Status write(std::string_view bytes) override {
        if (failed_) return tmpl::Status::error("write error");
        if (print_ && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
            failed_ = true;
            return tmpl::Status::error("write standard output: " + server::errnoText(errno));
        }
        return {};
    }

  private:
    bool print_;
    bool failed_ = false;
};

void report(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

int check(const std::string& path, bool render) {
    std::string content;
    if (std::string message = server::readWholeFile(path, content); !message.empty()) {
        report(message);
        return kNotServed;
    }

    std::unique_ptr<tmpl::Set> set;
    if (tmpl::Status s = tmpl::Set::parse(path, std::move(content), set); !s.ok()) {
        report(s.message());
        return kNotServed;
    }

    std::string_view name = path;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    escape::Renderer renderer(*set, name);
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    std::pmr::monotonic_buffer_resource arena;
    PageOutput out(render);
    tmpl::Status s = renderer.render(out, app::pageValue(page), &arena);
    if (render && std::fflush(stdout) != 0 && s.ok())
        s = tmpl::Status::error("write standard output: " + server::errnoText(errno));
    if (!s.ok()) {
        if (std::optional<escape::Failure> f = renderer.failure()) {
            report(escape::failureMessage(*f));
            report("(the escaping analysis fails: the server would send every page empty)");
        } else {
            report(s.message());
            report("(the server would send every page cut short at this point)");
        }
        return kNotServed;
    }
    if (!render) std::puts("ok");
    return kServed;
}

}  // namespace

int main(int argc, char** argv) {
    bool render = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
            return kServed;
        }
        if (arg == "--render") {
            render = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "todo-layout-check: unknown option %s (try --help)\n", argv[i]);
            return kUsage;
        } else if (path.empty()) {
            path = arg;
        } else {
            std::fprintf(stderr, "todo-layout-check: one layout file at a time (try --help)\n");
            return kUsage;
        }
    }
    if (path.empty()) path = "layout.html";
    return check(path, render);
}
