#pragma once
// Failure as a cheap value: success is a null pointer, so making, returning, testing and dropping
// a success costs a store and a compare (once ok() has said yes, the compiler knows there is
// nothing to release). A failure holds one shared message, counted by a reference count of its
// own; a failure at a place in a layout also holds that place, and every stage (parser,
// evaluator, escaping analysis) reports its failures this way. Thread-compatible: a Status may be
// copied and read from any thread.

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
    /// A failure with the given message, of the kind `code` where a stage tells kinds apart, with
    /// `detail`: data of that kind for tools that explain failures (never shown as it is).
    static Status error(std::string message, uint8_t code = 0, std::string detail = {}) {
        Status s;
        s.failure_ = new Failure{std::move(message), {}, std::move(detail), 0, 0, 0, code};
        return s;
    }
    /// A failure at a place in a layout: its message is placed(name, line, column, description).
    static Status at(std::string_view name, uint32_t line, uint32_t column, std::string_view description,
                     uint8_t code = 0, std::string_view detail = {});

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
    // Inline everywhere: a success is dropped on every write of a render.
    [[gnu::always_inline]] ~Status() {
        if (failure_) release(failure_);
    }

    bool ok() const { return failure_ == nullptr; }
    /// The failure's message; the empty text for success.
    std::string_view message() const {
        return failure_ ? std::string_view(failure_->message) : std::string_view();
    }
    /// The message without the place in front of it; the whole message for a failure made by
    /// error(), and the empty text for success.
    std::string_view description() const { return message().substr(failure_ ? failure_->description : 0); }
    /// The place of a failure made by at(); the empty name and 0 otherwise.
    std::string_view templateName() const {
        return failure_ ? std::string_view(failure_->name) : std::string_view();
    }
    uint32_t line() const { return failure_ ? failure_->line : 0; }
    uint32_t column() const { return failure_ ? failure_->column : 0; }
    /// The kind given when the failure was made; 0 for success.
    uint8_t code() const { return failure_ ? failure_->code : 0; }
    /// The data given with the kind; the empty text for success and where none was given.
    std::string_view detail() const {
        return failure_ ? std::string_view(failure_->detail) : std::string_view();
    }

  private:
    struct Failure {
        const std::string message;
        const std::string name;
        const std::string detail;
        const uint32_t line, column;
        const size_t description;  ///< where the description starts in `message`
        const uint8_t code;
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
