/*
 * Runs the escaping analysis and the compile step on the first render, then evaluates the compiled
 * program. Callers that find the outcome undecided queue on the mutex and look again, so one of
 * them does the work. program_, template_ and failure_ are filled before the release store of
 * outcome_; a reader whose acquire load sees a final outcome can therefore use them without the
 * lock.
 */
#include "template/escape/render.h"

#include <malloc.h>

#include <cstring>

#include "template/escape/analysis.h"
#include "template/own_stack.h"

namespace escape {

Renderer::Renderer(tmpl::Set& set, std::string_view name, Bodies bodies)
    : set_(set), name_(name), bodies_(bodies) {}

void Renderer::releaseBodies() {
    for (std::string_view name : program_->names()) {
        // Swapping with a temporary gives up the body's storage at once, where clearing could keep
        // its capacity.
        if (tmpl::Template* t = set_.find(name)) tmpl::Body().swap(t->body);
    }
    // The tree was allocated in many small pieces, among the analysis's own (freed) copies:
    // without a trim the freed heap stays mapped.
    malloc_trim(0);
}

tmpl::Status Renderer::analyseLocked(const tmpl::Value& data) {
    tmpl::Status failure;
    int rc = tmpl::runOnOwnStack(
        [&] {
            failure = analyse(set_, name_);
            if (!failure.ok()) return;
            program_ = tmpl::Program::compile(set_, name_, data);
            if (bodies_ == Bodies::Release) releaseBodies();
        },
        kAnalysisStackBytes);
    // outcome_ is left untouched here, so the next render tries the analysis again.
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
