#include "template/eval.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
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
// step. An element's pipeline is evaluated the same way on a second list (`Scratch::tasks`): a
// task is a pipeline between commands, a function call between its arguments, or a chain waiting
// for its inner operand; nested parenthesized pipelines push tasks instead of recursing.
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

enum class TaskKind : uint8_t {
    Pipeline,  ///< a pipeline between commands: `index` is the next command, `piped` the last value
    Call,      ///< a function call between arguments: `index` is the next written operand
    Chain,     ///< a chain waiting for its inner operand; `hasPiped`: the command has more operands
};

/// A step of evaluating a pipeline whose nested operands are not yet done.
struct Task {
    TaskKind kind;
    bool hasPiped = false;  ///< Pipeline: a command has run; Call: `piped` is the last argument
    uint32_t index = 0;
    uint32_t argsStart = 0;                  ///< Call: where its arguments begin in Scratch::args
    const Pipeline* pipeline = nullptr;      ///< Pipeline
    const Operand* op = nullptr;             ///< Call: the function name; Chain: the chain
    const Function* f = nullptr;             ///< Call
    std::span<const Operand> operands = {};  ///< Call: the written operands after the name
    Value piped = {};                        ///< Pipeline: the last command's value; Call: the piped value

    static Task forPipeline(const Pipeline* p) {
        Task t{TaskKind::Pipeline};
        t.pipeline = p;
        return t;
    }
};

