#include "template/escape/analysis.h"

// How the walk keeps its books. Every change the walk would make to the set (steps for an
// action, a new target for a call, a new text for a text element) and every inference it makes
// (output contexts of called templates, keys entered, derived copies) goes into one of the maps
// below through `record`, which also writes an undo entry into the journal. A trial (a template
// body walked under an assumed output context, or a range body walked again to check re-entry)
// remembers the journal's length; if the trial is thrown away, the journal is unwound to that
// length. Nothing touches the set until the whole walk has succeeded.

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "template/escape/steps.h"
#include "template/function.h"
#include "template/quote.h"
#include "template/tree_print.h"

namespace escape {
namespace {

using tmpl::Body;
using tmpl::Command;
using tmpl::Node;
using tmpl::NodeKind;
using tmpl::Operand;
using tmpl::OperandKind;
using tmpl::Pipeline;

using tmpl::Escaper;

/// A failure of the walk; for a branch mismatch, also the two contexts that differ.
struct Failed {
    Failure failure;
    std::optional<std::pair<Context, Context>> branches;
};

/// A point of the walk: a context and, in the error state, the failure that put it there.
struct Flow {
    Context ctx;
    std::shared_ptr<const Failed> failure;

    bool failed() const { return ctx.state == State::Error; }
};

Flow at(Context c) {
    return Flow{c, nullptr};
}

Flow failedFlow(FailureKind kind, std::string description, uint32_t line) {
    Flow f;
    f.ctx.state = State::Error;
    f.failure = std::make_shared<const Failed>(Failed{Failure{kind, std::move(description), line}, {}});
    return f;
}

/// The failure of `f` moved to `line`, its description prefixed.
Flow relabel(const Flow& f, std::string_view prefix, uint32_t line) {
    Failed copy = *f.failure;
    copy.failure.description.insert(0, prefix);
    copy.failure.line = line;
    return Flow{f.ctx, std::make_shared<const Failed>(std::move(copy))};
}

/// The steps chosen for one action; never more than three.
struct Steps {
    std::array<Step, 3> step{};
    uint8_t count = 0;
    Context ctx;  ///< where the action's output lands

