/*
 * Turns byte positions in a layout into lines and character columns, and makes text fit to print.
 * charLength() decides what one character is, and counting, escaping and column lookup all step
 * through text by it, so they agree on malformed bytes too. Lines scans the text once to record
 * line starts and column marks; action(), token() and the lookups by line then reduce their input
 * to a byte offset and length for span(), which builds the Place. Lines keeps only a view, so the
 * text must outlive it.
 */
#include "app/check_places.h"

#include <algorithm>

namespace check {

// Reads text[i] at once, so i must be below the size. A lead byte from 0xC2 to 0xF4 announces 2 to
// 4 bytes, and each follower must have the bit form 10xxxxxx; otherwise the byte counts alone. C3
// A9 gives 2, while C3 followed by a letter gives 1.
size_t charLength(std::string_view text, size_t i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0xC2 || c >= 0xF5) return 1;
    size_t length = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text counts byte by byte, so a loop that advances by
    // the result never steps past the end.
    if (i + length > text.size()) return 1;
    for (size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
    }
    return length;
}

int characters(std::string_view bytes) {
    int n = 0;
    for (size_t i = 0; i < bytes.size(); i += charLength(bytes, i)) ++n;
    return n;
}

std::string jsonString(std::string_view text) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length = charLength(text, i);
        auto c = static_cast<unsigned char>(text[i]);
        if (length > 1 || (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')) {
            out += text.substr(i, length);
        } else if (c == '"' || c == '\\') {
            (out += '\\') += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x80) {
            ((out += "\\u00") += kHex[c >> 4]) += kHex[c & 0xF];
        } else {
            // Stray bytes are replaced one at a time, so two in a row give two replacement
            // characters.
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
        i += length;
    }
    out += '"';
    return out;
}

std::string stepsText(const std::vector<std::string>& steps) {
    std::string out = steps.empty() ? "; no escaping step" : "; steps:";
    for (size_t i = 0; i < steps.size(); ++i) (out += i ? ", " : " ") += steps[i];
    return out;
}

std::string visible(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = charLength(text, i);
        auto c = static_cast<unsigned char>(text[i]);
        // A length of 1 tells a stray high byte from the lead of a whole character, which is
        // copied as it is. Line feeds and tabs are escaped as well, so the result stays on one
        // output line.
        if (length == 1 && (c < 0x20 || c == 0x7F || c >= 0x80)) {
            out += escapedByte(c);
        } else {
            out += text.substr(i, length);
        }
        i += length;
    }
    return out;
}

size_t byteOfColumn(std::string_view line, int column) {
    size_t i = 0;
    // Column 1 or less gives 0. In "aéb", column 3 steps over one byte and then two, giving offset
    // 3.
    for (int seen = 1; i < line.size() && seen < column; ++seen) i += charLength(line, i);
    return i;
}

std::string escapedByte(unsigned char c) {
    constexpr std::string_view kHex = "0123456789abcdef";
    std::string s = "\\x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
    return s;
}

Lines::Lines(std::string_view text) : text_(text) {
    constexpr size_t kMarkBytes = 1024;
    starts_.push_back(0);
    marks_.push_back({0, 1});
    int column = 1;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\n') {
            starts_.push_back(i + 1);
            marks_.push_back({i + 1, 1});
            column = 1;
            ++i;
            continue;
        }
        // Marks inside a long line keep columnOf() from counting from the line's start. A line of
        // 3000 ASCII characters at offset 0 gets marks at 0, 1024 and 2048 with columns 1, 1025
        // and 2049. Offsets must keep rising, as columnOf() searches them by bisection.
        if (i - marks_.back().offset >= kMarkBytes) marks_.push_back({i, column});
        i += charLength(text, i);
        ++column;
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
    // The next line's start less one leaves out the line feed; the last line has none and runs to
    // the end of the text.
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
    // Cuts the span at the line's end, since a Place covers one line. At a line feed or the end of
    // the text the length is 0, and the minimum of one character below still leaves room for a
    // caret.
    size_t length = std::min(bytes, rest.size() > inLine ? rest.size() - inLine : 0);
    Place p;
    p.line = line;
    p.column = columnOf(pos);
    p.endColumn = p.column + std::max(1, characters(rest.substr(std::min(inLine, rest.size()), length)));
    return p;
}

int Lines::columnOf(size_t pos) const {
    // From the last mark at or before `pos`: a line's start, or a character boundary a little
    // before it, so that no place costs more than a short count.
    auto after = std::upper_bound(marks_.begin(), marks_.end(), pos,
                                  [](size_t p, const Mark& m) { return p < m.offset; });
    const Mark& from = *(after - 1);
    int column = from.column;
    for (size_t i = from.offset; i < pos; i += charLength(text_, i)) ++column;
    return column;
}

Place Lines::action(size_t pos) const {
    pos = std::min(pos, text_.size());
    std::string_view rest = text_.substr(pos);
    size_t lineEnd = rest.find('\n');
    size_t close = rest.find("}}");
    // A "}}" counts only before the next line feed, and the 2 added takes in the braces
    // themselves.
    size_t bytes = close != std::string_view::npos && (lineEnd == std::string_view::npos || close < lineEnd)
                       ? close + 2
                       : std::min(lineEnd, rest.size());
    return span(pos, bytes);
}

Place Lines::token(size_t pos) const {
    pos = std::min(pos, text_.size());
    std::string_view rest = text_.substr(pos);
    if (rest.starts_with("{{")) return action(pos);
    size_t end = 0;
    // A single "}" does not end the token, only a pair does. If the token is empty, the length is
    // raised to 1 below.
    while (end < rest.size() && rest.substr(end, 2) != "}}" &&
           std::string_view(" \t\r\n()|").find(rest[end]) == std::string_view::npos)
        ++end;
    return span(pos, std::max<size_t>(end, 1));
}

Place Lines::byteColumn(uint32_t line, uint32_t column) const {
    if (line == 0) line = 1;
    // Byte columns start at 1, so column 5 is four bytes after the line's start; 0 and 1 both give
    // the start.
    size_t pos = startOf(static_cast<int>(line)) + (column > 0 ? column - 1 : 0);
    return token(pos);
}

Place Lines::lineStart(uint32_t line) const {
    return span(startOf(static_cast<int>(std::max<uint32_t>(line, 1))), 1);
}

Place Lines::actionOnLine(uint32_t line) const {
    int n = static_cast<int>(std::max<uint32_t>(line, 1));
    std::string_view text = this->line(n);
    size_t at = text.find("{{");
    if (at != std::string_view::npos) return action(startOf(n) + at);
    // Without an action the place falls on the first character that is not blank, or on column 1
    // if the line is blank throughout.
    size_t first = text.find_first_not_of(" \t\r");
    return span(startOf(n) + (first == std::string_view::npos ? 0 : first), 1);
}

size_t Lines::offsetOf(int line, int column) const {
    // A column past the end of the line gives the offset of its line feed, or the text's size on
    // the last line.
    return startOf(line) + byteOfColumn(this->line(line), column);
}

}  // namespace check
