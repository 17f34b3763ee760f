#pragma once
// Text forms of values and the printf formatting language. Pure functions; benchmark changes.

#include <memory_resource>
#include <span>
#include <string>
#include <string_view>

#include "template/value.h"

namespace tmpl {

/// Appends the text form of v (the absent value as "<nil>"), as print writes it.
void appendText(std::pmr::string& out, const Value& v);

/// Appends the operands joined as the print built-in joins them.
void appendPrint(std::pmr::string& out, std::span<const Value> args);

/// Appends what printf writes for the format and operands. Never fails.
void appendPrintf(std::pmr::string& out, std::string_view format, std::span<const Value> args);

/// The type name of v ("string", "int", "main.Todo", ...); "<nil>" for the absent value.
std::string_view typeName(const Value& v);

}  // namespace tmpl
