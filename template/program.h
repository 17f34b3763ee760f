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
// Texts point into the set (layout source, kept texts), or into the program's own padded copies
// when an op writes them and they are short (kPaddedText); a compiled set lives no longer than its
// set. Read-only once built: any number of renders may run it at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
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
#include "template/text.h"
#include "template/value.h"

namespace tmpl {

// The operations, X(Name): one list for the enum, the names and the evaluator's dispatch table.
//
// Every op has the fields of Op: `a`, `n`, `len`, `flag` and the union member its entry names;
// a field an entry does not mention is unused (zero). `pos` and `line` say where a failure of the
// op is reported. The stack effect is written [before -- after], top on the right; "-" is none.
// Ops with a Head come in one variant per HeadKind, in HeadKind's order, starting with the
// Stack one (see withHead below): those variants leave the stack alone, and with flag 1 they
// write head->prefix (a text element taken in) first.
//
// clang-format off
#define TMPL_OPS(X)                                                                                \
    /* ---- Elements ---- */                                                                       \
    X(Text)                 /* writes text/len                                     [-]           */ \
    X(Print)                /* writes v's printed form                             [v -- ]       */ \
    X(PrintStep)            /* maps v with head->f (an escaping step), writes it   [v -- ]       */ \
    X(PrintStepDot)         /*   ... with dot                                      [-]           */ \
    X(PrintStepDotField)    /*   ... with field head->field of dot                 [-]           */ \
    X(PrintStepSlot)        /*   ... with variable head->slot                      [-]           */ \
    X(PrintStepSlotField)   /*   ... with field head->field of variable head->slot [-]           */ \
    X(Pop)                  /* drops v                                             [v -- ]       */ \
    X(JumpIfFalse)          /* jumps to a when v is false                          [v -- ]       */ \
    X(JumpIfFalseDot)       /*   ... with dot; the variants as for PrintStep       [-]           */ \
    X(JumpIfFalseDotField)  /*   ... with field head->field of dot                 [-]           */ \
    X(JumpIfFalseSlot)      /*   ... with variable head->slot                      [-]           */ \
    X(JumpIfFalseSlotField) /*   ... with field head->field of variable head->slot [-]           */ \
    X(With)                 /* v true: enters a with body, dot = v; else jumps a   [v -- ]       */ \
    X(EndWith)              /* leaves the with body: dot goes back                 [-]           */ \
    X(Jump)                 /* jumps to a                                          [-]           */ \
    X(RangeStart)           /* fails unless v is a list (or absent); empty: jumps  [v -- ]          \
                               to a (the exit), or to len when len != 0 (the else                   \
                               body, which runs inside the range)                                */ \
    X(RangeNext)            /* next item as dot, or leaves the range, jumps to a.  [-]              \
                               n: variables it binds (0, 1: the item, 2: index and                  \
                               item); len: the first slot above them, so the item                   \
                               goes to slot len-1 and the index to slot len-2                    */ \
    X(RangeIndex)           /* the current item's index                            [ -- i]       */ \
    X(Break)                /* leaves the innermost range, jumps to a              [-]           */ \
    X(Continue)             /* the innermost range's next item: jumps to a         [-]           */ \
    X(CallDepth)            /* fails when calls nest as deep as allowed; text/len:                  \
                               the called name                                     [-]           */ \
    X(Call)                 /* calls callee with dot = v; a: the caller's                           \
                               variables in scope (the callee's base)              [v -- ]       */ \
    X(Return)               /* ends the template (and the evaluation at depth 0)   [-]           */ \
    X(Fail)                 /* fails with the message text/len                     [-]           */ \
    /* ---- Operands and commands ---- */                                                          \
    X(Dot)                  /* pushes dot                                          [ -- dot]     */ \
    X(Const)                /* pushes *value                                       [ -- c]       */ \
    X(Slot)                 /* pushes variable a                                   [ -- x]       */ \
    X(Checked)              /* pushes the first set candidate of *variable         [ -- x]       */ \
    X(Declare)              /* variable a = v; flag 1: also marks it set           [v -- v]      */ \
    X(Store)                /* variable a = v (an assignment)                      [v -- v]      */ \
    X(StoreChecked)         /* the first set candidate of *variable = v; fails                      \
                               when none is set                                    [v -- v]      */ \
    X(Clear)                /* marks variables a .. a+n-1 not set                  [-]           */ \
    X(DotFields)            /* the field chain fields[0..n) of dot; flag 1: more                    \
                               operands follow (the last field fails)              [ -- x]       */ \
    X(Fields)               /* v's field chain, as DotFields                       [v -- x]      */ \
    X(Nip)                  /* drops a command's unused piped value                [p v -- v]    */ \
    X(CheckText)            /* fails unless v (f's first argument) is a text       [v -- v]      */ \
    X(CheckPiped)           /* fails unless v (piped into f) is a text             [v -- v]      */ \
    X(Invoke)               /* calls f with the top n values; flag bit 0: the piped                 \
                               value p is below the others, and goes last; flag                     \
                               bit 1: f is print, printf or println and the next                    \
                               op prints r at once (the machine formats r in a                      \
                               buffer of its own, which the next such op reuses)   [p a.. -- r]  */ \
    X(Lazy)                 /* and (flag bit 0 set) / or (clear): when v decides,                   \
                               jumps to a keeping it; flag bit 1: a piped value p                   \
                               lies below v and is dropped then. Else drops v      [(p) v -- ]   */
// clang-format on

#define TMPL_OP_ENUMERATOR(name) name,
enum class OpCode : uint8_t { TMPL_OPS(TMPL_OP_ENUMERATOR) };
#undef TMPL_OP_ENUMERATOR

#define TMPL_OP_NAME(name) #name,
/// The names of the ops, in the order of OpCode.
inline constexpr std::string_view kOpNames[] = {TMPL_OPS(TMPL_OP_NAME)};
#undef TMPL_OP_NAME
inline constexpr size_t kOpCount = std::size(kOpNames);

inline constexpr std::string_view opName(OpCode code) {
    return kOpNames[static_cast<size_t>(code)];
}

/// One name of a field chain, with the index it has in the record type met when compiling.
struct FieldStep {
    std::string_view name;
    const RecordType* guard = nullptr;  ///< when the record has this type, the field is `index`
    uint32_t index = 0;
    /// With a guard: how field `index` lies in the record (a copy of its FieldType's, so that a
    /// print or a test of a text or boolean field reads it without another load or a call).
    FieldKind kind = FieldKind::Computed;
    uint32_t offset = 0;
};

/// Where an op takes its value: the top of the stack, or an operand it evaluates itself (the
/// commonest ones, so that the whole action is one op). The op code says which: PrintStep and
/// JumpIfFalse come in one variant per kind, in this order (see withHead).
enum class HeadKind : uint8_t { Stack, Dot, DotField, Slot, SlotField };
inline constexpr uint8_t kHeadKindCount = 5;

/// The variant of `base` (PrintStep or JumpIfFalse, the Stack variants) that evaluates a head of
/// kind `kind` itself.
constexpr OpCode withHead(OpCode base, HeadKind kind) {
    return static_cast<OpCode>(static_cast<uint8_t>(base) + static_cast<uint8_t>(kind));
}

/// Checks that the variants of `base` follow it in HeadKind's order, named `variants`.
constexpr bool followsHeadKinds(OpCode base, std::initializer_list<OpCode> variants) {
    uint8_t kind = 0;
    for (OpCode v : variants) {
        if (withHead(base, static_cast<HeadKind>(kind++)) != v) return false;
    }
    return kind == kHeadKindCount;
}
static_assert(static_cast<uint8_t>(HeadKind::SlotField) + 1 == kHeadKindCount);
static_assert(followsHeadKinds(OpCode::PrintStep,
                               {OpCode::PrintStep, OpCode::PrintStepDot, OpCode::PrintStepDotField,
                                OpCode::PrintStepSlot, OpCode::PrintStepSlotField}),
              "the PrintStep variants follow HeadKind");
static_assert(followsHeadKinds(OpCode::JumpIfFalse,
                               {OpCode::JumpIfFalse, OpCode::JumpIfFalseDot, OpCode::JumpIfFalseDotField,
                                OpCode::JumpIfFalseSlot, OpCode::JumpIfFalseSlotField}),
              "the JumpIfFalse variants follow HeadKind");

/// Invoke's flag bits.
inline constexpr uint8_t kInvokePiped = 1;    ///< the piped value lies below the operands
inline constexpr uint8_t kInvokePrinted = 2;  ///< a formatting built-in whose result is printed next

/// Whether f is a built-in whose text the machine can format itself (print, printf, println), so
/// that an Invoke of it may carry kInvokePrinted.
bool formatsItself(const Function& f);

/// Lazy's flag bits.
inline constexpr uint8_t kLazyAnd = 1;    ///< and: false decides (else or: true decides)
inline constexpr uint8_t kLazyPiped = 2;  ///< a piped value lies below the operand

/// An escaping step that a print applies before its own one (Head::before).
struct StepBefore {
    const Function* f = nullptr;
    uint32_t pos = 0;  ///< where its name is, for its failures
    uint32_t line = 0;
};
inline constexpr size_t kMaxStepsBefore = 3;

struct Head {
    HeadKind kind = HeadKind::Stack;
    uint32_t slot = 0;  ///< Slot, SlotField
    uint32_t pos = 0;   ///< where the operand is, for its failures
    uint32_t line = 0;
    FieldStep field;              ///< DotField, SlotField
    const Function* f = nullptr;  ///< PrintStep: the escaping step
    std::string_view prefix;      ///< with flag 1 on the op: a text element written first
    /// PrintStep with a head other than Stack: the steps of the pipeline between the operand and
    /// f, in order (a URL in an attribute: filter, normalizer, then f the attribute's escaper),
    /// applied to the text without the stack. Each has what f has (a text map, scalars as text).
    std::array<StepBefore, kMaxStepsBefore> before{};
    uint8_t beforeCount = 0;
    /// PrintStep, when every step of the print (those before and f) keeps a text that is not
    /// empty and holds none of its stop bytes (Function::stops): the bytes that stop any of them.
    /// A text without them is written as it is, without a step. Null otherwise.
    const text::StopTable* stops = nullptr;
    /// With `stops`: no byte of an integer's or a boolean's printed form ("-0123456789",
    /// "true", "false") stops, so such a value is formatted straight into the output.
    bool plainScalars = false;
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

/// A text that an op writes (a Text op's, a head's prefix, empty ones too) of at most this many
/// bytes lies at the start of kPaddedText readable bytes or more of the program's own, so that it
/// may be copied as one block of kPaddedText bytes.
inline constexpr size_t kPaddedText = 16;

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
    /// Moves the short texts the ops write into padded_ (see kPaddedText).
    void padShortTexts();

    const Set* set_ = nullptr;
    std::unordered_map<std::string_view, std::unique_ptr<CompiledTemplate>> templates_;
    std::deque<Value> values_;
    std::deque<std::string> texts_;
    std::deque<std::vector<FieldStep>> fields_;
    std::deque<CheckedVariable> variables_;
    std::deque<Head> heads_;
    std::deque<text::StopTable> stops_;  ///< the joined stops of prints with steps before their own
    std::deque<std::array<char, 2 * kPaddedText>> padded_;  ///< the short texts the ops write
};

/// Runs `t` of `program` as tmpl::execute does (template/eval.h).
Status run(const Program& program, const CompiledTemplate& t, Output& out, const Value& data,
           std::pmr::memory_resource* arena);

}  // namespace tmpl
