// Start-up: read the layout, build the template set, serve the page on port 8000.

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/page.h"
#include "server/listener.h"
#include "server/log.h"
#include "server/reactor.h"
#include "server/read_file.h"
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
    server::writeStderr(text);
    _exit(2);
}

// The response writer as the layout language's output.
class ResponseOutput final : public tmpl::Output {
  public:
    explicit ResponseOutput(server::Response& w) : w_(w) {}
    tmpl::Status write(std::string_view bytes) override {
        return w_.write(bytes) ? tmpl::Status() : tmpl::Status::error("write to the connection failed");
    }
    // A long render lets the reactor's other connections run, and stops once its peer is gone.
    tmpl::Status checkpoint() override {
        return w_.checkpoint() ? tmpl::Status() : tmpl::Status::error("the connection was reset");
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
        // Renders need only the compiled program: the parsed tree's memory goes back.
        renderer = std::make_unique<escape::Renderer>(*set, kLayoutPath, escape::Renderer::Bodies::Release);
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

// One reactor thread per CPU this process may run on (which may be fewer than the machine has),
// each kept on its CPU; when that set is unknown, one unplaced reactor per CPU of the machine.
std::vector<int> reactorCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    if (cpus.empty()) cpus.assign(std::max(1u, std::thread::hardware_concurrency()), -1);
    return cpus;
}

// Memory taken by a burst of large requests comes back: blocks from 128 KiB up (grown head
// buffers, long computed texts, arena blocks) are mapped on their own and unmapped when freed,
// at a fixed threshold (the allocator would otherwise raise it after each such free and keep
// later large blocks in its heaps), and free memory at the top of a heap is returned early.
void returnLargeBlocks() {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace

int main() {
    returnLargeBlocks();
    std::string content;
    if (std::string error = server::readWholeFile(kLayoutPath, content); !error.empty()) startupPanic(error);
    static Layout layout;
    if (tmpl::Status s = layout.load(std::move(content)); !s.ok()) startupPanic(s.message());

    static server::Router router;
    router.handle("/", server::Handler{pageHandler, &layout});

    std::string addr;
    int fd = server::listenAll(8000, addr);
    if (fd < 0) return 0;
    static server::ReactorPool pool(reactorCpus(), router);
    server::acceptLoop(fd, addr, pool);
    // Reactor threads are still running: leave without running destructors.
    _exit(0);
}