    void add(Step s) { step[count++] = s; }
};

// ---- Printed form of an action, for failure descriptions ----

using tmpl::printAction;

// ---- Contexts ----

/// Where output would land if it came now: inside a tag an action makes an attribute name, and
/// after "=" an unquoted value.
Context nudge(Context c) {
    switch (c.state) {
        case State::Tag:
            c.state = State::AttrName;
            break;
        case State::BeforeValue:
            c.state = attrValueState(c.attr);
            c.delim = Delim::SpaceOrTagEnd;
            c.attr = Attr::None;
            break;
        case State::AfterAttrName:
            c.state = State::AttrName;
            c.attr = Attr::None;
            break;
        case State::Text:
        case State::AttrName:
        case State::HtmlComment:
        case State::Rcdata:
        case State::AttrValue:
        case State::Url:
        case State::Srcset:
        case State::Script:
        case State::ScriptDoubleString:
        case State::ScriptSingleString:
        case State::ScriptTemplate:
        case State::ScriptRegexp:
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
        case State::Style:
        case State::StyleDoubleString:
        case State::StyleSingleString:
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
        case State::StyleBlockComment:
        case State::StyleLineComment:
        case State::Error:
        case State::Dead:
            break;
    }
    return c;
}

/// The context that both branch ends agree on, if there is one. REQUIRES: neither is in the
/// error or dead state.
std::optional<Context> agree(Context a, Context b) {
    if (a == b) return a;
    Context x = a;
    x.urlPart = b.urlPart;
    if (x == b) {
        a.urlPart = UrlPart::Unknown;
        return a;
    }
    x = a;
    x.slash = b.slash;
    if (x == b) {
        a.slash = Slash::Unknown;
        return a;
    }
    Context na = nudge(a), nb = nudge(b);
    if (!(na == a && nb == b)) return agree(na, nb);  // nudging twice changes nothing
    return std::nullopt;
}

Flow join(const Flow& a, const Flow& b, std::string_view keyword, uint32_t line) {
    if (a.failed()) return a;
    if (b.failed()) return b;
    if (a.ctx.state == State::Dead) return b;
    if (b.ctx.state == State::Dead) return a;
    if (std::optional<Context> c = agree(a.ctx, b.ctx)) return at(*c);
    std::string d = "{{";
    d += keyword;
    d += "}} branches end in different contexts: ";
    d += toString(a.ctx);
    d += ", ";
    d += toString(b.ctx);
    Flow out;
    out.ctx.state = State::Error;
    out.failure = std::make_shared<const Failed>(
        Failed{Failure{FailureKind::BranchEnd, std::move(d), line}, std::pair(a.ctx, b.ctx)});
    return out;
}

// ---- Pipelines ----

/// The function heading a command, or nullptr when a value heads it.
const tmpl::Function* headFunction(const tmpl::Set& set, const Command& c) {
    return c.operands.empty() ? nullptr : tmpl::functionOf(set, c.operands[0]);
}

/// The escaping a command's html or urlquery does; None for any other command.
Escaper escaperOf(const tmpl::Set& set, const Command& c) {
    const tmpl::Function* f = headFunction(set, c);
    return f ? f->escaper : Escaper::None;
}

/// The escaping built-in a step is equivalent to, or None.
Escaper classOf(Step s) {
    switch (s) {
        case Step::HtmlText:
        case Step::Rcdata:
        case Step::QuotedAttr:
            return Escaper::Html;
        case Step::UrlEscaper:
        case Step::UrlNormalizer:
            return Escaper::Url;
        case Step::UnquotedAttr:
        case Step::AttrName:
        case Step::CommentEraser:
        case Step::UrlFilter:
        case Step::SrcsetFilter:
        case Step::ScriptValue:
        case Step::ScriptString:
        case Step::ScriptRegexp:
        case Step::StyleEscaper:
        case Step::StyleValue:
        case Step::JoinArgs:
            break;
    }
    return Escaper::None;
}

/// The step whose function heads a command, if one does.
std::optional<Step> stepOf(const tmpl::Set& set, const Command& c) {
    const tmpl::Function* f = headFunction(set, c);
    for (int i = 0; f != nullptr && i < kStepCount; ++i) {
        if (&stepFunction(static_cast<Step>(i)) == f) return static_cast<Step>(i);
    }
    return std::nullopt;
}

/// What a command does, for finding a step that a pipeline already has: a step counts as the
/// escaping built-in it is equivalent to.
struct Effect {
    Escaper escaper = Escaper::None;
    std::string_view name;  ///< with Escaper::None: the function's name

