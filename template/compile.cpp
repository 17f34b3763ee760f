// From the parsed (and rewritten) bodies to the flat programs of template/program.h.
//
// The compiler walks a body the way the evaluator will run it and emits, for each element and
// operand, the ops that do what evaluating it does, in the same order, so that every failure
// happens at the same point and with the same message. What can be decided here is: a function
// unknown by name, a wrong number of arguments, a variable not in scope, a literal of the wrong
// kind and a number that fits no integer become a Fail op at the place where the evaluation would
// have failed.
//
// Variables: `scope_` holds the variables in scope, in the order they are pushed at run time, so
// a variable's slot is its index there. A body's variables leave the scope where the body ends.
// `maybe_` counts the and/or operands being compiled that the scan may skip: variables declared
// there may stay unset.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.h"
#include "template/eval.h"
#include "template/program.h"

namespace tmpl {

class Compiler {
  public:
    Compiler(Program& program, const Set& set) : p_(program), set_(set) {}

    void learnTypes(const Value& sample);
    CompiledTemplate* templateNamed(std::string_view name);
    void compilePending();

  private:
    // One entry per run-time slot. `maybe` marks a variable declared inside an and/or operand that
    // can be skipped, whose slot may therefore be unset when read.
    struct Variable {
        std::string_view name;
        bool maybe;
    };
    // One per range being compiled. The exit is not known while the body is compiled, so the
    // breaks are noted and filled in at the end.
    struct RangeScope {
        uint32_t next;                 ///< the RangeNext op
        std::vector<uint32_t> breaks;  ///< Break ops to point at the exit
    };

    void body(const Body& b);
    void element(const Node& n);
    void ifWith(const Node& n);
    void range(const Node& n);
    void call(const Node& n);

    void pipeline(const Pipeline& p);
    void command(const Command& c, bool piped);
    void callFunction(const Operand& name, std::span<const Operand> operands, bool piped);
    void argument(const Operand& op, Param type);
    void chain(const Operand& op, bool extra);
    void literal(const Operand& op, Param type);
    void loadVariable(const Operand& op);
    void assign(const Pipeline& p, std::string_view name);
    void fields(OpCode code, const Operand& op, bool extra);
    /// The field `name`, with its index in the first sample type that has it.
    FieldStep fieldStep(std::string_view name) const;
    bool printStep(const Pipeline& p);
    /// Sets the head's stops and plainScalars from its steps.
    void plainForms(Head& h);
    /// The function of a command that is a lone escaping step the evaluator may apply to a text
    /// itself, or nullptr.
    const Function* textStep(const Command& c) const;
    /// The head an op can evaluate itself for a command of one simple operand, or nullptr.
    Head* simpleHead(const Command& c);

    /// The slot `name` refers to when always set; otherwise its checked form (nullptr when no
    /// variable of that name is in scope).
    bool resolve(std::string_view name, uint32_t& slot, const CheckedVariable*& checked);

