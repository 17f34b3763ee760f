// Start-up: read the layout, build the template set, serve the page on port 8000.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <cerrno>
#include <string>
#include <string_view>
#include <thread>

#include "app/page.h"
#include "server/errno_text.h"
#include "server/listener.h"
#include "server/reactor.h"
#include "server/response.h"
#include "server/router.h"
#include "template/escape/render.h"
#include "template/output.h"
#include "template/set.h"
#include "template/status.h"

namespace {

constexpr const char* kLayoutPath = "layout.html";

// Ends the process after a start-up failure: the message, a blank line, the task trace, status 2.
[[noreturn]] void startupPanic(std::string_view message) {
    std::string text = "panic: ";
    text += message;
    text += "\n\nmain task [running]:\n\tstart-up, loading " + std::string(kLayoutPath) + "\n";
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    _exit(2);
}

// Reads the whole file at `path`; on failure sets `error` to "open PATH: TEXT" or "read PATH: TEXT".
bool readWholeFile(const char* path, std::string& out, std::string& error) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("open ") + path + ": " + server::errnoText(errno);
        return false;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read ") + path + ": " + server::errnoText(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The response writer as the layout language's output.
class ResponseOutput final : public tmpl::Output {
  public:
    explicit ResponseOutput(server::Response& w) : w_(w) {}
    tmpl::Status write(std::string_view bytes) override {
        return w_.write(bytes) ? tmpl::Status() : tmpl::Status::error("write to the connection failed");
    }

  private:
    server::Response& w_;
};

// The layout: the template set parsed at start-up and the render operation over it, which runs
// the escaping analysis at the first render.
struct Layout {
    std::unique_ptr<tmpl::Set> set;
    std::unique_ptr<escape::Renderer> renderer;

    tmpl::Status load(std::string content) {
        if (tmpl::Status s = tmpl::Set::parse(kLayoutPath, std::move(content), set); !s.ok()) return s;
        renderer = std::make_unique<escape::Renderer>(*set, kLayoutPath);
        return {};
    }
    tmpl::Status render(tmpl::Output& out, const tmpl::Value& data) const {
        // Texts computed while rendering live here; a typical page never spills to the heap.
        std::array<std::byte, 4096> scratch;
        std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
        return renderer->render(out, data, &arena);
    }
};

// Answers every request with the page: a fresh page record rendered into the response; the
// outcome of rendering is not examined.
void pageHandler(void* ctx, server::Response& w, const server::Request&) {
    const Layout& layout = *static_cast<const Layout*>(ctx);
    std::array<app::Todo, 3> items;
    app::TodoPageData page = app::makePageData(items);
    ResponseOutput out(w);
    (void)layout.render(out, app::pageValue(page));
}

// One reactor thread per CPU this process may run on (which may be fewer than the machine has).
int usableCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

int main() {
    std::string content, error;
    if (!readWholeFile(kLayoutPath, content, error)) startupPanic(error);
    static Layout layout;
    if (tmpl::Status s = layout.load(std::move(content)); !s.ok()) startupPanic(s.message());

    static server::Router router;
    router.handle("/", server::Handler{pageHandler, &layout});

    std::string addr;
    int fd = server::listenAll(8000, addr);
    if (fd < 0) return 0;
    static server::ReactorPool pool(usableCpus(), router);
    server::acceptLoop(fd, addr, pool);
    // Reactor threads are still running: leave without running destructors.
    _exit(0);
}