    friend bool operator==(const Effect&, const Effect&) = default;
};

Effect effectOf(Step s) {
    Escaper e = classOf(s);
    return e == Escaper::None ? Effect{e, stepFunction(s).name} : Effect{e, {}};
}

Effect effectOf(const tmpl::Set& set, const Command& c) {
    if (std::optional<Step> s = stepOf(set, c)) return effectOf(*s);
    if (Escaper e = escaperOf(set, c); e != Escaper::None) return Effect{e, {}};
    return Effect{Escaper::None, c.operands[0].text};
}

/// Whether `next` adds nothing after the command `last`.
bool redundantAfter(const tmpl::Set& set, const Command& last, Step next) {
    std::optional<Step> step = stepOf(set, last);
    if (!step) return false;
    switch (*step) {
        case Step::CommentEraser:
            return next == Step::QuotedAttr || next == Step::HtmlText;
        case Step::StyleEscaper:
        case Step::ScriptRegexp:
        case Step::ScriptString:
            return next == Step::QuotedAttr;
        case Step::UrlEscaper:
            return next == Step::UrlNormalizer;
        case Step::HtmlText:
        case Step::Rcdata:
        case Step::QuotedAttr:
        case Step::UnquotedAttr:
        case Step::AttrName:
        case Step::UrlFilter:
        case Step::UrlNormalizer:
        case Step::SrcsetFilter:
        case Step::ScriptValue:
        case Step::StyleValue:
        case Step::JoinArgs:
            break;
    }
    return false;
}

Operand stepOperand(Step s, uint32_t pos, uint32_t line) {
    Operand o;
    o.kind = OperandKind::Function;
    o.pos = pos;
    o.line = line;
    o.function = &stepFunction(s);
    o.text = o.function->name;
    return o;
}

Command command(Operand o, const Pipeline& p) {
    Command c;
    c.pos = p.pos;
    c.line = p.line;
    c.operands.push_back(std::move(o));
    return c;
}

/// Appends `steps` to `p`, merging them with a trailing html or urlquery.
void rewritePipeline(const tmpl::Set& set, Pipeline& p, const Steps& steps) {
    if (steps.count == 0 || p.commands.empty()) return;
    struct Item {
        Step step;
        bool builtin;  ///< replaced by the pipeline's own html or urlquery
    };
    std::array<Item, 3> items{};
    for (int i = 0; i < steps.count; ++i) items[i] = {steps.step[i], false};

    Escaper e = escaperOf(set, p.commands.back());
    Operand escaper;
    if (e != Escaper::None) {
        Command& last = p.commands.back();
        escaper = last.operands[0];
        escaper.function = tmpl::functionOf(set, escaper);
        if (p.commands.size() == 1 && last.operands.size() > 1) {
            // {{html .A .B}}: join the arguments first, so that html sees one text.
            last.operands[0] = stepOperand(Step::JoinArgs, last.operands[0].pos, last.operands[0].line);
            p.commands.push_back(command(escaper, p));
        }
        bool replaced = false;
        for (int i = 0; i < steps.count; ++i) {
            if (classOf(items[i].step) == e) {
                items[i].builtin = true;
                replaced = true;
            }
        }
        if (replaced) p.commands.pop_back();  // it runs where the step it replaced stood
    }

    std::vector<Effect> present;
    for (const Command& c : p.commands) {
        if (!c.operands.empty() && c.operands[0].kind == OperandKind::Function)
            present.push_back(effectOf(set, c));
    }
    for (int i = 0; i < steps.count; ++i) {
        const Item& it = items[i];
        Effect effect = it.builtin ? Effect{e, {}} : effectOf(it.step);
        if (std::find(present.begin(), present.end(), effect) != present.end()) continue;
        if (!it.builtin && !p.commands.empty() && redundantAfter(set, p.commands.back(), it.step)) continue;
        p.commands.push_back(command(it.builtin ? escaper : stepOperand(it.step, p.pos, p.line), p));
    }
}

/// Gives every function operand its function, so evaluation looks up no names.
void resolvePipeline(const tmpl::Set& set, Pipeline& p);

void resolveOperand(const tmpl::Set& set, Operand& o) {
    if (o.kind == OperandKind::Function) o.function = tmpl::functionOf(set, o);
    if (o.pipeline) resolvePipeline(set, *o.pipeline);
    if (o.inner) resolveOperand(set, *o.inner);
}

void resolvePipeline(const tmpl::Set& set, Pipeline& p) {
    for (Command& c : p.commands) {
        for (Operand& o : c.operands) resolveOperand(set, o);
    }
}

void resolveBody(const tmpl::Set& set, Body& body) {
    for (Node& n : body) {
        if (n.pipeline) resolvePipeline(set, *n.pipeline);
        resolveBody(set, n.body);
        resolveBody(set, n.elseBody);
    }
}

// ---- The walk ----

class Analysis {
  public:
    Analysis(tmpl::Set& set, Report* report) : set_(set), report_(report) {}

    tmpl::Status run(std::string_view name);

  private:
    struct Exit {
        Flow flow;
        uint32_t line;
    };
    /// The breaks and continues met in one range body, in order.
    struct Loop {
        std::vector<Exit> breaks, continues;
    };

