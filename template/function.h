#pragma once
// Functions as the evaluator sees them: a signature and a pointer. The built-ins and the
// escaping steps are both described this way; a layout finds them by name.

#include <array>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>

#include "template/status.h"
#include "template/value.h"

namespace tmpl {

/// What a function may use while it runs. The arena lives for the whole render; texts a function
/// returns must live in it (or be views of its arguments, which live at least as long).
struct CallContext {
    std::pmr::memory_resource* arena;
};

/// Kinds of evaluation failure that a tool may explain further (Status::code()), with what
/// Status::detail() then holds. Every other evaluation failure is Other, with no detail.
enum class EvalProblem : uint8_t {
    Other,
    /// A field the record type lacks; detail: the type's name, a line feed, the field's name.
    NoField,
    /// A field asked of a value that is not a record; detail: the value's type name.
    FieldOfNonRecord,
    /// Two values of kinds that a comparison cannot compare; detail: the two values' Kind, one byte
    /// each, in operand order.
    IncompatibleTypes,
};

/// Parameter types of the language: "any value" and "text".
enum class Param : uint8_t { Any, Text };

/// How a function gets its operands: all evaluated before the call (No), or one at a time by the
/// evaluator, which ends the scan at the first operand that is false (and) or true (or).
enum class Lazy : uint8_t { No, UntilFalse, UntilTrue };

/// The built-ins that escape text for a kind of place, which the escaping analysis merges with
/// the steps it appends: html (HTML text) and urlquery (URL components).
enum class Escaper : uint8_t { None, Html, Url };

/// A callable of the language. Arity: with `variadic`, at least `fixed` arguments; otherwise
/// exactly `fixed`. Every parameter is Param::Any except the first, which is `first`.
struct Function {
    std::string_view name;
    uint8_t fixed;
    bool variadic;
    Param first;
    /// and, or: the evaluator takes the operands one at a time itself, deciding each with
    /// isTrue. Their `call` still works on operands that are all evaluated already: it returns
    /// the first operand that stops the scan, else the last one.
    Lazy lazy;
    /// Runs the function. On success sets `result`; a failure stops the evaluation.
    Status (*call)(CallContext& ctx, std::span<const Value> args, Value& result);
    /// Optional: what `call` does with exactly one argument that is a text, for functions that
    /// then cannot fail (they may still throw, as `call` may). Only for a function that accepts
    /// one argument and is not lazy: the evaluator takes this shorter way without checking the
    /// arity again. The escaping steps, which run on every printed value, have it.
    std::string_view (*onText)(std::pmr::memory_resource* arena, std::string_view text) = nullptr;
    /// With `onText`: `call` with exactly one integer or boolean argument does what `onText` does
    /// with the argument's printed form (its decimal digits, true or false), so the evaluator may
    /// format such a value in a buffer of its own and call `onText`.
    bool scalarAsText = false;
    /// html, urlquery: the kind of escaping the function does.
    Escaper escaper = Escaper::None;
    /// With `onText`: a text that is not empty may be mapped in pieces, cut anywhere but inside
    /// a UTF-8 character, and the pieces' results joined are the whole text's result. The
    /// evaluator maps a large printed text so, writing each piece's result as it comes, so that
    /// no escaped copy of the whole text is ever held.
    bool byPieces = false;
    /// With `onText`: the bytes it may rewrite (a text::StopTable: stops[b] != 0). A text that is
    /// not empty and holds none of them is returned as it is, so that the evaluator may write
    /// such a text without the call. Null: the function makes no such promise.
    const std::array<uint8_t, 256>* stops = nullptr;
};

/// The names of the built-in functions, the only function names a layout may write; their
/// number is the size of this list.
inline constexpr auto kBuiltinNames = std::to_array<std::string_view>({
    "and",    "call",    "html",     "index", "slice", "js", "len", "not", "or", "print",
    "printf", "println", "urlquery", "eq",    "ge",    "gt", "le",  "lt",  "ne",
});

/// The built-in function of that name, or nullptr. The table is a constant: safe to read from
/// any thread, and its entries live until the process ends.
const Function* findBuiltin(std::string_view name);

/// The truth of a value, as if, with, range, and, or and not decide it.
bool isTrue(const Value& v);

}  // namespace tmpl
