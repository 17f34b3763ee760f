#include "template/eval.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.h"
#include "template/format.h"
#include "template/function.h"
#include "template/quote.h"

// How this file works
//
// Bodies and template calls run on an explicit work list (`Scratch::frames`), never by native
// recursion: a frame is a body being walked element by element, a range between iterations, or
// the body of a called template. The loop in Evaluator::run looks at the top frame and does one
// step. Pipelines, commands and operands are evaluated by ordinary recursion: they nest only as
// deep as parenthesized pipelines do, which the parser bounds.
//
// Scopes are heights of one variable stack. Each frame records the height to cut back to when it
// ends; a range also records the height after its own variables (H1), restored before every
// iteration. A template call starts a fresh scope by moving `base_` to the top of the same stack,
// so variable lookups never look below it, and restores it when the call's frame ends.
//
// break and continue pop frames down to the innermost range frame; that frame's recorded heights
// undo whatever the unwound if and with bodies declared.

namespace tmpl {
namespace {

struct Variable {
    std::string_view name;
    Value value;
};

enum class FrameKind : uint8_t {
    Body,   ///< the body of an if, with or range iteration, or a range's else body
    Range,  ///< a range between iterations: `next` is the next item's index
    Call,   ///< the body of a called template (or of the evaluated one)
};

struct Frame {
    FrameKind kind;
    uint32_t next;    ///< Body, Call: next element; Range: next item
    uint32_t height;  ///< variable-stack height restored when the frame ends (a range's H0)
    uint32_t aux;     ///< Range: H1, the height after its variables; Call: the caller's base
    union {
        const Body* body;  ///< Body, Call
        const Node* node;  ///< Range: the range element
    };
    const Template* caller;  ///< Call: the template to go back to
    Value dot;               ///< Body, Call: dot; Range: the ranged list
};

/// The growable state of one evaluation, pooled per thread so its capacity is reused.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<Variable> vars;
    std::vector<Value> args;