    Flow walkBody(Body& body, Flow f);
    Flow walkNode(Node& n, const Flow& f);
    /// What `walk` returns, one level deeper: the elements that nest are bounded, so that the walk
    /// fits its stack.
    template <typename Walk>
    Flow nested(const Node& n, Walk walk) {
        if (depth_ >= kMaxAnalysisDepth) {
            return failedFlow(
                FailureKind::OutputContext,
                "templates and actions nest more than " + std::to_string(kMaxAnalysisDepth) + " levels deep",
                n.line);
        }
        ++depth_;
        Flow out = walk();
        --depth_;
        return out;
    }
    // Not inlined into walkNode: their locals would widen every frame of the recursion.
    [[gnu::noinline]] Flow walkText(Node& n, const Flow& f);
    [[gnu::noinline]] Flow walkAction(Node& n, const Flow& f);
    Flow walkBranch(Node& n, const Flow& f, std::string_view keyword);
    Flow walkRange(Node& n, const Flow& f);
    Flow walkCall(Node& n, const Flow& f);
    Flow outputOf(const std::string& key, Body& body, const Flow& c, uint32_t line);
    static Flow joinExits(Flow c, const Loop& loop);

    std::string keyFor(std::string_view name, const Context& c) const;
    void apply(tmpl::Template& rendered);
    void fillReport();

    /// Sets m[k] = v, with an undo entry in the journal.
    template <typename Map, typename K, typename V>
    void record(Map& m, const K& k, V v) {
        auto it = m.find(k);
        if (it == m.end()) {
            m.emplace(k, std::move(v));
            journal_.push_back([&m, k] { m.erase(k); });
        } else {
            journal_.push_back([&m, k, old = std::move(it->second)]() mutable { m[k] = std::move(old); });
            it->second = std::move(v);
        }
    }
    void unwind(size_t mark) {
        while (journal_.size() > mark) {
            journal_.back()();
            journal_.pop_back();
        }
    }
    bool enteredSince(const std::string& key, uint64_t since) const {
        auto it = entered_.find(key);
        return it != entered_.end() && it->second > since;
    }

