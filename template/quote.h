#pragma once
// The quoted form of texts and the U+ form of characters, as messages and printf show them.

#include <string>
#include <string_view>

namespace tmpl {

/// Appends s between double quotes with backslash escapes (\" \\ \a \b \f \n \r \t \v, \xHH for
/// other controls, DEL and invalid UTF-8 bytes, \uHHHH or \UHHHHHHHH for unprintable characters).
/// With asciiOnly, every non-ASCII character is escaped too.
void appendQuoted(std::string& out, std::string_view s, bool asciiOnly = false);
std::string quoted(std::string_view s);

/// Appends the %#U form: "U+0023 '#'" for a printable character, "U+000C" otherwise.
void appendCodePoint(std::string& out, char32_t c);

/// Whether c is printable: a letter, mark, number, punctuation or symbol, or the ASCII space.
bool isPrintable(char32_t c);

}  // namespace tmpl
