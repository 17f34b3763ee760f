/*
 * Runs a callable to its end on a new thread whose stack size the caller picks, and turns the
 * error number of a failed start into a Status for callers that want one.
 */
#include "template/own_stack.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace tmpl {

int runOnOwnStack(const std::function<void()>& work, size_t stackBytes) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return rc;
    int rc = pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread{};
    if (rc == 0) {
        // The thread gets a pointer to the caller's own function object, not a copy. The object
        // outlives its use because the caller waits in the join below.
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

Status cannotStart(std::string_view what, int error) {
    std::string message = "cannot start the ";
    message += what;
    message += ": ";
    message += std::strerror(error);
    return Status::error(std::move(message));
}

Status runDeepWork(std::string_view what, const std::function<void()>& work, size_t stackBytes) {
    if (int rc = runOnOwnStack(work, stackBytes); rc != 0) return cannotStart(what, rc);
    return Status();
}

}  // namespace tmpl
