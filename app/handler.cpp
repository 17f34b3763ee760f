#include "app/handler.h"

#include <array>
#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "app/page.h"

namespace app {
namespace {

// The response writer as the layout language's output. It lends the render the rest of the
// response's body buffer, so that most writes are copied there without a call, and hands what was
// copied back to the response before anything else reaches it.
class ResponseOutput final : public tmpl::Output {
  public:
    explicit ResponseOutput(server::Response& w) : w_(w) { lendBodyRoom(); }
    ResponseOutput(const ResponseOutput&) = delete;
    ResponseOutput& operator=(const ResponseOutput&) = delete;
    ~ResponseOutput() override { w_.commitBody(filled()); }

    tmpl::Status write(std::string_view bytes) override {
        w_.commitBody(filled());
        const bool ok = w_.write(bytes);
        lendBodyRoom();
        return ok ? tmpl::Status() : tmpl::Status::error("write to the connection failed");
    }
    // A write in pieces reaches the response as the one write it stands for.
    tmpl::Status beginWrite(size_t total) override {
        w_.commitBody(filled());
        lend(nullptr, 0);
        return w_.beginWrite(total) ? tmpl::Status() : tmpl::Status::error("write to the connection failed");
    }
    tmpl::Status endWrite() override {
        const bool ok = w_.endWrite();
        lendBodyRoom();
        return ok ? tmpl::Status() : tmpl::Status::error("write to the connection failed");
    }
    // A long render lets the reactor's other connections run, and stops once its peer is gone.
    tmpl::Status checkpoint() override {
        w_.commitBody(filled());
        const bool ok = w_.checkpoint();
        lendBodyRoom();
        return ok ? tmpl::Status() : tmpl::Status::error("the connection was reset");
    }

  private:
    void lendBodyRoom() {
        const std::span<char> room = w_.bodyRoom();
        lend(room.data(), room.size());
    }

    server::Response& w_;
};

// The wait for the layout's analysis on a task that shares its thread: only the task parks, and
// the thread serves its other connections meanwhile.
class TaskAnalysisWait final : public escape::AnalysisWait {
  public:
    explicit TaskAnalysisWait(server::RemoteWake w) : w_(w) {}
    void park() override { w_.parkUntilWoken(); }
    void wake() override { w_.wakeFromAnyThread(); }

  private:
    server::RemoteWake w_;
};

}  // namespace

tmpl::Status Layout::load(std::string content) {
    if (tmpl::Status s = tmpl::Set::parse(kLayoutPath, std::move(content), set_); !s.ok()) return s;
    // Renders need only the compiled program: the parsed tree's memory goes back.
    renderer_ = std::make_unique<escape::Renderer>(*set_, kLayoutPath, escape::Renderer::Bodies::Release);
    return {};
}

tmpl::Status Layout::render(tmpl::Output& out, const tmpl::Value& data, escape::AnalysisWait* wait) const {
    alignas(std::max_align_t) std::array<std::byte, 4096> scratch;
    std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
    return renderer_->render(out, data, &arena, wait);
}

void pageHandler(void* ctx, server::Response& w, const server::Request&) {
    const Layout& layout = *static_cast<const Layout*>(ctx);
    std::array<Todo, 3> items;
    TodoPageData page = makePageData(items);
    ResponseOutput out(w);
    std::optional<TaskAnalysisWait> wait;
    if (std::optional<server::RemoteWake> remote = w.remoteWake()) wait.emplace(*remote);
    (void)layout.render(out, pageValue(page), wait ? &*wait : nullptr);
}

}  // namespace app
