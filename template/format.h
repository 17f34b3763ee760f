#pragma once
// Text forms of values and the printf formatting language. Pure functions, safe to call from any
// number of threads at once; benchmark changes (bench/format_bench.cpp).
//
// Everything is appended to the caller's string, which should use the render's arena; no other
// memory is taken except a per-thread buffer for quoted forms, reused from call to call.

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

/// Appends the operands joined as the println built-in joins them: one space between every two,
/// whatever their kinds, and a line feed at the end.
void appendPrintln(std::pmr::string& out, std::span<const Value> args);

/// Appends what printf writes for the format and operands. Never fails.
void appendPrintf(std::pmr::string& out, std::string_view format, std::span<const Value> args);

/// The type name of v ("string", "int", "main.Todo", ...); "<nil>" for the absent value.
std::string_view typeName(const Value& v);

}  // namespace tmpl
