/*
 * Formats the message of a failure at a place in a layout, builds the Status that holds it, and
 * turns byte offsets into columns.
 */
#include "template/status.h"

namespace tmpl {

std::string placed(std::string_view name, uint32_t line, uint32_t column, std::string_view description) {
    std::string m = "template: ";
    m += name;
    if (line != 0) {
        m += ':';
        m += std::to_string(line);
    }
    if (column != 0) {
        m += ':';
        m += std::to_string(column);
    }
    m += ": ";
    m += description;
    return m;
}

Status Status::at(std::string_view name, uint32_t line, uint32_t column, std::string_view description,
                  uint8_t code, std::string_view detail) {
    std::string message = placed(name, line, column, description);
    // The description ends the message, so this holds whichever parts of the place were left out.
    const size_t start = message.size() - description.size();
    Status s;
    s.failure_ =
        new Failure{std::move(message), std::string(name), std::string(detail), line, column, start, code};
    return s;
}

uint32_t columnOf(std::string_view source, uint32_t pos) {
    if (pos > source.size()) return 0;
    // For "ab\ncd" and pos 4 the newline is at 2, so the column is 4 - 3 + 1 = 2. Columns count
    // bytes, not characters.
    const size_t lineStart = source.substr(0, pos).rfind('\n');
    return pos - static_cast<uint32_t>(lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
}

}  // namespace tmpl