/// The growable state of one evaluation, pooled per thread so its capacity is reused.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<Variable> vars;
    std::vector<Value> args;
    std::vector<Task> tasks;

    /// Empties the lists; lets go of memory that a rare deep render made them grow to.
    void reset() {
        constexpr size_t kKeep = 4096;
        frames.clear();
        vars.clear();
        args.clear();
        tasks.clear();
        if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
        if (vars.capacity() > kKeep) std::vector<Variable>().swap(vars);
        if (args.capacity() > kKeep) std::vector<Value>().swap(args);
        if (tasks.capacity() > kKeep) std::vector<Task>().swap(tasks);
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

/// Calls f; an exception it throws becomes a failure like any other.
[[gnu::noinline]] Status invoke(const Function& f, CallContext& ctx, std::span<const Value> args,
                                Value& result) {
    try {
        return f.call(ctx, args, result);
    } catch (const std::exception& e) {
        return Status::error(e.what());
    } catch (...) {
        return Status::error("unknown exception");
    }
}

/// The sizeof(Word) bytes at `p` as a number, for comparing them in one step.
template <typename Word>
Word loadWord(const char* p) {
    Word w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

/// Whether two names are the same. Field names are short: up to 16 bytes are compared as two
/// words that may overlap, which beats a library compare.
inline bool sameName(std::string_view a, std::string_view b) {
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8) {
        if (n > 16) return std::memcmp(p, q, n) == 0;
        return loadWord<uint64_t>(p) == loadWord<uint64_t>(q) &&
               loadWord<uint64_t>(p + n - 8) == loadWord<uint64_t>(q + n - 8);
    }
    if (n >= 4) {
        return loadWord<uint32_t>(p) == loadWord<uint32_t>(q) &&
               loadWord<uint32_t>(p + n - 4) == loadWord<uint32_t>(q + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != q[i]) return false;
    }
    return true;
}

/// Whether `v` holds exactly one element (tested without dividing by the element size).
template <typename T>
bool isSingle(const std::vector<T>& v) {
    return v.begin() != v.end() && v.begin() + 1 == v.end();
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
    Status action(const Node& n, const Value& dot);
    Status print(const Value& v);
    Status ifWith(const Node& n, const Value& dot);
    Status range(const Node& n, const Value& dot);
    Status rangeStep();
    Status jump(const Node& n);
    Status call(const Node& n, const Value& dot);
    void endFrame();

    // Pipelines, commands and operands.
    Status pipeline(const Pipeline& p, const Value& dot, Value& result) {
        return isStraight(p) ? straight(p, dot, result) : onTasks(p, dot, result);
    }
    [[gnu::noinline]] Status onTasks(const Pipeline& p, const Value& dot, Value& result);
    static bool isStraight(const Pipeline& p);
    Status straight(const Pipeline& p, const Value& dot, Value& result);
    Status command(const Command& c, const Value& dot, const Value* piped, Value& result, bool& produced);
    Status argument(const Operand& op, Param type, const Value& dot, Value& result, bool& produced);
    Status literal(const Operand& op, Param type, const Value& dot, Value& result);
    Status pushCall(const Operand& name, std::span<const Operand> operands, const Value* piped);
    Status pushChain(const Operand& chain, bool extra);
    Status fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
                  Value& result);
    Status number(const Operand& op, Value& result);
    Status variable(const Operand& op, std::string_view name, Value& result);
    Variable* findVariable(std::string_view name);
    Status assign(const Pipeline& p, std::string_view name, const Value& v);

    /// A failure at the position of `at` (an element, pipeline, command or operand) of the current
    /// template, its message the parts joined. Built out of line: failing is the rare path.
    template <typename T, typename... Parts>
    Status fail(const T& at, const Parts&... parts) const {
        return failAt(at.pos, at.line, std::string_view(parts)...);
    }
    [[gnu::cold, gnu::noinline]] Status failAt(uint32_t pos, uint32_t line, std::string_view a,
                                               std::string_view b = {}, std::string_view c = {},
                                               std::string_view d = {}, std::string_view e = {}) const;
    [[gnu::cold, gnu::noinline]] Status failArity(const Operand& name, const Function& f, size_t count) const;

    /// Drops the variables above `height`; the stack never grows this way.
    void cut(uint32_t height) {
        if (height < s_.vars.size()) s_.vars.erase(s_.vars.begin() + height, s_.vars.end());
    }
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
        if (f.body->begin() + f.next == f.body->end()) {
            endFrame();
            continue;
        }
        const Node& n = (*f.body)[f.next++];
        if (n.kind == NodeKind::Text) {
            if (Status st = out_.write(n.text); !st.ok()) return st;
            continue;
        }
        if (n.kind == NodeKind::Action) {
            if (Status st = action(n, f.dot); !st.ok()) return st;
            continue;
        }
        // Pushing a frame may move f, so every element reads dot before it pushes one.
        if (Status st = element(n, f.dot); !st.ok()) return st;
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
        case NodeKind::Action:
            return action(n, dot);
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

Status Evaluator::action(const Node& n, const Value& dot) {
    Value v;
    if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
    if (!n.pipeline->variables.empty()) return Status();
    return print(v);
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
    bool truth = v.kind() == Kind::Bool ? v.asBool() : isTrue(v);
    const Body& body = truth ? n.body : n.elseBody;
    if (body.empty()) {
        cut(h);
        return Status();
    }
    if (body.size() == 1 && body.front().kind == NodeKind::Text) {  // needs no frame of its own
        cut(h);
        return out_.write(body.front().text);
    }
    Frame f{FrameKind::Body, 0, h, 0, {&body}, nullptr, truth && n.kind == NodeKind::With ? v : dot};
    s_.frames.push_back(f);
    return Status();
}

Status Evaluator::range(const Node& n, const Value& dot) {
    uint32_t h0 = height();
    Value v;
    if (Status st = pipeline(*n.pipeline, dot, v); !st.ok()) return st;
    if (!isListOrAbsent(v)) return fail(n, "range over a value of type ", typeName(v));
    uint32_t h1 = height();
    bool empty = v.isAbsent() || v.listLength() == 0;
    if (empty && n.elseBody.empty()) {
        cut(h0);
        return Status();
    }
    Frame r{FrameKind::Range, 0, h0, h1, {}, nullptr, v};
    r.node = &n;
    if (!empty) {
        s_.frames.push_back(r);
        return Status();
    }
    // The else body runs above the range frame, so that a break or continue in it ends this range,
    // not an enclosing one. Both frames are made before either is pushed: `dot` may be in the list.
    Frame e{FrameKind::Body, 0, h1, 0, {&n.elseBody}, nullptr, dot};
    s_.frames.push_back(r);
    s_.frames.push_back(e);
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
    if (t == nullptr || !t->hasBody) return fail(n, "no template named \"", n.text, "\" to call");
    if (depth_ == kMaxCallDepth) {
        static_assert(kMaxCallDepth == 100000, "the message names the limit");
        return fail(n, "calling \"", n.text, "\" exceeds the limit of 100000 nested template calls");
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

// A pipeline is evaluated on the task list: a task is a pipeline between commands, a function
// call between arguments, or a chain waiting for its inner operand. A step either produces a value,
// which goes to the task on top (`deliver`), or pushes a task for a nested operand.
Status Evaluator::onTasks(const Pipeline& p, const Value& dot, Value& result) {
    std::vector<Task>& tasks = s_.tasks;
    const size_t base = tasks.size();
    tasks.push_back(Task::forPipeline(&p));
    Value v;
    bool deliver = false;
    for (;;) {
        if (deliver) {
            deliver = false;
            Task& t = tasks.back();
            switch (t.kind) {
                case TaskKind::Pipeline:
                    t.piped = v;
                    t.hasPiped = true;
                    ++t.index;
                    break;
                case TaskKind::Call:
                    if (t.f->lazy) {
                        // and ends at the first false operand, or at the first true one; else the
                        // result is the last operand, which is the piped value when there is one.
                        bool last = t.index + 1 == t.operands.size() && !t.hasPiped;
                        if (isTrue(v) == (t.f->name != "and") || last) {
                            tasks.pop_back();
                            deliver = true;
                            break;
                        }
                    } else {
                        if (t.index == 0 && t.f->first == Param::Text && v.kind() != Kind::Text) {
                            return fail(t.operands[0], "argument of type ", typeName(v), " given to ",
                                        t.f->name, " where a text is needed");
                        }
                        s_.args.push_back(v);
                    }
                    ++t.index;
                    break;
                case TaskKind::Chain: {
                    const Operand& op = *t.op;
                    bool extra = t.hasPiped;
                    tasks.pop_back();
                    if (Status st = fields(op, v, op.fields, extra, v); !st.ok()) return st;
                    deliver = true;
                    break;
                }
            }
            if (deliver && tasks.size() == base) break;
            continue;
        }

        Task& t = tasks.back();
        switch (t.kind) {
            case TaskKind::Pipeline: {
                const Pipeline& pipe = *t.pipeline;
                if (t.index < pipe.commands.size()) {
                    Value piped = t.piped;
                    bool hasPiped = t.hasPiped;
                    if (Status st =
                            command(pipe.commands[t.index], dot, hasPiped ? &piped : nullptr, v, deliver);
                        !st.ok()) {
                        return st;
                    }
                    break;
                }
                v = t.piped;
                tasks.pop_back();
                if (pipe.isAssign) {
                    for (std::string_view name : pipe.variables) {
                        if (Status st = assign(pipe, name, v); !st.ok()) return st;
                    }
                } else {
                    for (std::string_view name : pipe.variables) s_.vars.push_back({name, v});
                }
                deliver = true;
                break;
            }
            case TaskKind::Call: {
                if (t.index < t.operands.size()) {
                    const Operand& op = t.operands[t.index];
                    Param type = t.f->lazy || t.index != 0 ? Param::Any : t.f->first;
                    if (Status st = argument(op, type, dot, v, deliver); !st.ok()) return st;
                    break;
                }
                const Function& f = *t.f;
                const Operand& name = *t.op;
                if (f.lazy) {  // no written operand ended the scan
                    v = t.piped;
                    tasks.pop_back();
                    deliver = true;
                    break;
                }
                if (t.hasPiped) {
                    if (t.operands.empty() && f.first == Param::Text && t.piped.kind() != Kind::Text) {
                        return fail(name, "piped value of type ", typeName(t.piped), " given to ", f.name,
                                    " where a text is needed");
                    }
                    s_.args.push_back(t.piped);
                }
                size_t start = t.argsStart;
                tasks.pop_back();
                std::span<const Value> given(s_.args.data() + start, s_.args.size() - start);
                Status st = invoke(f, ctx_, given, v);
                s_.args.resize(start);
                if (!st.ok()) return fail(name, "calling ", f.name, ": ", st.message());
                deliver = true;
                break;
            }
            case TaskKind::Chain:
                break;  // waits for its inner operand, which is above it
        }
        if (deliver && tasks.size() == base) break;
    }
    result = v;
    return Status();
}

// The most common pipelines need no task list: a value that needs no nested evaluation (dot, a field
// chain on dot, a variable with or without fields), then only functions that take the piped value
// alone and are resolved already (as the escaping steps are). They declare no variables.
bool Evaluator::isStraight(const Pipeline& p) {
    if (!p.variables.empty() || p.commands.empty()) return false;
    const std::vector<Operand>& head = p.commands.front().operands;
    if (!isSingle(head)) return false;
    OperandKind k = head.front().kind;
    if (k != OperandKind::Field && k != OperandKind::Variable && k != OperandKind::Dot) return false;
    for (auto c = p.commands.begin() + 1; c != p.commands.end(); ++c) {
        const std::vector<Operand>& ops = c->operands;
        if (!isSingle(ops) || ops.front().kind != OperandKind::Function) return false;
        const Function* f = ops.front().function;
        if (f == nullptr || f->lazy || (f->variadic ? f->fixed > 1 : f->fixed != 1)) return false;
    }
    return true;
}

/// Evaluates a pipeline isStraight accepts, with the same results and failures as the task list.
/// Works in `result` itself, which must not be `dot`; after a failure it holds anything.
Status Evaluator::straight(const Pipeline& p, const Value& dot, Value& result) {
    const Operand& head = p.commands.front().operands.front();
    Value& v = result;
    switch (head.kind) {
        case OperandKind::Field:
            if (isSingle(head.fields) && dot.kind() == Kind::Record) {  // .Name: looked up in place
                const std::span<const FieldType> known = dot.recordType()->fields;
                std::string_view name = head.fields.front();
                size_t k = 0;
                while (k < known.size() && !sameName(known[k].name, name)) ++k;
                if (k < known.size()) {
                    v = known[k].get(dot.recordData());
                    break;
                }
            }
            if (Status st = fields(head, dot, head.fields, false, v); !st.ok()) return st;
            break;
        case OperandKind::Variable:
            if (Status st = variable(head, head.text, v); !st.ok()) return st;
            if (!head.fields.empty()) {
                if (Status st = fields(head, v, head.fields, false, v); !st.ok()) return st;
            }
            break;
        default:
            v = dot;
            break;
    }
    for (auto c = p.commands.begin() + 1; c != p.commands.end(); ++c) {
        const Operand& name = c->operands.front();
        const Function& f = *name.function;
        if (f.first == Param::Text && v.kind() != Kind::Text) {
            return fail(name, "piped value of type ", typeName(v), " given to ", f.name,
                        " where a text is needed");
        }
        const Value piped = v;
        Status st = invoke(f, ctx_, std::span<const Value>(&piped, 1), v);
        if (!st.ok()) return fail(name, "calling ", f.name, ": ", st.message());
    }
    return Status();
}

Status Evaluator::pushCall(const Operand& name, std::span<const Operand> operands, const Value* piped) {
    const Function* f = name.function;
    if (f == nullptr) f = set_.findFunction(name.text);
    if (f == nullptr) f = findBuiltin(name.text);
    if (f == nullptr) return fail(name, "function \"", name.text, "\" not defined");
    size_t count = operands.size() + (piped != nullptr ? 1 : 0);
    if (f->variadic ? count < f->fixed : count != f->fixed) return failArity(name, *f, count);
    Task t{TaskKind::Call};
    t.op = &name;
    t.f = f;
    t.operands = operands;
    t.hasPiped = piped != nullptr;
    if (piped != nullptr) t.piped = *piped;
    t.argsStart = static_cast<uint32_t>(s_.args.size());
    s_.tasks.push_back(t);
    return Status();
}

Status Evaluator::pushChain(const Operand& chain, bool extra) {
    Task t{TaskKind::Chain};
    t.op = &chain;
    t.hasPiped = extra;
    s_.tasks.push_back(t);
    const Operand& inner = *chain.inner;
    if (inner.kind == OperandKind::Pipeline) {
        s_.tasks.push_back(Task::forPipeline(inner.pipeline.get()));
        return Status();
    }
    if (inner.kind == OperandKind::Function) return pushCall(inner, {}, nullptr);
    return fail(inner, "fields can follow only a function name or a parenthesized pipeline");
}

Status Evaluator::command(const Command& c, const Value& dot, const Value* piped, Value& result,
                          bool& produced) {
    const Operand& first = c.operands.front();
    std::span<const Operand> rest = std::span<const Operand>(c.operands).subspan(1);
    bool extra = !rest.empty() || piped != nullptr;
    produced = false;
    switch (first.kind) {
        case OperandKind::Function:
            return pushCall(first, rest, piped);
        case OperandKind::Chain:
            return pushChain(first, extra);
        case OperandKind::Field:
            produced = true;
            return fields(first, dot, first.fields, extra, result);
        case OperandKind::Variable: {
            produced = true;
            if (Status st = variable(first, first.text, result); !st.ok()) return st;
            if (!first.fields.empty()) return fields(first, result, first.fields, extra, result);
            if (extra) return fail(first, "variable ", first.text, " is no function and takes no arguments");
            return Status();
        }
        case OperandKind::Nil:
            return fail(first, "nil is not a command");
        default:
            break;
    }
    if (extra) return fail(first, describe(first), " is no function and takes no arguments");
    if (first.kind == OperandKind::Pipeline) {
        s_.tasks.push_back(Task::forPipeline(first.pipeline.get()));
        return Status();
    }
    produced = true;
    return literal(first, Param::Any, dot, result);
}

Status Evaluator::argument(const Operand& op, Param type, const Value& dot, Value& result, bool& produced) {
    produced = false;
    switch (op.kind) {
        case OperandKind::Pipeline:
            s_.tasks.push_back(Task::forPipeline(op.pipeline.get()));
            return Status();
        case OperandKind::Function:
            return pushCall(op, {}, nullptr);
        case OperandKind::Chain:
            return pushChain(op, false);
        case OperandKind::Field:
            produced = true;
            return fields(op, dot, op.fields, false, result);
        case OperandKind::Variable:
            produced = true;
            if (Status st = variable(op, op.text, result); !st.ok()) return st;
            if (op.fields.empty()) return Status();
            return fields(op, result, op.fields, false, result);
        default:
            produced = true;
            return literal(op, type, dot, result);
    }
}

Status Evaluator::literal(const Operand& op, Param type, const Value& dot, Value& result) {
    bool text = type == Param::Text;
    switch (op.kind) {
        case OperandKind::Dot:
            result = dot;
            return Status();
        case OperandKind::Nil:
            if (text) return fail(op, "nil given where a text is needed");
            result = Value();
            return Status();
        case OperandKind::Bool:
            if (text) return fail(op, "boolean given where a text is needed");
            result = Value::boolean(op.boolean);
            return Status();
        case OperandKind::String:
            result = Value::text(op.value);
            return Status();
        case OperandKind::Number:
            if (text) return fail(op, "number ", op.text, " given where a text is needed");
            return number(op, result);
        default:
            return fail(op, "unknown operand");
    }
}

Status Evaluator::fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
                         Value& result) {
    for (size_t i = 0; i < names.size(); ++i) {
        std::string_view name = names[i];
        if (v.isAbsent()) break;  // a field of nothing is nothing
        if (v.kind() != Kind::Record) {
            return fail(op, "field ", name, " asked of a value of type ", typeName(v));
        }
        const RecordType* type = v.recordType();
        size_t k = 0;
        while (k < type->fields.size() && !sameName(type->fields[k].name, name)) ++k;
        if (k == type->fields.size()) {
            return fail(op, "type ", type->name, " has no field ", name);
        }
        if (extra && i + 1 == names.size()) {
            return fail(op, "field ", name, " is no function and takes no arguments");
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
        return fail(op, "number ", op.text, " does not fit a signed 64-bit integer");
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
    if (v == nullptr) return fail(op, "undefined variable ", name);
    result = v->value;
    return Status();
}

Status Evaluator::assign(const Pipeline& p, std::string_view name, const Value& v) {
    Variable* var = findVariable(name);
    if (var == nullptr) return fail(p, "assignment to undeclared variable ", name);
    var->value = v;
    return Status();
}

Status Evaluator::failArity(const Operand& name, const Function& f, size_t count) const {
    std::string want = (f.variadic ? "at least " : "") + std::to_string(f.fixed);
    return fail(name, "wrong number of arguments for ", f.name, ": want ", want,
                ", got " + std::to_string(count));
}

Status Evaluator::failAt(uint32_t pos, uint32_t line, std::string_view a, std::string_view b,
                         std::string_view c, std::string_view d, std::string_view e) const {
    std::string_view source = set_.source();  // where the positions point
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
    for (std::string_view part : {a, b, c, d, e}) m += part;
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
