#include "tests/reference/reference_eval.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "template/ast.h"
#include "template/eval.h"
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
// A range frame walks its body itself, one item after the other, with the item as its dot; its
// else body runs in a frame of its own above it. break and continue pop frames down to the
// innermost range frame; that frame's recorded heights undo whatever the unwound if and with bodies
// declared.
//
// Inside the evaluator a step returns true to go on, or false after keeping its failure in
// `failure_`: the common path then passes no Status around, only the outcome of each write and
// function call is checked.

namespace tmpl::reference {
namespace {

struct Variable {
    std::string_view name;
    Value value;
};

enum class FrameKind : uint8_t {
    Body,   ///< the body of an if or with, or a range's else body
    Range,  ///< a range: walks its body once per item; `next` is the next item's index
    Call,   ///< the body of a called template (or of the evaluated one)
};

struct Frame {
    FrameKind kind;
    uint32_t next;    ///< Range: the next item
    uint32_t height;  ///< variable-stack height restored when the frame ends (a range's H0)
    uint32_t aux;     ///< Range: H1, the height after its variables; Call: the caller's base
    const Node* at;   ///< the next element of the body being walked
    const Node* end;  ///< the end of that body (at == end: the body, or the item's pass, is done)
    union {
        const Node* node;        ///< Range: the range element
        const Template* caller;  ///< Call: the template to go back to
    };
    Value dot;   ///< dot of the body (Range: the current item)
    Value list;  ///< Range: the ranged list

    static Frame walking(FrameKind kind, const Body& body, uint32_t height, const Value& dot) {
        Frame f{kind, 0, height, 0, body.data(), std::to_address(body.end()), {nullptr}, dot, Value()};
        return f;
    }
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

/// The growable state of one evaluation, made for the call and dropped at its end.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<Variable> vars;
    std::vector<Value> args;
    std::vector<Task> tasks;
};

constexpr std::string_view kNoValue = "<no value>";

/// How a message names an operand that is not a function.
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
    // Each step below returns true to go on, or false with the failure kept in failure_.

    // Elements of a body.
    [[nodiscard]] bool element(const Node& n, const Value& dot);
    [[nodiscard]] bool action(const Node& n, const Value& dot);
    [[nodiscard]] bool print(const Value& v);
    [[nodiscard]] bool ifWith(const Node& n, const Value& dot);
    [[nodiscard]] bool range(const Node& n, const Value& dot);
    [[nodiscard]] bool nextItem();
    [[nodiscard]] bool jump(const Node& n);
    [[nodiscard]] bool call(const Node& n, const Value& dot);
    void endFrame();

    /// Writes one text element or printed value.
    [[nodiscard]] bool write(std::string_view bytes) {
        Status st = out_.write(bytes);
        if (st.ok()) [[likely]]
            return true;
        failure_ = std::move(st);
        return false;
    }

    // Pipelines, commands and operands.
    [[nodiscard]] bool pipeline(const Pipeline& p, const Value& dot, Value& result);
    [[nodiscard, gnu::noinline]] bool onTasks(const Pipeline& p, size_t start, const Value& piped,
                                              const Value& dot, Value& result);
    [[nodiscard]] bool callPiped(const Operand& name, Value& v);
    [[nodiscard]] bool mapText(const Operand& name, Value& v);
    [[nodiscard]] bool command(const Command& c, const Value& dot, const Value* piped, Value& result,
                               bool& produced);
    [[nodiscard]] bool argument(const Operand& op, Param type, const Value& dot, Value& result,
                                bool& produced);
    [[nodiscard]] bool literal(const Operand& op, Param type, const Value& dot, Value& result);
    [[nodiscard]] bool pushCall(const Operand& name, std::span<const Operand> operands, const Value* piped);
    [[nodiscard]] bool pushChain(const Operand& chain, bool extra);
    [[nodiscard]] bool fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
                              Value& result);
    [[nodiscard]] bool number(const Operand& op, Value& result);
    [[nodiscard]] bool variable(const Operand& op, std::string_view name, Value& result);
    Variable* findVariable(std::string_view name);
    [[nodiscard]] bool assign(const Pipeline& p, std::string_view name, const Value& v);

    /// Fails at the position of `at` (an element, pipeline, command or operand) of the current
    /// template, the message the parts joined. Built out of line: failing is the rare path.
    template <typename T, typename... Parts>
    bool fail(const T& at, const Parts&... parts) {
        failure_ = failAt(at.pos, at.line, std::string_view(parts)...);
        return false;
    }
    [[gnu::cold, gnu::noinline]] Status failAt(uint32_t pos, uint32_t line, std::string_view a,
                                               std::string_view b = {}, std::string_view c = {},
                                               std::string_view d = {}, std::string_view e = {}) const;
    [[gnu::cold, gnu::noinline]] bool failArity(const Operand& name, const Function& f, size_t count);
    /// Fails with what a function call reported or threw.
    [[gnu::cold, gnu::noinline]] bool failCall(const Operand& name, const Function& f, std::string_view why);

