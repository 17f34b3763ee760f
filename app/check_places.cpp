#include "app/check_places.h"

#include <algorithm>

namespace check {

int characters(std::string_view bytes) {
    int n = 0;
    for (char c : bytes) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

Lines::Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') starts_.push_back(i + 1);
    }
}

size_t Lines::startOf(int line) const {
    if (line < 1) return 0;
    if (static_cast<size_t>(line) > starts_.size()) return text_.size();
    return starts_[static_cast<size_t>(line) - 1];
}

std::string_view Lines::line(int line) const {
    if (line < 1 || static_cast<size_t>(line) > starts_.size()) return {};
    size_t start = startOf(line);
    size_t end =
        static_cast<size_t>(line) < starts_.size() ? starts_[static_cast<size_t>(line)] - 1 : text_.size();
    return text_.substr(start, end - start);
}

Place Lines::span(size_t pos, size_t bytes) const {
    pos = std::min(pos, text_.size());
    auto after = std::upper_bound(starts_.begin(), starts_.end(), pos);
    int line = static_cast<int>(after - starts_.begin());
    size_t start = *(after - 1);
    std::string_view rest = this->line(line);
    size_t inLine = pos - start;
    size_t length = std::min(bytes, rest.size() > inLine ? rest.size() - inLine : 0);
    Place p;
    p.line = line;
    p.column = characters(rest.substr(0, inLine)) + 1;
    p.endColumn = p.column + std::max(1, characters(rest.substr(std::min(inLine, rest.size()), length)));
    return p;
}

Place Lines::action(size_t pos) const {
    pos = std::min(pos, text_.size());
    std::string_view rest = text_.substr(pos);
    size_t lineEnd = rest.find('\n');
    size_t close = rest.find("}}");
    size_t bytes = close != std::string_view::npos && (lineEnd == std::string_view::npos || close < lineEnd)
                       ? close + 2
                       : std::min(lineEnd, rest.size());
    return span(pos, bytes);
}

Place Lines::byteColumn(uint32_t line, uint32_t column) const {
    if (line == 0) line = 1;
    size_t pos = startOf(static_cast<int>(line)) + (column > 0 ? column - 1 : 0);
    return span(pos, 1);
}

Place Lines::lineStart(uint32_t line) const {
    return span(startOf(static_cast<int>(std::max<uint32_t>(line, 1))), 1);
}

size_t Lines::offsetOf(int line, int column) const {
    size_t pos = startOf(line);
    std::string_view text = this->line(line);
    int seen = 1;
    size_t i = 0;
    while (i < text.size() && seen < column) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return pos + i;
}

}  // namespace check
