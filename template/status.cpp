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

uint32_t columnOf(std::string_view source, uint32_t pos) {
    if (pos > source.size()) return 0;
    const size_t lineStart = source.substr(0, pos).rfind('\n');
    return pos - static_cast<uint32_t>(lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
}

}  // namespace tmpl