    /// Drops the variables above `height`; the stack never grows this way.
    void cut(uint32_t height) {
        auto keep = s_.vars.begin() + height;  // compared as pointers: no division by the size
        if (keep < s_.vars.end()) s_.vars.erase(keep, s_.vars.end());
    }
    uint32_t height() const { return static_cast<uint32_t>(s_.vars.size()); }

    const Set& set_;
    Output& out_;
    CallContext ctx_;
    Scratch& s_;
    const Template* template_ = nullptr;  ///< the template whose body is being walked
    uint32_t base_ = 0;                   ///< first variable of the current template call
    uint32_t depth_ = 0;                  ///< nesting of template calls
    Status failure_;                      ///< what stopped the evaluation
};

Status Evaluator::run(const Template& t, const Value& data) {
    template_ = &t;
    if (!t.hasBody) return Status::error("template: " + quoted(t.name) + " has no body to evaluate");
    s_.vars.push_back({"$", data});
    s_.frames.push_back(Frame::walking(FrameKind::Body, t.body, 1, data));
    while (!s_.frames.empty()) {
        Frame& f = s_.frames.back();
        // Text and actions push no frames, so f stays in place while they run; the position is
        // kept in a local and stored back before any other element, which may push or pop.
        const Node* at = f.at;
        const Node* const end = f.end;
        for (;;) {
            if (at == end) {
                f.at = at;
                if (f.kind == FrameKind::Range) {
                    if (!nextItem()) return std::move(failure_);
                } else {
                    endFrame();
                }
                break;
            }
            const Node& n = *at++;
            if (n.kind == NodeKind::Text) {
                if (!write(n.text)) return std::move(failure_);
            } else if (n.kind == NodeKind::Action) {
                if (!action(n, f.dot)) return std::move(failure_);
            } else {
                f.at = at;
                // Pushing a frame may move f, so every element reads dot before it pushes one.
                if (!element(n, f.dot)) return std::move(failure_);
                break;
            }
        }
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

bool Evaluator::element(const Node& n, const Value& dot) {
    switch (n.kind) {
        case NodeKind::Text:
            return write(n.text);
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

bool Evaluator::action(const Node& n, const Value& dot) {
    Value v;
    if (!pipeline(*n.pipeline, dot, v)) return false;
    if (!n.pipeline->variables.empty()) return true;
    if (v.kind() == Kind::Text) return write(v.asText());  // what the escaping steps return
    return print(v);
}

bool Evaluator::print(const Value& v) {
    switch (v.kind()) {
        case Kind::Text:
            return write(v.asText());
        case Kind::Absent:
            return write(kNoValue);
        case Kind::Bool:
        case Kind::Int:
        case Kind::Byte:
        case Kind::Float:
        case Kind::Complex:
        case Kind::Record:
        case Kind::List:
            break;
    }
    std::pmr::string text(ctx_.arena);
    appendText(text, v);
    return write(text);
}

bool Evaluator::ifWith(const Node& n, const Value& dot) {
    uint32_t h = height();
    Value v;
    if (!pipeline(*n.pipeline, dot, v)) return false;
    bool truth = v.kind() == Kind::Bool ? v.asBool() : isTrue(v);
    const Body& body = truth ? n.body : n.elseBody;
    if (body.empty()) {
        cut(h);
        return true;
    }
    if (isSingle(body) && body.front().kind == NodeKind::Text) {  // needs no frame of its own
        cut(h);
        return write(body.front().text);
    }
    s_.frames.push_back(
        Frame::walking(FrameKind::Body, body, h, truth && n.kind == NodeKind::With ? v : dot));
    return true;
}

bool Evaluator::range(const Node& n, const Value& dot) {
    uint32_t h0 = height();
    Value v;
    if (!pipeline(*n.pipeline, dot, v)) return false;
    if (!isListOrAbsent(v)) return fail(n, "range over a value of type ", typeName(v));
    uint32_t h1 = height();
    bool empty = v.isAbsent() || v.listLength() == 0;
    if (empty && n.elseBody.empty()) {
        cut(h0);
        return true;
    }
    // No item has begun: the frame's first step finds its pass done and takes the first item.
    Frame r{FrameKind::Range, 0, h0, h1, nullptr, nullptr, {&n}, Value(), v};
    if (!empty) {
        s_.frames.push_back(r);
        return true;
    }
    // The else body runs above the range frame, so that a break or continue in it ends this range,
    // not an enclosing one. Both frames are made before either is pushed: `dot` may be in the list.
    Frame e = Frame::walking(FrameKind::Body, n.elseBody, h1, dot);
    s_.frames.push_back(r);
    s_.frames.push_back(e);
    return true;
}

// Starts the range frame on top on its next item, or ends it after the last.
bool Evaluator::nextItem() {
    Frame& r = s_.frames.back();
    uint32_t length = r.list.isAbsent() ? 0 : r.list.listLength();
    if (r.next >= length) {
        endFrame();
        return true;
    }
    const Node& n = *r.node;
    uint32_t i = r.next++;
    uint32_t h1 = r.aux;
    r.dot = r.list.listItem(i);
    r.at = n.body.data();
    r.end = std::to_address(n.body.end());
    cut(h1);
    const Pipeline& p = *n.pipeline;
    if (!p.variables.empty()) {
        const Value item = r.dot;
        if (!p.isAssign) {
            s_.vars[h1 - 1].value = item;
            if (p.variables.size() == 2) s_.vars[h1 - 2].value = Value::integer(i);
        } else if (p.variables.size() == 1) {
            if (!assign(p, p.variables[0], item)) return false;
        } else {
            if (!assign(p, p.variables[0], Value::integer(i))) return false;
            if (!assign(p, p.variables[1], item)) return false;
        }
    }
    return true;
}

bool Evaluator::jump(const Node& n) {
    bool isBreak = n.kind == NodeKind::Break;
    // Unwind the if and with bodies up to the innermost range; its heights undo their variables.
    while (!s_.frames.empty() && s_.frames.back().kind == FrameKind::Body) s_.frames.pop_back();
    if (s_.frames.empty() || s_.frames.back().kind != FrameKind::Range) {
        return fail(n, isBreak ? "break outside a range" : "continue outside a range");
    }
    Frame& r = s_.frames.back();
    if (isBreak) {
        endFrame();
    } else {
        r.at = r.end;  // the item's pass is over
    }
    return true;
}

bool Evaluator::call(const Node& n, const Value& dot) {
    const Template* t = set_.find(n.text);
    if (t == nullptr || !t->hasBody) return fail(n, "no template named \"", n.text, "\" to call");
    if (depth_ == kMaxCallDepth) {
        const std::string limit = std::to_string(kMaxCallDepth) + " nested template calls";
        return fail(n, "calling \"", n.text, "\" exceeds the limit of ", limit);
    }
    Value v;
    if (n.pipeline) {
        if (!pipeline(*n.pipeline, dot, v)) return false;
    }
    uint32_t h = height();
    Frame f = Frame::walking(FrameKind::Call, t->body, h, v);
    f.aux = base_;
    f.caller = template_;
    s_.frames.push_back(f);
    base_ = h;
    s_.vars.push_back({"$", v});
    template_ = t;
    ++depth_;
    return true;
}
// A pipeline is evaluated on the task list: a task is a pipeline between commands, a function
// call between arguments, or a chain waiting for its inner operand. A step either produces a value,
// which goes to the task on top (`deliver`), or pushes a task for a nested operand.
// Starts at command `start`; from the second command on, `piped` is the value of those before it.
bool Evaluator::onTasks(const Pipeline& p, size_t start, const Value& piped, const Value& dot,
                        Value& result) {
    std::vector<Task>& tasks = s_.tasks;
    const size_t base = tasks.size();
    Task first = Task::forPipeline(&p);
    if (start > 0) {
        first.index = static_cast<uint32_t>(start);
        first.piped = piped;
        first.hasPiped = true;
    }
    tasks.push_back(first);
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
                    if (t.f->lazy != Lazy::No) {
                        // and ends at the first false operand, or at the first true one; else the
                        // result is the last operand, which is the piped value when there is one.
                        bool last = t.index + 1 == t.operands.size() && !t.hasPiped;
                        if (isTrue(v) == (t.f->lazy == Lazy::UntilTrue) || last) {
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
                    if (!fields(op, v, op.fields, extra, v)) return false;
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
                    if (!command(pipe.commands[t.index], dot, hasPiped ? &piped : nullptr, v, deliver)) {
                        return false;
                    }
                    break;
                }
                v = t.piped;
                tasks.pop_back();
                if (pipe.isAssign) {
                    for (std::string_view name : pipe.variables) {
                        if (!assign(pipe, name, v)) return false;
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
                    Param type = t.f->lazy != Lazy::No || t.index != 0 ? Param::Any : t.f->first;
                    if (!argument(op, type, dot, v, deliver)) return false;
                    break;
                }
                const Function& f = *t.f;
                const Operand& name = *t.op;
                if (f.lazy != Lazy::No) {  // no written operand ended the scan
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
                if (!st.ok()) return failCall(name, f, st.message());
                deliver = true;
                break;
            }
            case TaskKind::Chain:
                break;  // waits for its inner operand, which is above it
        }
        if (deliver && tasks.size() == base) break;
    }
    result = v;
    return true;
}

// The most common pipelines need no task list: a head that needs no nested evaluation (dot, a
// literal, a field chain on dot, a variable with or without fields), then functions that take the
// piped value alone and are resolved already (as the escaping steps are), and no variables. They
// are evaluated here with the same results and failures as on the task list; at the first command
// that is not of this kind, the task list takes over with the value so far.
bool Evaluator::pipeline(const Pipeline& p, const Value& dot, Value& result) {
    if (!p.variables.empty() || p.commands.empty() || !isSingle(p.commands.front().operands)) {
        return onTasks(p, 0, Value(), dot, result);
    }
    const Operand& head = p.commands.front().operands.front();
    Value& v = result;  // not dot, which callers never pass as the result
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
            if (!fields(head, dot, head.fields, false, v)) return false;
            break;
        case OperandKind::Variable:
            if (!variable(head, head.text, v)) return false;
            if (!head.fields.empty() && !fields(head, v, head.fields, false, v)) return false;
            break;
        case OperandKind::Dot:
        case OperandKind::Bool:
        case OperandKind::Number:
        case OperandKind::String:
            if (!literal(head, Param::Any, dot, v)) return false;
            break;
        case OperandKind::Nil:
        case OperandKind::Function:
        case OperandKind::Pipeline:
        case OperandKind::Chain:
            return onTasks(p, 0, Value(), dot, result);
    }
    for (auto c = p.commands.begin() + 1; c != p.commands.end(); ++c) {
        const std::vector<Operand>& ops = c->operands;
        if (isSingle(ops) && v.kind() == Kind::Text) {  // the escaping steps, tested first
            const Operand& name = ops.front();
            if (name.kind == OperandKind::Function && name.function != nullptr && name.function->onText) {
                if (!mapText(name, v)) return false;
                continue;
            }
        }
        const Function* f =
            isSingle(ops) && ops.front().kind == OperandKind::Function ? ops.front().function : nullptr;
        if (f == nullptr || f->lazy != Lazy::No || (f->variadic ? f->fixed > 1 : f->fixed != 1)) {
            return onTasks(p, static_cast<size_t>(c - p.commands.begin()), v, dot, result);
        }
        if (!callPiped(ops.front(), v)) return false;
    }
    return true;
}

/// Calls the resolved function `name`, which has `onText`, with the text `v` alone and puts the
/// result in `v`: what `call` would do, without building a Status.
bool Evaluator::mapText(const Operand& name, Value& v) {
    const Function& f = *name.function;
    std::string_view text;
    try {  // costs nothing until something throws; then it fails as a throw from `call` does
        text = f.onText(ctx_.arena, v.asText());
    } catch (const std::exception& e) {
        return failCall(name, f, e.what());
    } catch (...) {
        return failCall(name, f, "unknown exception");
    }
    v = Value::text(text);
    return true;
}

/// Calls the resolved function `name` with `v` alone and puts the result in `v`.
bool Evaluator::callPiped(const Operand& name, Value& v) {
    const Function& f = *name.function;
    if (f.first == Param::Text && v.kind() != Kind::Text) {
        return fail(name, "piped value of type ", typeName(v), " given to ", f.name,
                    " where a text is needed");
    }
    if (f.onText != nullptr && v.kind() == Kind::Text) return mapText(name, v);
    const Value piped = v;
    Status st = invoke(f, ctx_, std::span<const Value>(&piped, 1), v);
    if (!st.ok()) return failCall(name, f, st.message());
    return true;
}

bool Evaluator::pushCall(const Operand& name, std::span<const Operand> operands, const Value* piped) {
    const Function* f = functionOf(set_, name);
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
    return true;
}

bool Evaluator::pushChain(const Operand& chain, bool extra) {
    Task t{TaskKind::Chain};
    t.op = &chain;
    t.hasPiped = extra;
    s_.tasks.push_back(t);
    const Operand& inner = *chain.inner;
    if (inner.kind == OperandKind::Pipeline) {
        s_.tasks.push_back(Task::forPipeline(inner.pipeline.get()));
        return true;
    }
    if (inner.kind == OperandKind::Function) return pushCall(inner, {}, nullptr);
    return fail(inner, "fields can follow only a function name or a parenthesized pipeline");
}

bool Evaluator::command(const Command& c, const Value& dot, const Value* piped, Value& result,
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
            if (!variable(first, first.text, result)) return false;
            if (!first.fields.empty()) return fields(first, result, first.fields, extra, result);
            if (extra) return fail(first, "variable ", first.text, " is no function and takes no arguments");
            return true;
        }
        case OperandKind::Nil:
            return fail(first, "nil is not a command");
        case OperandKind::Dot:
        case OperandKind::Bool:
        case OperandKind::Number:
        case OperandKind::String:
        case OperandKind::Pipeline:
            break;
    }
    if (extra) return fail(first, describe(first), " is no function and takes no arguments");
    if (first.kind == OperandKind::Pipeline) {
        s_.tasks.push_back(Task::forPipeline(first.pipeline.get()));
        return true;
    }
    produced = true;
    return literal(first, Param::Any, dot, result);
}

bool Evaluator::argument(const Operand& op, Param type, const Value& dot, Value& result, bool& produced) {
    produced = false;
    switch (op.kind) {
        case OperandKind::Pipeline:
            s_.tasks.push_back(Task::forPipeline(op.pipeline.get()));
            return true;
        case OperandKind::Function:
            return pushCall(op, {}, nullptr);
        case OperandKind::Chain:
            return pushChain(op, false);
        case OperandKind::Field:
            produced = true;
            return fields(op, dot, op.fields, false, result);
        case OperandKind::Variable:
            produced = true;
            if (!variable(op, op.text, result)) return false;
            if (op.fields.empty()) return true;
            return fields(op, result, op.fields, false, result);
        default:
            produced = true;
            return literal(op, type, dot, result);
    }
}

bool Evaluator::literal(const Operand& op, Param type, const Value& dot, Value& result) {
    bool text = type == Param::Text;
    switch (op.kind) {
        case OperandKind::Dot:
            result = dot;
            return true;
        case OperandKind::Nil:
            if (text) return fail(op, "nil given where a text is needed");
            result = Value();
            return true;
        case OperandKind::Bool:
            if (text) return fail(op, "boolean given where a text is needed");
            result = Value::boolean(op.boolean);
            return true;
        case OperandKind::String:
            result = Value::text(op.value);
            return true;
        case OperandKind::Number:
            if (text) return fail(op, "number ", op.text, " given where a text is needed");
            return number(op, result);
        default:
            return fail(op, "unknown operand");
    }
}

bool Evaluator::fields(const Operand& op, Value v, std::span<const std::string_view> names, bool extra,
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
    return true;
}

bool Evaluator::number(const Operand& op, Value& result) {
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
    return true;
}

Variable* Evaluator::findVariable(std::string_view name) {
    for (size_t i = s_.vars.size(); i > base_; --i) {
        if (sameName(s_.vars[i - 1].name, name)) return &s_.vars[i - 1];
    }
    return nullptr;
}

bool Evaluator::variable(const Operand& op, std::string_view name, Value& result) {
    Variable* v = findVariable(name);
    if (v == nullptr) return fail(op, "undefined variable ", name);
    result = v->value;
    return true;
}

bool Evaluator::assign(const Pipeline& p, std::string_view name, const Value& v) {
    Variable* var = findVariable(name);
    if (var == nullptr) return fail(p, "assignment to undeclared variable ", name);
    var->value = v;
    return true;
}

bool Evaluator::failCall(const Operand& name, const Function& f, std::string_view why) {
    return fail(name, "calling ", f.name, ": ", why);
}

bool Evaluator::failArity(const Operand& name, const Function& f, size_t count) {
    std::string want = (f.variadic ? "at least " : "") + std::to_string(f.fixed);
    return fail(name, "wrong number of arguments for ", f.name, ": want ", want,
                ", got " + std::to_string(count));
}

Status Evaluator::failAt(uint32_t pos, uint32_t line, std::string_view a, std::string_view b,
                         std::string_view c, std::string_view d, std::string_view e) const {
    std::string description;
    for (std::string_view part : {a, b, c, d, e}) description += part;
    // Positions point into the set's source; one beyond it has no column.
    return Status::at(template_->name, line, columnOf(set_.source(), pos), description);
}

}  // namespace

Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena) {
    Scratch scratch;
    Evaluator e(set, out, arena, scratch);
    return e.run(t, data);
}

}  // namespace tmpl::reference
