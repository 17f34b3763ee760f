#pragma once
// Places in a layout for diagnostics: byte offsets and byte columns turned into lines and
// columns counted in characters, as an editor counts them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/check.h"

namespace check {

class Lines {
  public:
    explicit Lines(std::string_view text);

    /// The number of lines (a text that ends with a line feed has an empty last line after it).
    int count() const { return static_cast<int>(starts_.size()); }
    /// Line `line` (from 1) without its line feed; empty past the end.
    std::string_view line(int line) const;
    /// The byte offset where line `line` starts (the text's size past the end).
    size_t startOf(int line) const;

    /// The place of the `bytes` bytes at byte `pos` (at least one character).
    Place span(size_t pos, size_t bytes) const;
    /// The place of the action whose pipeline starts at byte `pos`: up to its "}}" when that is on
    /// the same line, else the rest of the line.
    Place action(size_t pos) const;
    /// The place of the token at byte `pos`: a whole action when `pos` is at its "{{", else up to
    /// the first space, parenthesis, pipe or "}}".
    Place token(size_t pos) const;
    /// A place given by a line and a column counted in bytes (0: the line's first character).
    Place byteColumn(uint32_t line, uint32_t column) const;
    /// The first action on line `line` (its first character that is not a space when it holds
    /// none; line 0: the first line).
    Place actionOnLine(uint32_t line) const;
    /// The first character of line `line` (0: the first line).
    Place lineStart(uint32_t line) const;
    /// The byte offset of a line and a column counted in characters.
    size_t offsetOf(int line, int column) const;

  private:
    /// The column of byte `pos` (a character boundary).
    int columnOf(size_t pos) const;

    struct Mark {
        size_t offset;  ///< a character boundary
        int column;     ///< its column
    };
    std::string_view text_;
    std::vector<size_t> starts_;  ///< offset of the first byte of each line
    std::vector<Mark> marks_;     ///< every line's start, and a boundary every KiB or so of a line
};

/// The bytes of the character at `i` of `text`: a whole UTF-8 sequence, else one byte (a byte
/// that starts no valid sequence counts as a character of its own).
size_t charLength(std::string_view text, size_t i);
/// Characters in `bytes`, counted as charLength() counts them.
int characters(std::string_view bytes);
/// "\xNN" for a byte.
std::string escapedByte(unsigned char c);
/// `text` as a JSON string, quotes included; a byte that is not UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);
/// `text` with its control bytes (but tabs in a source line, see the human format) and the bytes
/// that are not UTF-8 shown as "\\xNN".
std::string visible(std::string_view text);

/// "; steps: A, B" for an explained action's escaping steps, or "; no escaping step".
std::string stepsText(const std::vector<std::string>& steps);

/// The byte offset of the `column`th character of `line` (its size past the end).
size_t byteOfColumn(std::string_view line, int column);

}  // namespace check
