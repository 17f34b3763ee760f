#pragma once
// Failure as a cheap value: success is a null pointer, so making, returning, testing and dropping
// a success costs a store and a compare (once ok() has said yes, the compiler knows there is
// nothing to release). A failure holds one shared message, counted by a reference count of its
// own. Thread-compatible: a Status may be copied and read from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tmpl {

class [[nodiscard]] Status {
  public:
    /// Success.
    Status() = default;
    /// A failure with the given message.
    static Status error(std::string message) {
        Status s;
        s.failure_ = new Failure{std::move(message)};
        return s;
    }

    Status(const Status& o) noexcept : failure_(o.failure_) {
        if (failure_) failure_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Status(Status&& o) noexcept : failure_(std::exchange(o.failure_, nullptr)) {}
    Status& operator=(const Status& o) noexcept {
        Status copy(o);
        std::swap(failure_, copy.failure_);
        return *this;
    }
    Status& operator=(Status&& o) noexcept {
        Status taken(std::move(o));
        std::swap(failure_, taken.failure_);
        return *this;
    }
    ~Status() {
        if (failure_) release(failure_);
    }

    bool ok() const { return failure_ == nullptr; }
    /// The failure's message; the empty text for success.
    std::string_view message() const {
        return failure_ ? std::string_view(failure_->message) : std::string_view();
    }

  private:
    struct Failure {
        const std::string message;
        std::atomic<long> refs{1};
    };

    // Out of the way of the success path, which never gets here.
    [[gnu::noinline]] static void release(Failure* f) noexcept {
        if (f->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
    }

    Failure* failure_ = nullptr;
};

/// The message of a failure at a place in a layout, the one form every stage uses:
/// "template: NAME:LINE:COLUMN: DESCRIPTION". A line of 0 is left out, and so is a column of 0.
std::string placed(std::string_view name, uint32_t line, uint32_t column, std::string_view description);

/// The column, from 1, of byte `pos` of `source`; 0 when `pos` lies beyond it.
uint32_t columnOf(std::string_view source, uint32_t pos);

}  // namespace tmpl
