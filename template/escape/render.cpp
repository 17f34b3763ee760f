#include "template/escape/render.h"

#include <malloc.h>
#include <pthread.h>

#include <cstring>
#include <functional>

#include "template/escape/analysis.h"
#include "template/eval.h"

namespace escape {
namespace {

/// Runs `work` on a new thread with a stack of `stackBytes` and waits for it. Returns the error
/// number when the thread cannot be started.
int runOnOwnStack(const std::function<void()>& work, size_t stackBytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return rc;
    int rc = pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(
            &thread, &attr,
            [](void* arg) -> void* {
                (*static_cast<const std::function<void()>*>(arg))();
                return nullptr;
            },
            const_cast<std::function<void()>*>(&work));
    }
    pthread_attr_destroy(&attr);
    if (rc == 0) rc = pthread_join(thread, nullptr);
    return rc;
}

}  // namespace

Renderer::Renderer(tmpl::Set& set, std::string_view name, Bodies bodies)
    : set_(set), name_(name), bodies_(bodies) {}

void Renderer::releaseBodies() {
    for (std::string_view name : program_->names()) {
        if (tmpl::Template* t = set_.find(name)) tmpl::Body().swap(t->body);
    }
    // The tree was allocated in many small pieces, among the analysis's own (freed) copies:
    // without a trim the freed heap stays mapped.
    malloc_trim(0);
}

tmpl::Status Renderer::analyseLocked(const tmpl::Value& data) {
    tmpl::Status failure;
    int rc = runOnOwnStack(
        [&] {
            failure = analyse(set_, name_);
            if (!failure.ok()) return;
            program_ = tmpl::Program::compile(set_, name_, data);
            if (bodies_ == Bodies::Release) releaseBodies();
        },
        kAnalysisStackBytes);
    if (rc != 0)
        return tmpl::Status::error(std::string("cannot start the layout analysis: ") + std::strerror(rc));
    if (!failure.ok()) {
        failure_ = std::move(failure);
        outcome_.store(Outcome::Failed, std::memory_order_release);
    } else {
        template_ = program_->find(name_);
        outcome_.store(Outcome::Succeeded, std::memory_order_release);
    }
    return {};
}

tmpl::Status Renderer::render(tmpl::Output& out, const tmpl::Value& data, std::pmr::memory_resource* arena) {
    Outcome o = outcome_.load(std::memory_order_acquire);
    if (o == Outcome::NotAnalysed) {
        std::lock_guard<std::mutex> lock(mutex_);
        o = outcome_.load(std::memory_order_relaxed);
        if (o == Outcome::NotAnalysed) {
            if (tmpl::Status s = analyseLocked(data); !s.ok()) return s;
            o = outcome_.load(std::memory_order_relaxed);
        }
    }
    if (o == Outcome::Failed) return failure_;
    return tmpl::run(*program_, *template_, out, data, arena);
}

tmpl::Status Renderer::failure() const {
    if (outcome_.load(std::memory_order_acquire) != Outcome::Failed) return {};
    return failure_;
}

}  // namespace escape
