#pragma once
// The values of literals as a layout writes them: strings, raw strings, character constants and
// numbers. Pure functions.

#include <string>
#include <string_view>

#include "template/ast.h"

namespace tmpl {

/// The value of a string literal written with double quotes or back quotes (quotes included).
/// Returns false if the literal is not valid (a bad escape); then the message is "invalid syntax".
bool unquoteString(std::string_view literal, std::string& value);

enum class NumberForm : uint8_t { Number, Complex, CharConstant };

/// The value of a number, complex number or character constant token, written as `text`.
/// On failure returns false and sets `message` (such as: illegal number syntax: "0x").
bool parseNumber(std::string_view text, NumberForm form, Number& n, std::string& message);

}  // namespace tmpl