    tmpl::Set& set_;
    Report* report_;
    std::vector<std::function<void()>> journal_;
    std::unordered_map<Node*, Steps> steps_;
    std::unordered_map<Node*, std::string> targets_;  ///< call -> key of the copy it must call
    std::unordered_map<Node*, std::string> texts_;
    std::unordered_map<Node*, Context> textStarts_;  ///< kept only for a report
    std::unordered_map<std::string, Flow> outputs_;
    std::unordered_map<std::string, uint64_t> entered_;  ///< key -> when it was last entered
    std::unordered_map<std::string, std::shared_ptr<Body>> derived_;
    uint64_t clock_ = 0;
    std::vector<Loop> loops_;
    int depth_ = 0;
};

tmpl::Status Analysis::run(std::string_view name) {
    tmpl::Template* t = set_.find(name);
    std::optional<Failure> failure;
    if (!t || !t->hasBody) {
        failure = Failure{FailureKind::NoBody, "", 0};
    } else {
        Flow end = walkBody(t->body, Flow{});
        if (end.failed()) {
            failure = end.failure->failure;
            if (report_) report_->branches = end.failure->branches;
        } else if (end.ctx.state != State::Text) {
            failure = Failure{FailureKind::NonTextEnd, "ends in a non-text context: " + toString(end.ctx), 0};
        }
    }
    if (!failure) {
        if (report_) fillReport();
        apply(*t);
        return {};
    }
    if (t) {
        t->hasBody = false;
        t->body.clear();
    }
    const auto code = static_cast<uint8_t>(failure->kind);
    if (failure->kind == FailureKind::NoBody) {
        // Not at a place: the template to start from is missing.
        return tmpl::Status::error("template: " + tmpl::quoted(name) + " is an incomplete or empty template",
                                   code);
    }
    return tmpl::Status::at(name, failure->line, 0, failure->description, code);
}

Flow Analysis::walkBody(Body& body, Flow f) {
    for (Node& n : body) {
        if (f.ctx.state == State::Dead) break;
        f = walkNode(n, f);
    }
    return f;
}

Flow Analysis::walkNode(Node& n, const Flow& f) {
    switch (n.kind) {
        case NodeKind::Text:
            return walkText(n, f);
        case NodeKind::Action:
            return walkAction(n, f);
        case NodeKind::Break:
        case NodeKind::Continue: {
            if (!loops_.empty()) {
                Loop& loop = loops_.back();
                (n.kind == NodeKind::Break ? loop.breaks : loop.continues).push_back(Exit{f, n.line});
            }
            Flow dead;
            dead.ctx.state = State::Dead;
            return dead;
        }
        case NodeKind::If:
            return nested(n, [&] { return walkBranch(n, f, "if"); });
        case NodeKind::With:
            return nested(n, [&] { return walkBranch(n, f, "with"); });
        case NodeKind::Range:
            return nested(n, [&] { return walkRange(n, f); });
        case NodeKind::Template:
            break;
    }
    return nested(n, [&] { return walkCall(n, f); });
}

Flow Analysis::walkText(Node& n, const Flow& f) {
    if (f.failed() || n.text.empty()) return f;
    TextScan scan = scanText(f.ctx, n.text);
    if (scan.end.state == State::Error) {
        Failed failed{std::move(scan.failure), {}};
        failed.failure.line = n.line;
        Flow out;
        out.ctx.state = State::Error;
        out.failure = std::make_shared<const Failed>(std::move(failed));
        return out;
    }
    if (report_) record(textStarts_, &n, f.ctx);
    if (scan.rewritten) record(texts_, &n, std::move(scan.text));
    return at(scan.end);
}

Flow Analysis::walkAction(Node& n, const Flow& f) {
    const Pipeline& p = *n.pipeline;
    if (!p.variables.empty()) return f;  // a declaration prints nothing
    Context c = nudge(f.ctx);

    for (size_t i = 0; i < p.commands.size(); ++i) {
        const Escaper e = escaperOf(set_, p.commands[i]);
        if (e == Escaper::None) continue;
        bool last = i + 1 == p.commands.size();
        if (!last || (e == Escaper::Html && c.state == State::AttrValue && c.delim == Delim::SpaceOrTagEnd)) {
            return failedFlow(FailureKind::BuiltinEscaper,
                              "predefined escaper " + tmpl::quoted(p.commands[i].operands[0].text) +
                                  " disallowed in template",
                              n.line);
        }
    }
    if (f.failed()) return f;

    Steps steps;
    steps.ctx = c;
    auto byUrlPart = [&](Step preQuery) -> bool {
        switch (c.urlPart) {
            case UrlPart::None:
                steps.add(Step::UrlFilter);
                steps.add(preQuery);
                return true;
            case UrlPart::PreQuery:
                steps.add(preQuery);
                return true;
            case UrlPart::QueryOrFragment:
                steps.add(Step::UrlEscaper);
                return true;
            case UrlPart::Unknown:
                break;
        }
        return false;
    };
    switch (c.state) {
        case State::Text:
            steps.add(Step::HtmlText);
            break;
        case State::Rcdata:
            steps.add(Step::Rcdata);
            break;
        case State::Tag:
        case State::AttrName:
            c.state = State::AttrName;
            steps.ctx.state = State::AttrName;
            steps.add(Step::AttrName);
            break;
        case State::AttrValue:
            break;
        case State::Url:
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
        case State::StyleDoubleString:
        case State::StyleSingleString: {
            bool inString = c.state == State::StyleDoubleString || c.state == State::StyleSingleString;
            if (!byUrlPart(inString ? Step::StyleEscaper : Step::UrlNormalizer)) {
                return failedFlow(FailureKind::AmbiguousUrl,
                                  printAction(n) + " appears in an ambiguous context within a URL", n.line);
            }
            break;
        }
        case State::Srcset:
            steps.add(Step::SrcsetFilter);
            break;
        case State::Script:
            steps.add(Step::ScriptValue);
            c.slash = Slash::Division;  // a "/" after a value divides
            break;
        case State::ScriptDoubleString:
        case State::ScriptSingleString:
            steps.add(Step::ScriptString);
            break;
        case State::ScriptTemplate:
            return failedFlow(FailureKind::TemplateLiteral,
                              printAction(n) + " appears in a JS template literal", n.line);
        case State::ScriptRegexp:
            steps.add(Step::ScriptRegexp);
            break;
        case State::Style:
            steps.add(Step::StyleValue);
            break;
        case State::HtmlComment:
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
        case State::StyleBlockComment:
        case State::StyleLineComment:
            steps.add(Step::CommentEraser);
            break;
        case State::AfterAttrName:  // nudged into an attribute name or value above
        case State::BeforeValue:
        case State::Error:  // a failed or dead flow never gets here
        case State::Dead:
            break;
    }
    switch (c.delim) {
        case Delim::None:
            break;
        case Delim::DoubleQuote:
        case Delim::SingleQuote:
            steps.add(Step::QuotedAttr);
            break;
        case Delim::SpaceOrTagEnd:
            steps.add(Step::UnquotedAttr);
            break;
    }
    record(steps_, &n, steps);
    return at(c);
}

Flow Analysis::walkBranch(Node& n, const Flow& f, std::string_view keyword) {
    Flow c0 = walkBody(n.body, f);
    Flow c1 = n.elseBody.empty() ? f : walkBody(n.elseBody, f);
    return join(c0, c1, keyword, n.line);
}

Flow Analysis::joinExits(Flow c, const Loop& loop) {
    for (const Exit& e : loop.breaks) {
        c = join(c, e.flow, "range", e.line);
        if (c.failed()) return relabel(c, "at range loop break: ", e.line);
    }
    for (const Exit& e : loop.continues) {
        c = join(c, e.flow, "range", e.line);
        if (c.failed()) return relabel(c, "at range loop continue: ", e.line);
    }
    return c;
}

Flow Analysis::walkRange(Node& n, const Flow& f) {
    loops_.emplace_back();
    Flow ended = walkBody(n.body, f);
    Flow c0 = ended.failed() ? ended : joinExits(ended, loops_.back());
    loops_.pop_back();
    if (c0.failed()) return c0;
    if (c0.ctx == f.ctx && ended.ctx == f.ctx) {
        // The body ends where it began, and so do its exits: walking it again from there would
        // repeat the walk just made, step for step. (Skipping it keeps nested loops linear.)
        return join(c0, walkBody(n.elseBody, f), "range", n.line);
    }

    // The body may run again from where it ended: walk it once more, keeping nothing of it.
    size_t mark = journal_.size();
    loops_.emplace_back();
    Flow c1 = walkBody(n.body, c0);
    unwind(mark);
    Flow joined = join(c0, c1, "range", n.line);
    if (joined.failed()) {
        loops_.pop_back();
        return relabel(joined, "on range loop re-entry: ", n.line);
    }
    joined = joinExits(joined, loops_.back());
    loops_.pop_back();
    if (joined.failed()) return joined;

    Flow c2 = walkBody(n.elseBody, f);
    return join(joined, c2, "range", n.line);
}

Flow Analysis::walkCall(Node& n, const Flow& f) {
    std::string_view name = n.text;
    std::string key = f.ctx.state == State::Text ? std::string(name) : keyFor(name, f.ctx);
    bool derived = key.size() != name.size();
    record(entered_, key, ++clock_);
    if (auto it = outputs_.find(key); it != outputs_.end()) {
        Flow out = it->second;
        if (derived) record(targets_, &n, key);
        return out;
    }
    tmpl::Template* t = set_.find(name);
    if (!t) return failedFlow(FailureKind::NoSuchTemplate, "no such template " + tmpl::quoted(name), n.line);
    if (!t->hasBody) {
        return failedFlow(FailureKind::NoSuchTemplate,
                          tmpl::quoted(name) + " is an incomplete or empty template", n.line);
    }
    Body* body = &t->body;
    if (derived) {
        auto it = derived_.find(key);
        if (it == derived_.end()) {
            record(derived_, key, std::make_shared<Body>(t->body));
            it = derived_.find(key);
        }
        body = it->second.get();
    }
    Flow out = outputOf(key, *body, f, n.line);
    if (derived) record(targets_, &n, key);
    return out;
}

Flow Analysis::outputOf(const std::string& key, Body& body, const Flow& c, uint32_t line) {
    // Assume the body ends where it started, so that a call of itself has an answer; keep the
    // result if the assumption held or was never used.
    Flow start = c;
    for (int trial = 0; trial < 2; ++trial) {
        record(outputs_, key, start);
        size_t mark = journal_.size();
        uint64_t since = clock_;
        Flow end = walkBody(body, start);
        if (!end.failed() && (!enteredSince(key, since) || end.ctx == start.ctx)) {
            record(outputs_, key, end);
            return end;
        }
        unwind(mark);
        if (end.failed()) {
            if (trial == 0) return end;
            break;
        }
        start = end;
    }
    return failedFlow(FailureKind::OutputContext, "cannot compute output context for template " + key, line);
}

std::string Analysis::keyFor(std::string_view name, const Context& c) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string code;
    auto digit = [&](unsigned v) { code += kHex[v & 15]; };
    digit(static_cast<unsigned>(c.state) >> 4);
    digit(static_cast<unsigned>(c.state));
    digit(static_cast<unsigned>(c.delim));
    digit(static_cast<unsigned>(c.urlPart));
    digit(static_cast<unsigned>(c.slash));
    digit(static_cast<unsigned>(c.attr));
    digit(static_cast<unsigned>(c.element));
    // NAME + "$in" + "#"*j + "$" + CODE, with the least j that no template of the layout has as
    // its name. The code has a fixed length and the separator ends in "#"*j + "$" after an "n",
    // so distinct names or contexts never give the same key.
    for (size_t j = 0;; ++j) {
        std::string key(name);
        key += "$in";
        key.append(j, '#');
        key += '$';
        key += code;
        if (!set_.find(key)) return key;
    }
}

void Analysis::fillReport() {
    auto key = [](const auto& r) {
        const Context& c = r.context;
        return std::tuple(r.pos, c.state, c.delim, c.urlPart, c.slash, c.attr, c.element);
    };
    auto byPlace = [&](const auto& a, const auto& b) { return key(a) < key(b); };
    for (auto& [node, steps] : steps_) {
        ActionReport a;
        a.node = node;
        a.pos = node->pos;
        a.line = node->line;
        a.text = printAction(*node);
        a.context = steps.ctx;
        a.steps.assign(steps.step.begin(), steps.step.begin() + steps.count);
        report_->actions.push_back(std::move(a));
    }
    std::sort(report_->actions.begin(), report_->actions.end(), byPlace);
    for (auto& [node, ctx] : textStarts_) report_->texts.push_back(TextReport{node->pos, node->text, ctx});
    std::sort(report_->texts.begin(), report_->texts.end(), byPlace);
    // A text walked in the same context from two copies of a template is one text.
    auto same = [](const TextReport& a, const TextReport& b) {
        return a.pos == b.pos && a.context == b.context;
    };
    report_->texts.erase(std::unique(report_->texts.begin(), report_->texts.end(), same),
                         report_->texts.end());
}

void Analysis::apply(tmpl::Template& rendered) {
    for (int i = 0; i < kStepCount; ++i) set_.addFunction(&stepFunction(static_cast<Step>(i)));
    for (auto& [node, steps] : steps_) rewritePipeline(set_, *node->pipeline, steps);
    std::unordered_map<std::string, std::string_view> kept;
    auto keep = [&](const std::string& key) {
        auto [it, fresh] = kept.try_emplace(key);
        if (fresh) it->second = set_.keep(key);
        return it->second;
    };
    for (auto& [node, key] : targets_) node->text = keep(key);
    for (auto& [node, text] : texts_) node->text = set_.keep(std::move(text));
    resolveBody(set_, rendered.body);
    for (auto& [key, when] : entered_) {
        if (derived_.contains(key) || key == rendered.name) continue;
        if (tmpl::Template* t = set_.find(key); t && t->hasBody) resolveBody(set_, t->body);
    }
    for (auto& [key, body] : derived_) {
        resolveBody(set_, *body);
        tmpl::Template& t = set_.add(keep(key), std::move(*body));
        t.hasBody = true;
    }
    journal_.clear();
}

}  // namespace

