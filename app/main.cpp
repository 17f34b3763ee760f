// Start-up: read the layout, build the template set, serve the page on port 8000.

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/handler.h"
#include "server/listener.h"
#include "server/log.h"
#include "server/reactor.h"
#include "server/read_file.h"
#include "server/router.h"

namespace {

// Ends the process after a start-up failure: the message, a blank line, the task trace, status 2.
[[noreturn]] void startupPanic(std::string_view message) {
    std::string text = "panic: ";
    text += message;
    text += "\n\nmain task [running]:\n\tstart-up, loading " + std::string(app::kLayoutPath) + "\n";
    server::writeStderr(text);
    _exit(2);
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

// Ends the process when it cannot serve: the socket cannot be opened or accepting failed for
// good. One line naming the port and the system's reason, status 1, so a supervisor sees a
// failure (and may start it again) rather than a clean stop.
[[noreturn]] void servingFailure(const std::string& error) {
    server::writeStderr(error + "\n");
    _exit(1);
}

}  // namespace

int main() {
    returnLargeBlocks();
    std::string content;
    if (std::string error = server::readWholeFile(app::kLayoutPath, content); !error.empty())
        startupPanic(error);
    static app::Layout layout;
    if (tmpl::Status s = layout.load(std::move(content)); !s.ok()) startupPanic(s.message());

    static server::Router router;
    router.handle("/", server::Handler{app::pageHandler, &layout});

    std::string addr;
    std::string error;
    int fd = server::listenAll(8000, addr, error);
    if (fd < 0) servingFailure(error);
    server::ReactorPool* pool = server::ReactorPool::start(reactorCpus(), router, error);
    if (pool == nullptr) servingFailure(error);
    // Reactor threads are still running when accepting ends: leave without running destructors.
    servingFailure(server::acceptLoop(fd, addr, *pool));
}