    template <typename T>
    Op& emit(OpCode code, const T& at) {
        Op op;
        op.code = code;
        op.pos = at.pos;
        op.line = at.line;
        ops_->push_back(op);
        return ops_->back();
    }
    Op& emit(OpCode code) {
        Op op;
        op.code = code;
        ops_->push_back(op);
        return ops_->back();
    }
    uint32_t here() const { return static_cast<uint32_t>(ops_->size()); }
    /// here(), taken as a jump target: the op there cannot take in the text before it.
    uint32_t label() {
        label_ = here();
        return label_;
    }
    /// Emits `code` with `head`; a text element just before it becomes the op's prefix, written
    /// first, so that the pair costs one step.
    template <typename T>
    void emitWithHead(OpCode code, Head* head, const T& at) {
        if (head->kind != HeadKind::Stack && !ops_->empty() && ops_->back().code == OpCode::Text &&
            ops_->back().len > 0 && label_ != here()) {
            head->prefix = std::string_view(ops_->back().text, ops_->back().len);
            ops_->pop_back();
        }
        Op& op = emit(withHead(code, head->kind), at);
        op.head = head;
        op.flag = head->prefix.empty() ? 0 : 1;
    }
    /// The op about to be emitted prints the top value: an Invoke of a formatting built-in just
    /// before it (and no jump target between them) may format into the machine's own buffer.
    void markPrinted() {
        if (ops_->empty() || label_ == here()) return;
        Op& last = ops_->back();
        if (last.code == OpCode::Invoke && formatsItself(*last.f)) last.flag |= kInvokePrinted;
    }
    template <typename T, typename... Parts>
    void fail(const T& at, const Parts&... parts) {
        std::string m;
        (m.append(std::string_view(parts)), ...);
        const std::string& kept = p_.texts_.emplace_back(std::move(m));
        Op& op = emit(OpCode::Fail, at);
        op.text = kept.data();
        op.len = static_cast<uint32_t>(kept.size());
    }
    void push(const Value& v) {
        p_.values_.push_back(v);
        emit(OpCode::Const).value = &p_.values_.back();
    }
    void declare(std::string_view name) {
        Op& op = emit(OpCode::Declare);
        op.a = static_cast<uint32_t>(scope_.size());
        op.flag = maybe_ > 0 ? 1 : 0;
        scope_.push_back({name, maybe_ > 0});
        t_->slots = std::max<uint32_t>(t_->slots, static_cast<uint32_t>(scope_.size()));
    }