tmpl::Status analyse(tmpl::Set& set, std::string_view name) {
    Analysis analysis(set, nullptr);
    return analysis.run(name);
}

tmpl::Status analyse(tmpl::Set& set, std::string_view name, Report* report) {
    Analysis analysis(set, report);
    return analysis.run(name);
}

namespace {

std::string_view quoting(Delim d) {
    switch (d) {
        case Delim::DoubleQuote:
            return "a double-quoted";
        case Delim::SingleQuote:
            return "a single-quoted";
        case Delim::SpaceOrTagEnd:
            return "an unquoted";
        case Delim::None:
            break;
    }
    return "an";
}

/// Where a script or style state sits: in an attribute value or in an element.
std::string around(const Context& c, std::string_view attribute, std::string_view element) {
    std::string out;
    if (c.delim != Delim::None) {
        out += ", within ";
        out += quoting(c.delim);
        out += ' ';
        out += attribute;
        out += " attribute value";
    } else if (c.element == Element::Script || c.element == Element::Style) {
        out += ", in a <";
        out += element;
        out += "> element";
    }
    return out;
}

}  // namespace

std::string describe(const Context& c) {
    auto inValue = [&](std::string_view kind) {
        std::string out = "inside ";
        out += quoting(c.delim);
        out += ' ';
        out += kind;
        out += "attribute value";
        return out;
    };
    auto inScript = [&](std::string_view what) {
        return std::string(what) + around(c, "event-handler", "script");
    };
    auto inStyle = [&](std::string_view what) { return std::string(what) + around(c, "style", "style"); };
    switch (c.state) {
        case State::Text:
            return "in element content";
        case State::Tag:
            return "inside a tag, where an attribute may start";
        case State::AttrName:
            return "in an attribute name";
        case State::AfterAttrName:
            return "after an attribute name";
        case State::BeforeValue:
            return "after an attribute's \"=\", before its value";
        case State::HtmlComment:
            return "inside an HTML comment";
        case State::Rcdata:
            return c.element == Element::Textarea ? "in the text of a <textarea> element"
                                                  : "in the text of a <title> element";
        case State::AttrValue:
            return inValue("");
        case State::Url: {
            std::string out = inValue("URL ");
            switch (c.urlPart) {
                case UrlPart::PreQuery:
                    out += ", after its start";
                    break;
                case UrlPart::QueryOrFragment:
                    out += ", in its query or fragment";
                    break;
                case UrlPart::Unknown:
                    out += ", in a part that depends on a branch";
                    break;
                case UrlPart::None:
                    break;
            }
            return out;
        }
        case State::Srcset:
            return inValue("srcset ");
        case State::Script:
            return inScript("in script code");
        case State::ScriptDoubleString:
            return inScript("inside a double-quoted string in script");
        case State::ScriptSingleString:
            return inScript("inside a single-quoted string in script");
        case State::ScriptTemplate:
            return inScript("inside a template literal in script");
        case State::ScriptRegexp:
            return inScript("inside a regular expression in script");
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
            return inScript("inside a comment in script");
        case State::Style:
            return inStyle("in style code");
        case State::StyleDoubleString:
            return inStyle("inside a double-quoted string in style");
        case State::StyleSingleString:
            return inStyle("inside a single-quoted string in style");
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
            return inStyle("inside a url(...) in style");
        case State::StyleBlockComment:
        case State::StyleLineComment:
            return inStyle("inside a comment in style");
        case State::Error:
            return "after a failure";
        case State::Dead:
            return "after a break or continue";
    }
    return "in an unknown place";
}

std::string_view describe(Step s) {
    switch (s) {
        case Step::HtmlText:
            return "HTML escape";
        case Step::Rcdata:
            return "HTML escape for element text";
        case Step::QuotedAttr:
            return "attribute value escape";
        case Step::UnquotedAttr:
            return "unquoted attribute value escape";
        case Step::AttrName:
            return "attribute name filter";
        case Step::CommentEraser:
            return "dropped (comments print nothing)";
        case Step::UrlFilter:
            return "URL scheme filter";
        case Step::UrlNormalizer:
            return "URL normalizer";
        case Step::UrlEscaper:
            return "URL component escape";
        case Step::SrcsetFilter:
            return "srcset filter";
        case Step::ScriptValue:
            return "script value (JSON)";
        case Step::ScriptString:
            return "script string escape";
        case Step::ScriptRegexp:
            return "script regular expression escape";
        case Step::StyleEscaper:
            return "style string escape";
        case Step::StyleValue:
            return "style value filter";
        case Step::JoinArgs:
            return "argument join";
    }
    return "unknown step";
}

}  // namespace escape
