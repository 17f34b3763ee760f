#pragma once
// Failure as a cheap value: success is an empty pointer and costs nothing; a failure holds one
// shared message. Thread-compatible: a Status may be copied and read from any thread.

#include <memory>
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
        s.message_ = std::make_shared<const std::string>(std::move(message));
        return s;
    }
    bool ok() const { return message_ == nullptr; }
    /// The failure's message; the empty text for success.
    std::string_view message() const { return message_ ? std::string_view(*message_) : std::string_view(); }

private:
    std::shared_ptr<const std::string> message_;
};

}  // namespace tmpl
