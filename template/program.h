#pragma once
// The compiled form of a template set: each template as a flat list of operations that one loop
// runs (template/eval.cpp), built once after the set is final (after the escaping analysis).
//
// Operations work on a stack of values: an operand pushes its value, a function call replaces
// its arguments by its result, a pipeline leaves its value on top. Variables live in slots of one
// variable stack, numbered from the base of the template call; a slot number is the number of
// variables in scope where the variable is declared, known when compiling. The only variables
// whose presence is not known beforehand are those declared inside an operand of and/or that the
// scan may skip; they keep a flag saying whether they were set, and a lookup that may reach one
// checks the candidates in order (see OpCode::Checked).
//
// Texts point into the set (layout source, kept texts); a compiled set lives no longer than its
// set. Read-only once built: any number of renders may run it at once.

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "template/function.h"
#include "template/output.h"
#include "template/set.h"
#include "template/status.h"
#include "template/value.h"

namespace tmpl {

enum class OpCode : uint8_t {
    // Elements. `a` is a jump target (an index into the template's ops) where one is named.
    Text,                  ///< writes text/len
    Print,                 ///< pops a value and writes its printed form
    PrintStep,             ///< pops a value, maps it with head->f (an escaping step) and writes the result
    PrintStepDot,          ///< the same with dot, without the stack (one per HeadKind, in its order)
    PrintStepDotField,     ///< ... with the field head->field of dot
    PrintStepSlot,         ///< ... with variable head->slot
    PrintStepSlotField,    ///< ... with the field head->field of variable head->slot
    Pop,                   ///< drops the top value
    JumpIfFalse,           ///< pops a value; jumps to a when it is false
    JumpIfFalseDot,        ///< the same with dot (one per HeadKind, as for PrintStep)
    JumpIfFalseDotField,   ///< ... with a field of dot
    JumpIfFalseSlot,       ///< ... with a variable
    JumpIfFalseSlotField,  ///< ... with a field of a variable
    With,        ///< pops a value; when true, enters a with body (dot becomes the value), else jumps to a
    EndWith,     ///< leaves the with body: dot goes back
    Jump,        ///< jumps to a
    RangeStart,  ///< pops the list: fails on a non-list; empty: jumps to a (exit) or to len (else)
    RangeNext,   ///< next item as dot, or leaves the range and jumps to a; n: variables to bind
    RangeIndex,  ///< pushes the current item's index
    Break,       ///< leaves the innermost range: jumps to a
    Continue,    ///< goes on with the innermost range's next item at a
    CallDepth,   ///< fails when template calls are nested as deep as allowed (text: the name)
    Call,        ///< pops the argument and calls callee; a: the caller's variables in scope
    Return,      ///< ends the template (and the evaluation, in the evaluated template)
    Fail,        ///< fails with the message text/len
    // Operands and commands.
    Dot,           ///< pushes dot
    Const,         ///< pushes *value
    Slot,          ///< pushes variable a
    Checked,       ///< pushes the first set candidate of variable
    Declare,       ///< variable a = top (flag 1: also marks it set)
    Store,         ///< variable a = top (an assignment)
    StoreChecked,  ///< the first set candidate = top; fails when none is set
    Clear,         ///< marks variables a .. a+n-1 not set
    DotFields,     ///< pushes the field chain `fields` (n names) of dot; flag 1: more operands follow
    Fields,        ///< replaces the top value by its field chain; flag as DotFields
    Nip,           ///< drops the value below the top one (a command's unused piped value)
    CheckText,     ///< fails unless the top value (first argument of f) is a text
    CheckPiped,    ///< fails unless the top value (piped into f) is a text
    Invoke,        ///< calls f with the top n values; flag 1: the piped value is below the others
    Lazy,          ///< and (flag bit 0) / or: when the top value decides, jumps to a with it
};

/// One name of a field chain, with the index it has in the record type met when compiling.
struct FieldStep {
    std::string_view name;
    const RecordType* guard = nullptr;  ///< when the record has this type, the field is `index`
    uint32_t index = 0;
};

/// Where an op takes its value: the top of the stack, or an operand it evaluates itself (the
/// commonest ones, so that the whole action is one op). The op code says which (PrintStep and
/// JumpIfFalse come in one variant per kind, in this order).
enum class HeadKind : uint8_t { Stack, Dot, DotField, Slot, SlotField };

struct Head {
    HeadKind kind = HeadKind::Stack;
    uint32_t slot = 0;  ///< Slot, SlotField
    uint32_t pos = 0;   ///< where the operand is, for its failures
    uint32_t line = 0;
    FieldStep field;              ///< DotField, SlotField
    const Function* f = nullptr;  ///< PrintStep: the escaping step
    std::string_view prefix;      ///< with flag 1 on the op: a text element written first
};

/// A variable whose lookup must check which of its candidates is set: the slots declaring the
/// name that are in scope, innermost first, down to the first one that is always set (if any).
struct CheckedVariable {
    std::string_view name;
    std::vector<uint32_t> slots;  ///< slot numbers; kMaybeUnset marks one that may be unset
};
inline constexpr uint32_t kMaybeUnset = 1u << 31;

struct Op {
    OpCode code;
    uint8_t flag = 0;
    uint16_t pad = 0;
    uint32_t n = 0;
    uint32_t a = 0;
    uint32_t len = 0;
    uint32_t pos = 0;   ///< where a failure of the op is reported: byte offset in the source
    uint32_t line = 0;  ///< and line
    // What the op works with; which member is meant follows from `code`.
    union {
        const char* text = nullptr;
        const Function* f;
        const FieldStep* fields;
        const Value* value;
        const struct CheckedVariable* variable;
        const Head* head;
        const struct CompiledTemplate* callee;
    };
};

static_assert(sizeof(Op) == 32);

struct CompiledTemplate {
    std::string_view name;
    bool hasBody = false;
    uint32_t slots = 1;  ///< variables used at most ($ included)
    std::vector<Op> ops;
};

/// A compiled template set. Build with compile(); read by any number of renders at once.
class Program {
  public:
    /// Compiles every template that evaluating `root` can reach. `sample` is data of the kind the
    /// renders will pass: its record types (and those of its fields and items) decide the field
    /// indices the program tries first. Recurses as deep as the layout nests: call on a large stack.
    static std::unique_ptr<Program> compile(const Set& set, std::string_view root, const Value& sample);

    /// The compiled template of that name, or nullptr when `root` cannot reach it.
    const CompiledTemplate* find(std::string_view name) const;
    const Set& set() const { return *set_; }
    /// The names of the compiled templates.
    std::vector<std::string_view> names() const;

  private:
    friend class Compiler;
    const Set* set_ = nullptr;
    std::unordered_map<std::string_view, std::unique_ptr<CompiledTemplate>> templates_;
    std::deque<Value> values_;
    std::deque<std::string> texts_;
    std::deque<std::vector<FieldStep>> fields_;
    std::deque<CheckedVariable> variables_;
    std::deque<Head> heads_;
};

/// Runs `t` of `program` as tmpl::execute does (template/eval.h).
Status run(const Program& program, const CompiledTemplate& t, Output& out, const Value& data,
           std::pmr::memory_resource* arena);

}  // namespace tmpl
