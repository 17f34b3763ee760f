#pragma once
// The parsed form of a layout: bodies of elements, pipelines, commands and operands.
//
// Plain values: copying a body copies the whole subtree (the escaping analysis makes derived
// copies this way). Texts are views into storage owned by the template set (the layout source,
// or texts the set keeps), so a copy stays valid as long as the set lives. Positions are byte
// offsets into the layout source; lines count from 1.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "template/function.h"

namespace tmpl {

/// A copyable owning pointer: copying deep-copies the pointee. Empty when default-constructed.
template <typename T>
class Box {
  public:
    Box() = default;
    explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
    Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Box(Box&&) noexcept = default;
    Box& operator=(const Box& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Box& operator=(Box&&) noexcept = default;
    explicit operator bool() const { return p_ != nullptr; }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    T* get() const { return p_.get(); }

  private:
    std::unique_ptr<T> p_;
};

/// The value of a number literal: up to four representations, each flagged as present.
struct Number {
    bool isInt = false, isUint = false, isFloat = false, isComplex = false;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    double re = 0, im = 0;
};

struct Pipeline;

/// Names in `fields` are written without their dots: .A.B has the fields {"A", "B"}. For a field
/// chain, a chain and a parenthesized pipeline, `text` is the whole operand as written.
enum class OperandKind : uint8_t {
    Field,     ///< .A.B: `fields`
    Variable,  ///< $x.A.B: `text` is the variable ("$x"), `fields` the names after it
    Dot,       ///< .
    Nil,       ///< nil
    Bool,      ///< true, false: `boolean`
    Number,    ///< number, complex or character constant: `text` as written, `number`
    String,    ///< string or raw string: `text` as written (quotes included), `value`
    Function,  ///< identifier: `text` is the name, `function` the function once resolved
    Pipeline,  ///< ( P ): `pipeline`
    Chain,     ///< a function name or ( P ) followed by fields: `inner`, `fields`
};

struct Operand {
    OperandKind kind = OperandKind::Nil;
    uint32_t pos = 0;
    uint32_t line = 0;
    std::string_view text;
    std::vector<std::string_view> fields;
    std::string_view value;  ///< string literal's value (in storage owned by the set)
    bool boolean = false;
    Number number;
    /// Function: the function, resolved when the set is built (built-ins) or when the escaping
    /// analysis appends a step. nullptr means "look it up by `text`".
    const Function* function = nullptr;
    Box<Pipeline> pipeline;  ///< Pipeline
    Box<Operand> inner;      ///< Chain: the function name or parenthesized pipeline
};

struct Command {
    uint32_t pos = 0;
    uint32_t line = 0;
    std::vector<Operand> operands;  ///< at least one
};

struct Pipeline {
    uint32_t pos = 0;
    uint32_t line = 0;
    bool isAssign = false;                    ///< variables set with "=" rather than declared with ":="
    std::vector<std::string_view> variables;  ///< zero, one or two, such as "$x"
    std::vector<Command> commands;            ///< at least one once parsed
};

enum class NodeKind : uint8_t { Text, Action, If, Range, With, Break, Continue, Template };

/// One element of a body. `pos` and `line` are those of the token that begins it: the first token
/// of the pipeline for Action, If, Range and With; the name for Template; the keyword for Break
/// and Continue. An else if is an `elseBody` holding one If node. A block leaves a Template node
/// with its pipeline (and the set gains the block's template); comments and defines leave nothing.
struct Node {
    NodeKind kind = NodeKind::Text;
    uint32_t pos = 0;
    uint32_t line = 0;
    std::string_view text;       ///< Text: the bytes; Template: the called template's name
    Box<Pipeline> pipeline;      ///< Action, If, Range, With; Template when it has one
    std::vector<Node> body;      ///< If, Range, With
    std::vector<Node> elseBody;  ///< If, Range, With (empty when there is none)
};

using Body = std::vector<Node>;

}  // namespace tmpl