    Program& p_;
    const Set& set_;
    // In order of discovery, without duplicates; fieldStep takes the first one that has the field.
    std::vector<const RecordType*> types_;  ///< the record types of the sample data
    std::vector<std::pair<const Template*, CompiledTemplate*>> pending_;
    // This and the op list below belong to the template being compiled; compilePending sets both
    // before any op is emitted.
    CompiledTemplate* t_ = nullptr;
    std::vector<Op>* ops_ = nullptr;
    std::vector<Variable> scope_;
    std::vector<RangeScope> ranges_;
    uint32_t maybe_ = 0;
    uint32_t label_ = UINT32_MAX;  ///< the last jump target taken
};

namespace {

/// Whether a number literal written as `text` is read as floating rather than integer (see the
/// evaluator's number rules).
bool writtenAsFloat(std::string_view text) {
    // A character constant may contain one of the letters searched for below, as 'e' does, and is
    // still an integer.
    if (text.starts_with('\'')) return false;
    // In hexadecimal, e is a digit: 0x1E is the integer 30, and only a p exponent makes such a
    // literal floating, as in 0x1p4.
    bool hex = text.starts_with("0x") || text.starts_with("0X");
    if (hex && text.find_first_of("pP") == std::string_view::npos) return false;
    return text.find_first_of(".eEpP") != std::string_view::npos;
}

// A dot and a parenthesized pipeline are named in words for messages; the others are quoted as
// written.
std::string describe(const Operand& op) {
    switch (op.kind) {
        case OperandKind::Dot:
            return "dot";
        case OperandKind::Pipeline:
            return "a parenthesized pipeline";
        case OperandKind::Field:
        case OperandKind::Variable:
        case OperandKind::Nil:
        case OperandKind::Bool:
        case OperandKind::Number:
        case OperandKind::String:
        case OperandKind::Function:
        case OperandKind::Chain:
            break;
    }
    return std::string(op.text);
}

// Declared ahead because pipelines contain operands and operands contain pipelines, so the two
// overloads call each other.
bool declaresVariables(const Operand& op);

bool declaresVariables(const Pipeline& p) {
    // Assigning with = creates no slot, so only := counts. The search below goes through nested
    // parentheses at any depth.
    if (!p.variables.empty() && !p.isAssign) return true;
    for (const Command& c : p.commands) {
        for (const Operand& op : c.operands) {
            if (declaresVariables(op)) return true;
        }
    }
    return false;
}

bool declaresVariables(const Operand& op) {
    if (op.pipeline && declaresVariables(*op.pipeline)) return true;
    return op.inner && declaresVariables(*op.inner);
}

}  // namespace

void Compiler::learnTypes(const Value& sample) {
    // The record types reachable from the sample through fields and first items.
    std::vector<Value> work{sample};
    // The limit keeps the linear searches through types_ short. A type left out costs no
    // correctness at compile time: a step for its fields still carries the name.
    while (!work.empty() && types_.size() < 64) {
        Value v = work.back();
        work.pop_back();
        const RecordType* type = nullptr;
        if (v.kind() == Kind::Record) type = v.recordType();
        if (v.kind() == Kind::List) {
            type = v.listElemType();
            if (v.listLength() > 0) work.push_back(v.listItem(0));
        }
        // Skips values that bring no type and types already known, which also keeps a type that
        // contains itself from being expanded again and again.
        if (type == nullptr || std::find(types_.begin(), types_.end(), type) != types_.end()) continue;
        types_.push_back(type);
        if (v.kind() == Kind::Record) {
            for (size_t i = 0; i < type->fields.size(); ++i) work.push_back(v.field(i));
        }
    }
}

CompiledTemplate* Compiler::templateNamed(std::string_view name) {
    const Template* t = set_.find(name);
    if (t == nullptr) return nullptr;
    // Keyed by the name held in the set, not by the argument, whose characters may not live as
    // long as the Program.
    auto it = p_.templates_.find(t->name);
    if (it != p_.templates_.end()) return it->second.get();
    auto made = std::make_unique<CompiledTemplate>();
    CompiledTemplate* c = made.get();
    c->name = t->name;
    c->hasBody = t->hasBody;
    // Registered before its body is compiled, so a template that calls itself, directly or through
    // others, finds this entry and is not queued twice. The object sits behind a unique_ptr, so
    // the pointer handed to Call ops stays valid as the table grows.
    p_.templates_.emplace(t->name, std::move(made));
    pending_.emplace_back(t, c);
    return c;
}

void Compiler::compilePending() {
    // A queue instead of recursion, because the scope, the ranges and the current op list describe
    // one template at a time. Compiling a body may add to the queue, hence the test for emptiness
    // on each round.
    while (!pending_.empty()) {
        // Copied out before the pop, since compiling the body can push to the same vector.
        auto [t, c] = pending_.back();
        pending_.pop_back();
        t_ = c;
        ops_ = &c->ops;
        // Slot 0 is $ in every template and is always set, so the first declared variable gets
        // slot 1.
        scope_.assign(1, Variable{"$", false});
        ranges_.clear();
        maybe_ = 0;
        label_ = UINT32_MAX;
        if (t->hasBody) body(t->body);
        emit(OpCode::Return);
        c->ops.shrink_to_fit();
    }
}

void Compiler::body(const Body& b) {
    for (const Node& n : b) element(n);
}

void Compiler::element(const Node& n) {
    switch (n.kind) {
        case NodeKind::Text: {
            Op& op = emit(OpCode::Text, n);
            op.text = n.text.data();
            op.len = static_cast<uint32_t>(n.text.size());
            return;
        }
        case NodeKind::Action: {
            const Pipeline& p = *n.pipeline;
            if (printStep(p)) return;
            pipeline(p);
            if (p.variables.empty()) markPrinted();
            emit(p.variables.empty() ? OpCode::Print : OpCode::Pop);
            return;
        }
        case NodeKind::If:
        case NodeKind::With:
            return ifWith(n);
        case NodeKind::Range:
            return range(n);
        case NodeKind::Break:
        case NodeKind::Continue: {
            bool isBreak = n.kind == NodeKind::Break;
            if (ranges_.empty())
                return fail(n, isBreak ? "break outside a range" : "continue outside a range");
            if (isBreak) {
                ranges_.back().breaks.push_back(here());
                emit(OpCode::Break, n);
            } else {
                emit(OpCode::Continue, n).a = ranges_.back().next;
            }
            return;
        }
        case NodeKind::Template:
            return call(n);
    }
    fail(n, "unknown element");
}

// An output action whose last command is an escaping step taking the value alone: the step is
// fused with the write, so that a text, an integer or a boolean is escaped without a call.
const Function* Compiler::textStep(const Command& c) const {
    if (c.operands.size() != 1) return nullptr;
    const Function* f = functionOf(set_, c.operands[0]);
    if (f == nullptr || f->onText == nullptr || !f->scalarAsText || f->lazy != Lazy::No ||
        f->first != Param::Any || (f->variadic ? f->fixed > 1 : f->fixed != 1)) {
        return nullptr;
    }
    return f;
}

bool Compiler::printStep(const Pipeline& p) {
    if (!p.variables.empty() || p.commands.size() < 2) return false;
    const Function* f = textStep(p.commands.back());
    if (f == nullptr) return false;
    const Operand& name = p.commands.back().operands[0];
    // The steps before f that take the value alone: with a simple operand first, all are one op.
    size_t first = p.commands.size() - 1;
    while (first > 1 && p.commands.size() - 1 - first < kMaxStepsBefore &&
           textStep(p.commands[first - 1]) != nullptr) {
        --first;
    }
    Head* head = first == 1 ? simpleHead(p.commands[0]) : nullptr;
    if (head != nullptr) {
        for (size_t i = first; i + 1 < p.commands.size(); ++i) {
            const Operand& step = p.commands[i].operands[0];
            head->before[head->beforeCount++] = StepBefore{textStep(p.commands[i]), step.pos, step.line};
        }
    }
    if (head == nullptr) {
        for (size_t i = 0; i + 1 < p.commands.size(); ++i) command(p.commands[i], i > 0);
        markPrinted();
        head = &p_.heads_.emplace_back();
    }
    head->f = f;
    plainForms(*head);
    emitWithHead(OpCode::PrintStep, head, name);
    return true;
}

void Compiler::plainForms(Head& h) {
    if (h.f->stops == nullptr) return;
    if (h.beforeCount == 0) {
        h.stops = h.f->stops;
    } else {
        text::StopTable joined = *h.f->stops;
        for (uint8_t i = 0; i < h.beforeCount; ++i) {
            const text::StopTable* own = h.before[i].f->stops;
            if (own == nullptr) return;
            for (size_t b = 0; b < joined.size(); ++b) joined[b] |= (*own)[b];
        }
        h.stops = &p_.stops_.emplace_back(joined);
    }
    constexpr std::string_view kScalarBytes = "-0123456789truefals";
    h.plainScalars = std::none_of(kScalarBytes.begin(), kScalarBytes.end(),
                                  [&](char c) { return (*h.stops)[static_cast<unsigned char>(c)] != 0; });
}

// Accepts dot, one field of dot, and a variable with at most one field; .A.B has two fields and
// takes the ordinary way. The head is stored in the Program only once it is known to be usable.
Head* Compiler::simpleHead(const Command& c) {
    if (c.operands.size() != 1) return nullptr;
    const Operand& op = c.operands[0];
    Head h;
    h.pos = op.pos;
    h.line = op.line;
    if (op.kind == OperandKind::Dot) {
        h.kind = HeadKind::Dot;
    } else if (op.kind == OperandKind::Field && op.fields.size() == 1) {
        h.kind = HeadKind::DotField;
    } else if (op.kind == OperandKind::Variable && op.fields.size() <= 1) {
        const CheckedVariable* checked = nullptr;
        // A variable that is undefined or may be unset cannot be read without a check, so it is
        // left to loadVariable, which emits the checked read or the failure.
        if (!resolve(op.text, h.slot, checked)) return nullptr;
        h.kind = op.fields.empty() ? HeadKind::Slot : HeadKind::SlotField;
    } else {
        return nullptr;
    }
    if (!op.fields.empty()) h.field = fieldStep(op.fields[0]);
    return &p_.heads_.emplace_back(h);
}

void Compiler::ifWith(const Node& n) {
    // Two marks, because the lifetimes differ: variables of the pipeline are visible in both
    // branches, those declared in a branch end with it.
    const size_t mark = scope_.size();
    const Pipeline& p = *n.pipeline;
    bool with = n.kind == NodeKind::With;
    Head* head = nullptr;
    // Only an if can evaluate its head itself; a with always has its value computed onto the stack
    // first.
    if (!with && p.variables.empty() && p.commands.size() == 1) head = simpleHead(p.commands[0]);
    if (head == nullptr) pipeline(p);
    const size_t inner = scope_.size();
    if (with) {
        emit(OpCode::With, n);
    } else {
        if (head == nullptr) head = &p_.heads_.emplace_back();
        emitWithHead(OpCode::JumpIfFalse, head, n);  // may take in the text before it
    }
    // Taken after the op is emitted, because merging may have removed a text and moved the op one
    // place down. An index is kept since later emits can reallocate the list.
    const uint32_t test = here() - 1;
    body(n.body);
    scope_.resize(inner);
    // Lies on the path of the body only: the jump for an empty value lands behind it in both cases
    // below.
    if (with) emit(OpCode::EndWith);
    if (n.elseBody.empty()) {
        (*ops_)[test].a = label();
    } else {
        // With the test at 3, a body at 4 and 5 and this jump at 6, the else body starts at 7. If
        // it ends at 8, the test gets target 7 and the jump target 9.
        uint32_t skip = here();
        emit(OpCode::Jump);
        (*ops_)[test].a = label();
        body(n.elseBody);
        (*ops_)[skip].a = label();
    }
    scope_.resize(mark);
}

void Compiler::range(const Node& n) {
    const size_t mark = scope_.size();
    const Pipeline& p = *n.pipeline;
    pipeline(p);
    const size_t inner = scope_.size();
    uint32_t start = here();
    emit(OpCode::RangeStart, n);
    // Both the end of the body and every continue jump here, so it is marked as a target.
    uint32_t next = label();
    Op& step = emit(OpCode::RangeNext, n);
    if (!p.isAssign) {
        // Declared variables are filled by the op itself. pipeline() declares them last, so they
        // are on top of the scope: with $i, $x and one slot in use before, inner is 3, the item
        // goes to slot 2 and the index to slot 1.
        step.n = static_cast<uint32_t>(std::min<size_t>(p.variables.size(), 2));
        step.len = static_cast<uint32_t>(inner);  // the item goes to slot len-1, the index to len-2
    } else if (p.variables.size() == 1) {
        // Assigned variables may live in any slot, or need a checked store, so each round sets
        // them with ordinary ops. A store leaves its value on the stack, hence the Pop after each.
        emit(OpCode::Dot);
        assign(p, p.variables[0]);
        emit(OpCode::Pop);
    } else if (p.variables.size() == 2) {
        emit(OpCode::RangeIndex);
        assign(p, p.variables[0]);
        emit(OpCode::Pop);
        emit(OpCode::Dot);
        assign(p, p.variables[1]);
        emit(OpCode::Pop);
    }
    // Pushed only after the pipeline, so break and continue in the body and in the else body refer
    // to this range and not to an outer one.
    ranges_.push_back({next, {}});
    body(n.body);
    scope_.resize(inner);
    emit(OpCode::Jump).a = next;
    if (!n.elseBody.empty()) {
        // The else body runs inside the range: a break or continue there ends it.
        (*ops_)[start].len = label();
        body(n.elseBody);
        scope_.resize(inner);
        // Goes back to RangeNext rather than straight to the exit, so the else path leaves the
        // range the same way as a finished loop.
        emit(OpCode::Jump).a = next;
    }
    const uint32_t exit = label();
    (*ops_)[start].a = exit;
    (*ops_)[next].a = exit;
    // Includes the breaks of the else body, which is why the entry is popped only now.
    for (uint32_t b : ranges_.back().breaks) (*ops_)[b].a = exit;
    ranges_.pop_back();
    scope_.resize(mark);
}

void Compiler::call(const Node& n) {
    const Template* found = set_.find(n.text);
    if (found == nullptr || !found->hasBody) return fail(n, "no template named \"", n.text, "\" to call");
    CompiledTemplate* callee = templateNamed(n.text);
    Op& depth = emit(OpCode::CallDepth, n);
    depth.text = n.text.data();
    depth.len = static_cast<uint32_t>(n.text.size());
    if (n.pipeline) {
        pipeline(*n.pipeline);
    } else {
        push(Value());
    }
    Op& op = emit(OpCode::Call, n);
    op.callee = callee;
    op.a = static_cast<uint32_t>(scope_.size());
}

void Compiler::pipeline(const Pipeline& p) {
    // Every command but the first receives the value of the one before it as its last argument.
    for (size_t i = 0; i < p.commands.size(); ++i) command(p.commands[i], i > 0);
    if (p.isAssign) {
        for (std::string_view name : p.variables) assign(p, name);
    } else {
        for (std::string_view name : p.variables) declare(name);
    }
}

void Compiler::command(const Command& c, bool piped) {
    const Operand& first = c.operands.front();
    std::span<const Operand> rest = std::span<const Operand>(c.operands).subspan(1);
    // Only functions take arguments; for any other command, a further operand or a piped value
    // counts as too much.
    const bool extra = !rest.empty() || piped;
    switch (first.kind) {
        case OperandKind::Function:
            return callFunction(first, rest, piped);
        case OperandKind::Chain:
            chain(first, extra);
            break;
        case OperandKind::Field:
            fields(OpCode::DotFields, first, extra);
            break;
        case OperandKind::Variable:
            // Loaded before the complaint about arguments below, so an undefined variable is
            // reported as such first.
            loadVariable(first);
            if (!first.fields.empty()) {
                fields(OpCode::Fields, first, extra);
            } else if (extra) {
                return fail(first, "variable ", first.text, " is no function and takes no arguments");
            }
            break;
        case OperandKind::Nil:
            return fail(first, "nil is not a command");
        case OperandKind::Dot:
        case OperandKind::Bool:
        case OperandKind::Number:
        case OperandKind::String:
        case OperandKind::Pipeline:
            if (extra) return fail(first, describe(first), " is no function and takes no arguments");
            if (first.kind == OperandKind::Pipeline) {
                pipeline(*first.pipeline);
            } else {
                literal(first, Param::Any);
            }
            return;
    }
    // The stack holds the piped value with the result above it; Nip removes the lower one.
    if (piped) emit(OpCode::Nip);  // the piped value is not used
}

void Compiler::callFunction(const Operand& name, std::span<const Operand> operands, bool piped) {
    const Function* f = functionOf(set_, name);
    if (f == nullptr) return fail(name, "function \"", name.text, "\" not defined");
    const size_t count = operands.size() + (piped ? 1 : 0);
    if (f->variadic ? count < f->fixed : count != f->fixed) {
        std::string want = (f->variadic ? "at least " : "") + std::to_string(f->fixed);
        return fail(name, "wrong number of arguments for ", f->name, ": want ", want,
                    ", got " + std::to_string(count));
    }
    if (f->lazy != Lazy::No) {
        // Variables that a skipped operand would declare must read as unset.
        uint32_t clear = UINT32_MAX;
        if (std::any_of(operands.begin() + (operands.empty() ? 0 : 1), operands.end(),
                        [](const Operand& op) { return declaresVariables(op); })) {
            clear = here();
            emit(OpCode::Clear);
        }
        const auto from = static_cast<uint32_t>(scope_.size());
        std::vector<uint32_t> decided;
        for (size_t i = 0; i < operands.size(); ++i) {
            if (i > 0) ++maybe_;
            argument(operands[i], Param::Any);
            if (i > 0) --maybe_;
            if (i + 1 == operands.size() && !piped) break;  // the last operand is the result
            decided.push_back(here());
            Op& test = emit(OpCode::Lazy, name);
            test.flag =
                static_cast<uint8_t>((f->lazy == Lazy::UntilFalse ? kLazyAnd : 0) | (piped ? kLazyPiped : 0));
        }
        if (!decided.empty()) label();
        for (uint32_t d : decided) (*ops_)[d].a = label_;
        if (clear != UINT32_MAX) {
            (*ops_)[clear].a = from;
            (*ops_)[clear].n = static_cast<uint32_t>(scope_.size()) - from;
        }
        return;  // with a piped value and no operand deciding, the piped value is the result
    }
    for (size_t i = 0; i < operands.size(); ++i) {
        Param type = i == 0 ? f->first : Param::Any;
        argument(operands[i], type);
        if (i == 0 && type == Param::Text) {
            Op& check = emit(OpCode::CheckText, operands[0]);
            check.f = f;
        }
    }
    if (piped && operands.empty() && f->first == Param::Text) emit(OpCode::CheckPiped, name).f = f;
    Op& op = emit(OpCode::Invoke, name);
    op.f = f;
    op.n = static_cast<uint32_t>(count);
    op.flag = piped && !operands.empty() ? kInvokePiped : 0;
}

void Compiler::argument(const Operand& op, Param type) {
    switch (op.kind) {
        case OperandKind::Pipeline:
            return pipeline(*op.pipeline);
        case OperandKind::Function:
            // A function name used as an operand is a call without arguments.
            return callFunction(op, {}, false);
        case OperandKind::Chain:
            return chain(op, false);
        case OperandKind::Field:
            return fields(OpCode::DotFields, op, false);
        case OperandKind::Variable:
            loadVariable(op);
            if (!op.fields.empty()) fields(OpCode::Fields, op, false);
            return;
        case OperandKind::Dot:
        case OperandKind::Nil:
        case OperandKind::Bool:
        case OperandKind::Number:
        case OperandKind::String:
            return literal(op, type);
    }
}

void Compiler::chain(const Operand& op, bool extra) {
    const Operand& inner = *op.inner;
    if (inner.kind == OperandKind::Pipeline) {
        pipeline(*inner.pipeline);
    } else if (inner.kind == OperandKind::Function) {
        // The function gets no arguments here; any that follow the chain belong to its last field,
        // which `extra` reports to fields().
        callFunction(inner, {}, false);
    } else {
        return fail(inner, "fields can follow only a function name or a parenthesized pipeline");
    }
    fields(OpCode::Fields, op, extra);
}

void Compiler::literal(const Operand& op, Param type) {
    bool text = type == Param::Text;
    switch (op.kind) {
        case OperandKind::Dot:
            // Allowed even where a text is needed, because the kind of dot is known only at run
            // time; CheckText tests it then.
            emit(OpCode::Dot);
            return;
        case OperandKind::Nil:
            if (text) return fail(op, "nil given where a text is needed");
            return push(Value());
        case OperandKind::Bool:
            if (text) return fail(op, "boolean given where a text is needed");
            return push(Value::boolean(op.boolean));
        case OperandKind::String:
            return push(Value::text(op.value));
        case OperandKind::Number: {
            if (text) return fail(op, "number ", op.text, " given where a text is needed");
            const Number& n = op.number;
            // The order decides for numbers that have several representations. A 1.0 that is also
            // flagged as an integer becomes floating because of how it is written, while 12 stays
            // an integer although it has a floating form.
            if (n.isComplex) return push(Value::complex({n.re, n.im}));
            if (n.isFloat && writtenAsFloat(op.text)) return push(Value::floating(n.f));
            if (n.isInt) return push(Value::integer(n.i));
            // Reached by 18446744073709551615, for example: it fits only an unsigned integer and
            // is not written as floating.
            return fail(op, "number ", op.text, " does not fit a signed 64-bit integer");
        }
        case OperandKind::Field:
        case OperandKind::Variable:
        case OperandKind::Function:
        case OperandKind::Pipeline:
        case OperandKind::Chain:
            return fail(op, "unknown operand");
    }
}

// True with `slot` set when one slot is certain. On false `slot` is untouched, and `checked` lists
// the candidates from innermost to outermost.
bool Compiler::resolve(std::string_view name, uint32_t& slot, const CheckedVariable*& checked) {
    checked = nullptr;
    std::vector<uint32_t> candidates;
    for (size_t i = scope_.size(); i-- > 0;) {
        if (scope_[i].name != name) continue;
        if (!scope_[i].maybe) {
            // A variable that is always set is certain only if no skippable one of the same name
            // was found further in.
            if (candidates.empty()) {
                slot = static_cast<uint32_t>(i);
                return true;
            }
            // Ends the list as the fallback, since nothing further out can be meant. With $x
            // always set in slot 1 and perhaps set in slot 2, the candidates are slot 2 with the
            // flag, then slot 1.
            candidates.push_back(static_cast<uint32_t>(i));
            break;
        }
        // The flag shares the number with the slot, so readers have to mask it off before
        // indexing.
        candidates.push_back(static_cast<uint32_t>(i) | kMaybeUnset);
    }
    if (!candidates.empty())
        checked = &p_.variables_.emplace_back(CheckedVariable{name, std::move(candidates)});
    return false;
}

void Compiler::loadVariable(const Operand& op) {
    uint32_t slot = 0;
    const CheckedVariable* checked = nullptr;
    if (resolve(op.text, slot, checked)) {
        emit(OpCode::Slot, op).a = slot;
    } else if (checked != nullptr) {
        emit(OpCode::Checked, op).variable = checked;
    } else {
        fail(op, "undefined variable ", op.text);
    }
}

void Compiler::assign(const Pipeline& p, std::string_view name) {
    uint32_t slot = 0;
    const CheckedVariable* checked = nullptr;
    if (resolve(name, slot, checked)) {
        // The position is that of the pipeline, as variable names carry none of their own.
        emit(OpCode::Store, p).a = slot;
    } else if (checked != nullptr) {
        emit(OpCode::StoreChecked, p).variable = checked;
    } else {
        fail(p, "assignment to undeclared variable ", name);
    }
}

FieldStep Compiler::fieldStep(std::string_view name) const {
    FieldStep s{name};
    for (const RecordType* type : types_) {
        auto it = std::find_if(type->fields.begin(), type->fields.end(),
                               [&](const FieldType& f) { return f.name == name; });
        if (it != type->fields.end()) {
            s.guard = type;
            s.index = static_cast<uint32_t>(it - type->fields.begin());
            s.kind = it->kind;
            s.offset = it->offset;
            break;
        }
    }
    return s;
}

void Compiler::fields(OpCode code, const Operand& op, bool extra) {
    std::vector<FieldStep>& steps = p_.fields_.emplace_back();
    for (std::string_view name : op.fields) steps.push_back(fieldStep(name));
    Op& o = emit(code, op);
    // Taken after the last push_back, which could have moved the steps.
    o.fields = steps.data();
    o.n = static_cast<uint32_t>(steps.size());
    o.flag = extra ? 1 : 0;
}

std::unique_ptr<Program> Program::compile(const Set& set, std::string_view root, const Value& sample) {
    auto p = std::make_unique<Program>();
    p->set_ = &set;
    Compiler c(*p, set);
    c.learnTypes(sample);
    c.templateNamed(root);
    c.compilePending();
    p->padShortTexts();
    return p;
}

void Program::padShortTexts() {
    static constexpr std::array<char, kPaddedText> kNoText{};
    auto pad = [&](const char*& text, size_t len) {
        if (len > kPaddedText) return;
        if (len == 0) {
            text = kNoText.data();
            return;
        }
        std::array<char, 2 * kPaddedText>& room = padded_.emplace_back();
        std::memcpy(room.data(), text, len);
        text = room.data();
    };
    for (auto& [name, t] : templates_) {
        for (Op& op : t->ops) {
            if (op.code == OpCode::Text) pad(op.text, op.len);
        }
    }
    for (Head& h : heads_) {
        const char* text = h.prefix.data();
        pad(text, h.prefix.size());
        h.prefix = std::string_view(text, h.prefix.size());
    }
}

std::vector<std::string_view> Program::names() const {
    std::vector<std::string_view> names;
    // Lists the root and the templates reached from it by calls, not everything in the set.
    for (const auto& [name, t] : templates_) names.push_back(name);
    return names;
}

const CompiledTemplate* Program::find(std::string_view name) const {
    auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second.get();
}

}  // namespace tmpl