    /// Empties the lists; lets go of memory that a rare deep render made them grow to.
    void reset() {
        constexpr size_t kKeep = 4096;
        frames.clear();
        vars.clear();
        args.clear();
        if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
        if (vars.capacity() > kKeep) std::vector<Variable>().swap(vars);
        if (args.capacity() > kKeep) std::vector<Value>().swap(args);
    }
};

/// The scratch records of one thread that no evaluation holds at the moment.
class ScratchPool {
  public:
    std::unique_ptr<Scratch> take() {
        if (free_.empty()) return std::make_unique<Scratch>();
        std::unique_ptr<Scratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give(std::unique_ptr<Scratch> s) {
        s->reset();
        free_.push_back(std::move(s));
    }

  private:
    std::vector<std::unique_ptr<Scratch>> free_;
};

thread_local ScratchPool tPool;

/// Holds a scratch record for the life of one evaluation.
class ScratchLease {
  public:
    ScratchLease() : s_(tPool.take()) {}
    ~ScratchLease() { tPool.give(std::move(s_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() const { return *s_; }

  private:
    std::unique_ptr<Scratch> s_;
};

constexpr std::string_view kNoValue = "<no value>";

/// How a message names an operand that is not a function.
std::string describe(const Operand& op) {
    switch (op.kind) {
        case OperandKind::Dot:
            return "dot";
        case OperandKind::Pipeline:
            return "a parenthesized pipeline";
        default:
            return std::string(op.text);
    }
}

bool isListOrAbsent(const Value& v) {
    return v.isAbsent() || v.kind() == Kind::List;
}

/// Whether a number literal written as `text` is read as floating rather than integer, given that
/// it has a floating representation: a hexadecimal integer or a character constant never is,
/// whatever letters it holds.
bool writtenAsFloat(std::string_view text) {
    if (text.starts_with('\'')) return false;
    bool hex = text.starts_with("0x") || text.starts_with("0X");
    if (hex && text.find_first_of("pP") == std::string_view::npos) return false;
    return text.find_first_of(".eEpP") != std::string_view::npos;
}

class Evaluator {
  public:
    Evaluator(const Set& set, Output& out, std::pmr::memory_resource* arena, Scratch& scratch)
        : set_(set), out_(out), ctx_{arena}, s_(scratch) {}

    Status run(const Template& t, const Value& data);

  private:
    // Elements of a body.
    Status element(const Node& n, const Value& dot);
    Status print(const Value& v);
    Status ifWith(const Node& n, const Value& dot);
    Status range(const Node& n, const Value& dot);
    Status rangeStep();
    Status jump(const Node& n);
    Status call(const Node& n, const Value& dot);
    void endFrame();

    // Pipelines, commands and operands.
    Status pipeline(const Pipeline& p, const Value& dot, Value& result);
    Status command(const Command& c, const Value& dot, const Value* piped, Value& result);
    Status callFunction(const Command& c, const Operand& name, std::span<const Operand> operands,
                        const Value& dot, const Value* piped, Value& result);
    Status argument(const Operand& op, Param type, const Value& dot, Value& result);
    Status fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
                  Value& result);
    Status number(const Operand& op, Value& result);
    Status variable(const Operand& op, std::string_view name, Value& result);
    Variable* findVariable(std::string_view name);
    Status assign(const Pipeline& p, std::string_view name, const Value& v);
    Status requireText(const Operand& op, const Value& v, std::string_view what);

    /// A failure at `pos`/`line` of the current template.
    Status fail(uint32_t pos, uint32_t line, std::string_view message) const;
    template <typename T>
    Status fail(const T& at, std::string_view message) const {
        return fail(at.pos, at.line, message);
    }

    void cut(uint32_t height) { s_.vars.resize(height); }
    uint32_t height() const { return static_cast<uint32_t>(s_.vars.size()); }

    const Set& set_;
    Output& out_;
    CallContext ctx_;
    Scratch& s_;
    const Template* template_ = nullptr;  ///< the template whose body is being walked
    uint32_t base_ = 0;                   ///< first variable of the current template call
    uint32_t depth_ = 0;                  ///< nesting of template calls
};

Status Evaluator::run(const Template& t, const Value& data) {
    template_ = &t;
    if (!t.hasBody) return Status::error("template: " + quoted(t.name) + " has no body to evaluate");
    s_.vars.push_back({"$", data});
    Frame top{FrameKind::Body, 0, 1, 0, {&t.body}, nullptr, data};
    s_.frames.push_back(top);
    while (!s_.frames.empty()) {
        Frame& f = s_.frames.back();
        if (f.kind == FrameKind::Range) {
            if (Status st = rangeStep(); !st.ok()) return st;
            continue;
        }
        if (f.next == f.body->size()) {
            endFrame();
            continue;
        }
        const Node& n = (*f.body)[f.next++];
        Value dot = f.dot;  // pushing a frame may move f
        if (Status st = element(n, dot); !st.ok()) return st;
    }
    return Status();
}

void Evaluator::endFrame() {
    const Frame& f = s_.frames.back();
    cut(f.height);
    if (f.kind == FrameKind::Call) {
        base_ = f.aux;
        template_ = f.caller;
        --depth_;
    }
    s_.frames.pop_back();
}

Status Evaluator::element(const Node& n, const Value& dot) {
    switch (n.kind) {
        case NodeKind::Text:
            return out_.write(n.text);
        case NodeKind::Action: {
            Value v;
            if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
            if (!n.pipeline->variables.empty()) return Status();
            return print(v);
        }
        case NodeKind::If:
        case NodeKind::With:
            return ifWith(n, dot);
        case NodeKind::Range:
            return range(n, dot);
        case NodeKind::Break:
        case NodeKind::Continue:
            return jump(n);
        case NodeKind::Template:
            return call(n, dot);
    }
    return fail(n, "unknown element");
}

Status Evaluator::print(const Value& v) {
    switch (v.kind()) {
        case Kind::Text:
            return out_.write(v.asText());
        case Kind::Absent:
            return out_.write(kNoValue);
        default: {
            std::pmr::string text(ctx_.arena);
            appendText(text, v);
            return out_.write(text);
        }
    }
}

Status Evaluator::ifWith(const Node& n, const Value& dot) {
    uint32_t h = height();
    Value v;
    if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
    bool truth = isTrue(v);
    const Body& body = truth ? n.body : n.elseBody;
    if (body.empty()) {
        cut(h);
        return Status();
    }
    Frame f{FrameKind::Body, 0, h, 0, {&body}, nullptr, truth && n.kind == NodeKind::With ? v : dot};
    s_.frames.push_back(f);
    return Status();
}

Status Evaluator::range(const Node& n, const Value& dot) {
    uint32_t h0 = height();
    Value v;
    if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
    if (!isListOrAbsent(v)) return fail(n, "range over a value of type " + std::string(typeName(v)));
    uint32_t h1 = height();
    bool empty = v.isAbsent() || v.listLength() == 0;
    if (empty && n.elseBody.empty()) {
        cut(h0);
        return Status();
    }
    Frame r{FrameKind::Range, 0, h0, h1, {}, nullptr, v};
    r.node = &n;
    s_.frames.push_back(r);
    if (empty) {
        // The else body runs above the range frame, so that a break or continue in it ends this
        // range, not an enclosing one.
        Frame e{FrameKind::Body, 0, h1, 0, {&n.elseBody}, nullptr, dot};
        s_.frames.push_back(e);
    }
    return Status();
}

Status Evaluator::rangeStep() {
    Frame& r = s_.frames.back();
    uint32_t length = r.dot.isAbsent() ? 0 : r.dot.listLength();
    if (r.next >= length) {
        endFrame();
        return Status();
    }
    const Node& n = *r.node;
    uint32_t i = r.next++;
    uint32_t h1 = r.aux;
    Value item = r.dot.listItem(i);
    cut(h1);
    const Pipeline& p = *n.pipeline;
    if (!p.variables.empty()) {
        if (!p.isAssign) {
            s_.vars[h1 - 1].value = item;
            if (p.variables.size() == 2) s_.vars[h1 - 2].value = Value::integer(i);
        } else if (p.variables.size() == 1) {
            if (Status st = assign(p, p.variables[0], item); !st.ok()) return st;
        } else {
            if (Status st = assign(p, p.variables[0], Value::integer(i)); !st.ok()) return st;
            if (Status st = assign(p, p.variables[1], item); !st.ok()) return st;
        }
    }
    Frame b{FrameKind::Body, 0, h1, 0, {&n.body}, nullptr, item};
    s_.frames.push_back(b);  // r is not used after this
    return Status();
}

Status Evaluator::jump(const Node& n) {
    bool isBreak = n.kind == NodeKind::Break;
    // Unwind the if and with bodies up to the innermost range; its heights undo their variables.
    while (!s_.frames.empty() && s_.frames.back().kind == FrameKind::Body) s_.frames.pop_back();
    if (s_.frames.empty() || s_.frames.back().kind != FrameKind::Range) {
        return fail(n, isBreak ? "break outside a range" : "continue outside a range");
    }
    if (isBreak) endFrame();
    return Status();
}

Status Evaluator::call(const Node& n, const Value& dot) {
    const Template* t = set_.find(n.text);
    if (t == nullptr || !t->hasBody) return fail(n, "no template named " + quoted(n.text) + " to call");
    if (depth_ == kMaxCallDepth) {
        return fail(n, "calling " + quoted(n.text) + " exceeds the limit of " +
                           std::to_string(kMaxCallDepth) + " nested template calls");
    }
    Value v;
    if (n.pipeline) {
        if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
    }
    uint32_t h = height();
    Frame f{FrameKind::Call, 0, h, base_, {&t->body}, template_, v};
    s_.frames.push_back(f);
    base_ = h;
    s_.vars.push_back({"$", v});
    template_ = t;
    ++depth_;
    return Status();
}

Status Evaluator::pipeline(const Pipeline& p, const Value& dot, Value& result) {
    Value piped;
    bool hasPiped = false;
    for (const Command& c : p.commands) {
        Value v;
        if (Status st = command(c, dot, hasPiped ? &piped : nullptr, v); !st.ok()) return st;
        piped = v;
        hasPiped = true;
    }
    result = piped;
    if (p.isAssign) {
        for (std::string_view name : p.variables) {
            if (Status st = assign(p, name, result); !st.ok()) return st;
        }
    } else {
        for (std::string_view name : p.variables) s_.vars.push_back({name, result});
    }
    return Status();
}

Status Evaluator::command(const Command& c, const Value& dot, const Value* piped, Value& result) {
    const Operand& first = c.operands.front();
    std::span<const Operand> rest = std::span<const Operand>(c.operands).subspan(1);
    bool extra = !rest.empty() || piped != nullptr;
    switch (first.kind) {
        case OperandKind::Function:
            return callFunction(c, first, rest, dot, piped, result);
        case OperandKind::Field:
            return fields(first, dot, first.fields, extra, result);
        case OperandKind::Variable: {
            Value v;
            if (Status st = variable(first, first.text, v); !st.ok()) return st;
            if (!first.fields.empty()) return fields(first, v, first.fields, extra, result);
            if (extra)
                return fail(first,
                            "variable " + std::string(first.text) + " is no function and takes no arguments");
            result = v;
            return Status();
        }
        case OperandKind::Chain: {
            Value v;
            if (Status st = argument(*first.inner, Param::Any, dot, v); !st.ok()) return st;
            return fields(first, v, first.fields, extra, result);
        }
        case OperandKind::Nil:
            return fail(first, "nil is not a command");
        default:
            break;
    }
    if (extra) return fail(first, describe(first) + " is no function and takes no arguments");
    switch (first.kind) {
        case OperandKind::Pipeline:
            return pipeline(*first.pipeline, dot, result);
        case OperandKind::Dot:
            result = dot;
            return Status();
        case OperandKind::Bool:
            result = Value::boolean(first.boolean);
            return Status();
        case OperandKind::String:
            result = Value::text(first.value);
            return Status();
        case OperandKind::Number:
            return number(first, result);
        default:
            return fail(first, "unknown operand");
    }
}

Status Evaluator::callFunction(const Command& c, const Operand& name, std::span<const Operand> operands,
                               const Value& dot, const Value* piped, Value& result) {
    const Function* f = name.function;
    if (f == nullptr) f = set_.findFunction(name.text);
    if (f == nullptr) f = findBuiltin(name.text);
    if (f == nullptr) return fail(name, "function " + quoted(name.text) + " not defined");

    size_t count = operands.size() + (piped != nullptr ? 1 : 0);
    if (f->variadic ? count < f->fixed : count != f->fixed) {
        std::string m = "wrong number of arguments for " + std::string(f->name) + ": want ";
        m += (f->variadic ? "at least " : "") + std::to_string(f->fixed) + ", got " + std::to_string(count);
        return fail(name, m);
    }

    if (f->lazy) {
        // and stops at the first false operand, or at the first true one; the piped value, already
        // computed, is the last operand and so the result when no written operand stops the scan.
        bool stopOn = f->name != "and";
        for (const Operand& op : operands) {
            if (Status st = argument(op, Param::Any, dot, result); !st.ok()) return st;
            if (isTrue(result) == stopOn) return Status();
        }
        if (piped != nullptr) result = *piped;
        return Status();
    }

    std::vector<Value>& args = s_.args;
    size_t start = args.size();
    for (size_t i = 0; i < operands.size(); ++i) {
        Value v;
        if (Status st = argument(operands[i], i == 0 ? f->first : Param::Any, dot, v); !st.ok()) return st;
        args.push_back(v);
    }
    if (piped != nullptr) {
        if (count == 1 && f->first == Param::Text && piped->kind() != Kind::Text) {
            return fail(c, "piped value of type " + std::string(typeName(*piped)) + " given to " +
                               std::string(f->name) + " where a text is needed");
        }
        args.push_back(*piped);
    }
    std::span<const Value> given(args.data() + start, count);
    Status st;
    try {
        st = f->call(ctx_, given, result);
    } catch (const std::exception& e) {
        st = Status::error(e.what());
    }
    args.resize(start);
    if (!st.ok()) return fail(c, "calling " + std::string(f->name) + ": " + std::string(st.message()));
    return Status();
}

Status Evaluator::argument(const Operand& op, Param type, const Value& dot, Value& result) {
    bool text = type == Param::Text;
    switch (op.kind) {
        case OperandKind::Dot:
            result = dot;
            break;
        case OperandKind::Nil:
            if (text) return fail(op, "nil given where a text is needed");
            result = Value();
            return Status();
        case OperandKind::Field:
            if (Status st = fields(op, dot, op.fields, false, result); !st.ok()) return st;
            break;
        case OperandKind::Variable: {
            if (Status st = variable(op, op.text, result); !st.ok()) return st;
            if (!op.fields.empty()) {
                if (Status st = fields(op, result, op.fields, false, result); !st.ok()) return st;
            }
            break;
        }
        case OperandKind::Chain: {
            Value v;
            if (Status st = argument(*op.inner, Param::Any, dot, v); !st.ok()) return st;
            if (Status st = fields(op, v, op.fields, false, result); !st.ok()) return st;
            break;
        }
        case OperandKind::Pipeline:
            if (Status st = pipeline(*op.pipeline, dot, result); !st.ok()) return st;
            break;
        case OperandKind::Function: {
            Command alone{op.pos, op.line, {}};
            if (Status st = callFunction(alone, op, {}, dot, nullptr, result); !st.ok()) return st;
            break;
        }
        case OperandKind::Bool:
            if (text) return fail(op, "boolean given where a text is needed");
            result = Value::boolean(op.boolean);
            return Status();
        case OperandKind::String:
            result = Value::text(op.value);
            return Status();
        case OperandKind::Number:
            if (text) return fail(op, "number " + std::string(op.text) + " given where a text is needed");
            return number(op, result);
    }
    if (text) return requireText(op, result, "argument");
    return Status();
}

Status Evaluator::requireText(const Operand& op, const Value& v, std::string_view what) {
    if (v.kind() == Kind::Text) return Status();
    return fail(op, std::string(what) + " of type " + std::string(typeName(v)) + " where a text is needed");
}

Status Evaluator::fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
                         Value& result) {
    for (size_t i = 0; i < names.size(); ++i) {
        std::string_view name = names[i];
        if (v.isAbsent()) break;  // a field of nothing is nothing
        if (v.kind() != Kind::Record) {
            return fail(
                op, "field " + std::string(name) + " asked of a value of type " + std::string(typeName(v)));
        }
        const RecordType* type = v.recordType();
        size_t k = 0;
        while (k < type->fields.size() && type->fields[k].name != name) ++k;
        if (k == type->fields.size()) {
            return fail(op, "type " + std::string(type->name) + " has no field " + std::string(name));
        }
        if (extra && i + 1 == names.size()) {
            return fail(op, "field " + std::string(name) + " is no function and takes no arguments");
        }
        v = v.field(k);
    }
    result = v;
    return Status();
}

Status Evaluator::number(const Operand& op, Value& result) {
    const Number& n = op.number;
    if (n.isComplex) {
        result = Value::complex({n.re, n.im});
    } else if (n.isFloat && writtenAsFloat(op.text)) {
        result = Value::floating(n.f);
    } else if (n.isInt) {
        result = Value::integer(n.i);
    } else {
        return fail(op, "number " + std::string(op.text) + " does not fit a signed 64-bit integer");
    }
    return Status();
}

Variable* Evaluator::findVariable(std::string_view name) {
    for (size_t i = s_.vars.size(); i > base_; --i) {
        if (s_.vars[i - 1].name == name) return &s_.vars[i - 1];
    }
    return nullptr;
}

Status Evaluator::variable(const Operand& op, std::string_view name, Value& result) {
    Variable* v = findVariable(name);
    if (v == nullptr) return fail(op, "undefined variable " + std::string(name));
    result = v->value;
    return Status();
}

Status Evaluator::assign(const Pipeline& p, std::string_view name, const Value& v) {
    Variable* var = findVariable(name);
    if (var == nullptr) return fail(p, "assignment to undeclared variable " + std::string(name));
    var->value = v;
    return Status();
}

Status Evaluator::fail(uint32_t pos, uint32_t line, std::string_view message) const {
    std::string_view source = set_.source();
    std::string m = "template: ";
    m += template_->name;
    if (pos <= source.size()) {
        std::string_view before = source.substr(0, pos);
        if (line == 0) line = 1 + static_cast<uint32_t>(std::count(before.begin(), before.end(), '\n'));
        size_t lineStart = before.rfind('\n');
        size_t column = pos - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
        m += ':' + std::to_string(line) + ':' + std::to_string(column);
    } else if (line != 0) {
        m += ':' + std::to_string(line);
    }
    m += ": ";
    m += message;
    return Status::error(std::move(m));
}

}  // namespace

Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena) {
    ScratchLease scratch;
    Evaluator e(set, out, arena, *scratch);
    return e.run(t, data);
}

}  // namespace tmpl
