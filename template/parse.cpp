/*
 * Turns the scanner's tokens into template bodies by recursive descent and enters them in a set
 * under their names. Control runs from the file loop down through bodies, actions, pipelines,
 * commands, operands and terms, and parentheses lead back into pipelines. A method that fails
 * records the error and returns false, which its callers hand up to run(). The push-back stack,
 * the per-body tree, the nesting count and the list of open actions are shared on the way; success
 * restores them, while failure leaves them as they stood.
 */
#include "template/parse.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "template/function.h"
#include "template/lex.h"
#include "template/literal.h"
#include "template/quote.h"
#include "template/set.h"
#include "template/unicode.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

/// How an element of a body ended the body, if it did.
enum class Stop : uint8_t { None, End, Else };

bool isKnownFunction(std::string_view name) {
    return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), name) != kBuiltinNames.end();
}

// Lists the same kinds that term() accepts, and the two must change together: pipeline() asks here
// before it starts a command, so a kind known only to term() could not begin one, and a kind known
// only here would give a command without operands.
bool beginsOperand(TokenKind k) {
    switch (k) {
        case TokenKind::Bool:
        case TokenKind::CharConstant:
        case TokenKind::Complex:
        case TokenKind::Dot:
        case TokenKind::Field:
        case TokenKind::Identifier:
        case TokenKind::Number:
        case TokenKind::Nil:
        case TokenKind::RawString:
        case TokenKind::String:
        case TokenKind::Variable:
        case TokenKind::LeftParen:
            return true;
        default:  // the many other token kinds: none begins an operand
            return false;
    }
}

/// A token as messages show it: EOF, <keyword>, or its quoted text, cut after 10 characters.
std::string display(const Token& t) {
    if (t.kind == TokenKind::Eof) return "EOF";
    if (t.kind == TokenKind::Error) return std::string(t.text);
    if (isKeyword(t.kind)) {
        std::string s = "<";  // appended, not added: the sum trips a false -Wrestrict
        s += t.text;
        s += '>';
        return s;
    }
    if (t.text.size() <= 10) return quoted(t.text);
    size_t cut = 0;
    // Steps by decoded characters, so that the cut falls between two of them. Twelve ASCII letters
    // come out as the first ten in quotes, followed by three dots.
    for (int n = 0; n < 10 && cut < t.text.size(); ++n) cut += decodeUtf8(t.text.substr(cut)).size;
    return quoted(t.text.substr(0, cut)) + "...";
}

/// The variables in scope, in the order they were added, with a count per name so that a lookup
/// costs the same however many variables a layout declares.
class Scope {
  public:
    // Every scope begins with "$", so a mark is at least 1 and popTo() of a mark leaves "$" in
    // place.
    Scope() { push("$"); }
    void push(std::string_view name) {
        names_.push_back(name);
        // A name may be declared again in an inner scope. Its count is then 2, and popping the
        // inner one leaves 1, so the outer variable is still found.
        ++counts_[name];
    }
    size_t mark() const { return names_.size(); }
    // Drops the names added since the mark, newest first. Each name in names_ has its count in
    // counts_, which is why the result of find() is used without a test.
    void popTo(size_t mark) {
        for (; names_.size() > mark; names_.pop_back()) {
            const auto it = counts_.find(names_.back());
            // has() asks only whether the name is present, so a count of zero must not stay in the
            // map.
            if (--it->second == 0) counts_.erase(it);
        }
    }
    bool has(std::string_view name) const { return counts_.contains(name); }
    const std::vector<std::string_view>& names() const { return names_; }

  private:
    std::vector<std::string_view> names_;
    std::unordered_map<std::string_view, uint32_t> counts_;
};

// Parses one layout, once: run() moves the error and the details out, and a failed parse leaves
// the nesting count and the tree wherever it stopped.
class Parser {
  public:
    Parser(Set& set, std::string_view name, std::string_view text)
        : set_(set), name_(name), text_(text), scanner_(text) {}

    // Fills the details only on failure and leaves them untouched on success. The position is that
    // of the last token taken from the scanner, which may be one that was only looked at and
    // pushed back.
    Status run(ParseDetails* details) {
        if (parseFile()) return {};
        if (details) {
            details->open = std::move(open_);
            details->pos = lastPos_;
            details->size = lastSize_;
            details->problem = problem_;
            details->subject = subject_;
            details->variables = std::move(variables_);
        }
        return std::move(error_);
    }

  private:
    /// What the parser keeps per template body: a define or block body starts afresh, and
    /// messages carry the line of the last token that body's parse scanned.
    struct Tree {
        uint32_t lastLine = 0;
        uint32_t actionLine = 0;  // line of the open action's "{{", 0 when none is open
        int rangeDepth = 0;       // range main bodies around this point
        Scope vars;
    };

    // Tokens. Pushed-back tokens are a small stack: the top is the next token.
    Token next() {
        // A pushed-back token was recorded when it was first scanned. Handing it out again leaves
        // the line and position alone, so messages follow how far the scanner has read, not how
        // far the parser has consumed.
        if (count_ > 0) return ahead_[--count_];
        Token t = scanner_.next();
        tree_.lastLine = t.line;
        lastPos_ = t.pos;
        // The text of an error token is the message, not a piece of the layout, so its length says
        // nothing about the source; one byte is reported instead.
        lastSize_ = t.kind == TokenKind::Error ? 1 : static_cast<uint32_t>(t.text.size());
        return t;
    }
    // Last in, first out: to put back two tokens, push the later one first.
    void backup(const Token& t) { ahead_[count_++] = t; }
    Token peek() {
        Token t = next();
        backup(t);
        return t;
    }
    Token nextNonSpace() {
        Token t;
        do {
            t = next();
        } while (t.kind == TokenKind::Space);
        return t;
    }
    // Spaces passed on the way are dropped for good. A caller that needs to know whether one was
    // there must call peek() first, as pipeline() does after a variable.
    Token peekNonSpace() {
        Token t = nextNonSpace();
        backup(t);
        return t;
    }

    // Failures.
    // The failure paths stay out of line: the recursive paths keep small frames.
    [[gnu::noinline]] bool fail(std::string_view message, std::string_view more = {},
                                std::string_view rest = {}) {
        // The line comes from the current tree, so whether a caller puts an outer tree back before
        // or after failing decides which line the message names. The result is false so that
        // callers can return the call itself.
        std::string description(message);
        description += more;
        description += rest;
        error_ = Status::at(name_, tree_.lastLine, 0, description);
        return false;
    }
    [[gnu::noinline]] bool failQuoted(std::string_view message, std::string_view text,
                                      std::string_view rest = {}) {
        return fail(message, quoted(text), rest);
    }
    [[gnu::noinline]] bool unexpected(const Token& t, std::string_view context) {
        if (t.kind == TokenKind::Error) {
            std::string message(t.text);
            if (tree_.actionLine != 0 && tree_.actionLine != t.line) {
                message += message.ends_with(" action") ? " started at " : " in action started at ";
                message += name_;
                message += ':';
                message += std::to_string(tree_.actionLine);
            }
            return fail(message);
        }
        return fail("unexpected ", display(t), " in " + std::string(context));
    }
    bool expect(TokenKind kind, std::string_view context) {
        const Token t = nextNonSpace();
        return t.kind == kind || unexpected(t, context);
    }
    // Counts one level for each if, range, with, block and parenthesis being parsed, and so bounds
    // the recursion. The caller takes the level back with --depth_ once its element is complete.
    // Each link of an else-if chain is a level too, since it is parsed inside the one before it.
    bool enterNesting() {
        if (++depth_ <= kMaxNesting) return true;
        return fail("actions or parentheses nested more than ", std::to_string(kMaxNesting), " deep");
    }

    /// A view of `value` that lives as long as the set: the literal's own bytes when they are
    /// the value, else a kept copy.
    std::string_view stable(std::string_view literal, std::string&& value) {
        // Strips the two quotes, so the literal must have both. "main" needs no copy, as its value
        // is the four bytes between them; a literal with an escape such as \t differs from its
        // value, and the value is kept by the set.
        const std::string_view inner = literal.substr(1, literal.size() - 2);
        if (inner == value) return inner;
        return set_.keep(std::move(value));
    }

    // Of two bodies for one name, only one may have content. A body is added when there is none
    // yet or the earlier one is empty; an empty body after a full one is dropped without an error;
    // two full ones are a failure.
    bool enter(std::string_view name, Body&& body) {
        Template* old = set_.find(name);
        if (old == nullptr || isEmptyBody(old->body)) {
            set_.add(name, std::move(body));
            return true;
        }
        if (!isEmptyBody(body)) return failQuoted("template: multiple definition of template ", name);
        return true;
    }

    // The file, bodies and actions.
    bool parseFile() {
        Body root;
        for (;;) {
            Token t = peek();
            if (t.kind == TokenKind::Eof) break;
            // Definitions are recognized only here, at the top level. Inside a body action() has
            // no case for the keyword, so it falls through to an output action, which refuses it.
            if (t.kind == TokenKind::LeftDelim) {
                const Token delim = next();
                const Token word = nextNonSpace();
                if (word.kind == TokenKind::Define) {
                    if (!parseDefinition(delim.line)) return false;
                    continue;
                }
                // The delimiter goes back last because it must come out first; textOrAction() then
                // reads the action from its beginning.
                backup(word);
                backup(delim);
            }
            Stop stop = Stop::None;
            if (!textOrAction(root, stop)) return false;
            if (stop == Stop::End) return fail("unexpected {{end}}");
            if (stop == Stop::Else) return fail("unexpected {{else}}");
        }
        // A layout made of definitions alone still collects the line feeds between them as text.
        // Such a root counts as empty, so it does not clash with a full definition of the layout's
        // own name.
        return enter(name_, std::move(root));
    }

    bool parseDefinition(uint32_t delimLine) {
        constexpr std::string_view kContext = "define clause";
        // The body sees no variable but "$" and no enclosing range. The old tree comes back only
        // on success, so a failure carries a line from the definition itself.
        Tree outer = std::exchange(tree_, Tree{});
        const Token t = nextNonSpace();
        if (t.kind != TokenKind::String && t.kind != TokenKind::RawString) return unexpected(t, kContext);
        std::string value;
        if (!unquoteString(t.text, value)) return fail("invalid syntax");
        const std::string_view name = stable(t.text, std::move(value));
        if (!expect(TokenKind::RightDelim, kContext)) return false;
        open_.push_back({"define", name, delimLine});
        Body body;
        Stop stop = Stop::None;
        if (!itemList(body, stop)) return false;
        if (stop != Stop::End) return fail("unexpected {{else}} in define clause");
        // Entered while the definition is still listed as open, so that a duplicate name is
        // reported with this definition among the open actions.
        if (!enter(name, std::move(body))) return false;
        open_.pop_back();
        tree_ = std::move(outer);
        return true;
    }

    /// Elements up to the {{end}} or {{else}} that ends the body, which `stop` reports.
    bool itemList(Body& out, Stop& stop) {
        while (peekNonSpace().kind != TokenKind::Eof) {
            // control() passes the same variable again for an else body, still holding Else.
            // Without the reset the first element there would look like a second {{else}}.
            stop = Stop::None;
            if (!textOrAction(out, stop)) return false;
            if (stop != Stop::None) return true;
        }
        return fail("unexpected EOF");
    }

    bool textOrAction(Body& out, Stop& stop) {
        const Token t = nextNonSpace();
        switch (t.kind) {
            case TokenKind::Text: {
                Node& n = out.emplace_back();
                n.kind = NodeKind::Text;
                n.pos = t.pos;
                n.line = t.line;
                n.text = t.text;
                return true;
            }
            case TokenKind::LeftDelim: {
                // Two records of one line: actionLine is cleared as soon as the action has been
                // read, while delimLine_ keeps the value, from which control() learns where an
                // {{else if}} began.
                tree_.actionLine = t.line;
                delimLine_ = t.line;
                const bool ok = action(out, stop);
                tree_.actionLine = 0;
                return ok;
            }
            default:  // the many other token kinds: none may stand outside an action
                return unexpected(t, "input");
        }
    }

    bool action(Body& out, Stop& stop) {
        const Token t = nextNonSpace();
        switch (t.kind) {
            case TokenKind::Block:
                return blockControl(out);
            case TokenKind::Break:
            case TokenKind::Continue:
                return loopControl(t, out);
            case TokenKind::Else:
                stop = Stop::Else;
                // {{else if ...}} leaves the "if" for the enclosing if to read.
                return peekNonSpace().kind == TokenKind::If || expect(TokenKind::RightDelim, "else");
            case TokenKind::End:
                stop = Stop::End;
                return expect(TokenKind::RightDelim, "end");
            case TokenKind::If:
                return control(NodeKind::If, "if", out, false);
            case TokenKind::Range:
                return control(NodeKind::Range, "range", out, false);
            case TokenKind::With:
                return control(NodeKind::With, "with", out, false);
            case TokenKind::Template:
                return templateControl(out);
            default:  // the many other token kinds: an output action, whose parse judges the token
                break;
        }
        backup(t);
        return outputAction(out);
    }

    // Kept out of line so that the Node built here takes no room in the frame of action(), which
    // is on the stack once per nested body. The node joins the body only when its pipeline is
    // complete.
    [[gnu::noinline]] bool outputAction(Body& out) {
        const Token first = peek();
        Node n;
        n.kind = NodeKind::Action;
        n.pos = first.pos;
        n.line = first.line;
        n.pipeline = Box<Pipeline>(Pipeline{});
        if (!pipeline("command", TokenKind::RightDelim, *n.pipeline)) return false;
        out.push_back(std::move(n));
        return true;
    }

    [[gnu::noinline]] bool loopControl(const Token& keyword, Body& out) {
        const bool isBreak = keyword.kind == TokenKind::Break;
        const Token t = nextNonSpace();
        if (t.kind != TokenKind::RightDelim) return unexpected(t, isBreak ? "{{break}}" : "{{continue}}");
        // Only the main body of a range counts. In the else body of a range, or in a block inside
        // one, the depth is that of what encloses it, which for a block is zero.
        if (tree_.rangeDepth == 0)
            return fail(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
        Node& n = out.emplace_back();
        n.kind = isBreak ? NodeKind::Break : NodeKind::Continue;
        n.pos = keyword.pos;
        n.line = keyword.line;
        return true;
    }

    /// if, range and with: pipeline, body, optional else body, {{end}}. Restores the scope.
    /// `elseIf`: the if of an {{else if}}, which the {{end}} of the chain's first if closes.
    bool control(NodeKind kind, std::string_view context, Body& out, bool elseIf) {
        if (!enterNesting()) return false;
        // An else-if shares the {{end}} of the first if in its chain, so it adds no entry of its
        // own; one {{end}} must remove exactly one.
        if (!elseIf) open_.push_back({context, {}, tree_.actionLine});
        // Marked before the pipeline is read, so that variables declared in it are known in the
        // body and the else body and are gone after the {{end}}.
        const size_t scope = tree_.vars.mark();
        // Built in place; nothing else is added to `out` until this element is complete.
        Node& n = out.emplace_back();
        n.kind = kind;
        n.pipeline = Box<Pipeline>(Pipeline{});
        if (!pipeline(context, TokenKind::RightDelim, *n.pipeline)) return false;
        n.pos = n.pipeline->pos;
        n.line = n.pipeline->line;
        const bool isRange = kind == NodeKind::Range;
        tree_.rangeDepth += isRange;
        Stop stop = Stop::None;
        if (!itemList(n.body, stop)) return false;
        // Lowered before the else body is read. With no outer range, {{range
        // .A}}x{{else}}{{break}}{{end}} goes from depth 1 back to 0 here, and the break is
        // refused.
        tree_.rangeDepth -= isRange;
        if (stop == Stop::Else) {
            // The keyword can be pending here only after {{else if}}, as action() requires "}}"
            // after any other else. For range and with it goes to the branch below, where
            // textOrAction() refuses it.
            if (kind == NodeKind::If && peek().kind == TokenKind::If) {
                next();
                // else if: an else body holding one if, closed by the same {{end}}. Its "{{"
                // is the open action until the chain's {{end}}, as an if's own "{{" is.
                tree_.actionLine = delimLine_;
                // In {{if .A}}a{{else if .B}}b{{else}}c{{end}} the else body of the first if holds
                // one node, the second if, whose own else body holds c. The inner call reads the
                // {{end}}, so this one must not look for another.
                if (!control(NodeKind::If, "if", n.elseBody, true)) return false;
            } else {
                if (!itemList(n.elseBody, stop)) return false;
                if (stop != Stop::End) return fail("expected end; found {{else}}");
            }
        }
        tree_.vars.popTo(scope);
        --depth_;
        if (!elseIf) open_.pop_back();
        return true;
    }

    // The name must be a quoted literal, not an expression, so it is known once the layout is
    // parsed.
    bool templateName(const Token& t, std::string_view context, std::string_view& name) {
        if (t.kind != TokenKind::String && t.kind != TokenKind::RawString) return unexpected(t, context);
        std::string value;
        if (!unquoteString(t.text, value)) return fail("invalid syntax");
        name = stable(t.text, std::move(value));
        return true;
    }

    // The argument is optional, and the node gets a pipeline only when one is written. The name is
    // not looked up in the set, so a call may come before the definition it refers to.
    [[gnu::noinline]] bool templateControl(Body& out) {
        constexpr std::string_view kContext = "template clause";
        const Token t = nextNonSpace();
        Node n;
        n.kind = NodeKind::Template;
        n.pos = t.pos;
        n.line = t.line;
        if (!templateName(t, kContext, n.text)) return false;
        const Token after = nextNonSpace();
        if (after.kind != TokenKind::RightDelim) {
            backup(after);
            n.pipeline = Box<Pipeline>(Pipeline{});
            if (!pipeline(kContext, TokenKind::RightDelim, *n.pipeline)) return false;
        }
        out.push_back(std::move(n));
        return true;
    }

    // Yields two things: a template call node in the enclosing body and a definition entered under
    // the same name. The argument is parsed with the enclosing variables in scope, before the tree
    // is exchanged, and must be present, since pipeline() refuses one without commands.
    [[gnu::noinline]] bool blockControl(Body& out) {
        constexpr std::string_view kContext = "block clause";
        const Token t = nextNonSpace();
        Node n;
        n.kind = NodeKind::Template;
        n.pos = t.pos;
        n.line = t.line;
        if (!templateName(t, kContext, n.text)) return false;
        n.pipeline = Box<Pipeline>(Pipeline{});
        if (!pipeline(kContext, TokenKind::RightDelim, *n.pipeline)) return false;
        if (!enterNesting()) return false;
        open_.push_back({"block", n.text, tree_.actionLine});
        // The block's body is a template of its own: fresh scope, no enclosing range; its "{{"
        // stays the open action until its {{end}}, as for an if.
        Tree outer = std::exchange(tree_, Tree{});
        tree_.actionLine = outer.actionLine;
        Body body;
        Stop stop = Stop::None;
        if (!itemList(body, stop)) return false;
        if (stop != Stop::End) {
            tree_ = std::move(outer);  // reported at the line the enclosing body last read
            return fail("unexpected {{else}} in block clause");
        }
        if (!enter(n.text, std::move(body))) return false;
        open_.pop_back();
        tree_ = std::move(outer);
        --depth_;
        out.push_back(std::move(n));
        return true;
    }

    // Pipelines, commands and operands.
    bool pipeline(std::string_view context, TokenKind end, Pipeline& pipe) {
        const Token first = peekNonSpace();
        pipe.pos = first.pos;
        pipe.line = first.line;
        // Reads at most two variables, and two only for range. In "$i, $v := .L" the comma after
        // $i brings the loop round again with one variable stored, and ":=" after $v ends it with
        // two; a comma after $v would make the declarations too many.
        for (;;) {  // declarations
            const Token v = peekNonSpace();
            if (v.kind != TokenKind::Variable) break;
            next();
            // Remembers whether a space follows the variable, because the next call drops it. If
            // this turns out to be no declaration, command() must see the space again: "$x .A" is
            // two operands, "$x.A" one.
            const Token after = peek();
            const Token op = peekNonSpace();
            if (op.kind == TokenKind::Assign || op.kind == TokenKind::Declare) {
                pipe.isAssign = op.kind == TokenKind::Assign;
                nextNonSpace();
                pipe.variables.push_back(v.text);
                tree_.vars.push(v.text);
                break;
            }
            if (op.kind == TokenKind::Char && op.text == ",") {
                nextNonSpace();
                pipe.variables.push_back(v.text);
                tree_.vars.push(v.text);
                if (context == "range" && pipe.variables.size() < 2) {
                    // A closing "}}" is let through here; the loop then ends and checkPipeline()
                    // reports the missing value.
                    const TokenKind k = peekNonSpace().kind;
                    if (k == TokenKind::Variable || k == TokenKind::RightDelim ||
                        k == TokenKind::RightParen) {
                        continue;
                    }
                    return fail("range can only initialize variables");
                }
                return fail("too many declarations in ", context);
            }
            // Not a declaration: the variable is the first operand.
            if (after.kind == TokenKind::Space) backup(after);
            backup(v);
            break;
        }
        for (;;) {
            const Token t = nextNonSpace();
            if (t.kind == end) {
                // Kept for term(), which needs the position of the closing parenthesis to cut out
                // the source text.
                closing_ = t;
                return checkPipeline(pipe, context);
            }
            if (!beginsOperand(t.kind)) return unexpected(t, context);
            backup(t);
            Command& c = pipe.commands.emplace_back();
            if (!command(c)) return false;
        }
    }

    // Stages after the first must begin with something other than a literal, nil or the dot. In
    // ".A | 3" the command at index 1 begins with a number, so stage 2 is refused. Reading front()
    // relies on command() never accepting an empty command.
    bool checkPipeline(const Pipeline& pipe, std::string_view context) {
        if (pipe.commands.empty()) return fail("missing value for ", context);
        for (size_t i = 1; i < pipe.commands.size(); ++i) {
            switch (pipe.commands[i].operands.front().kind) {
                case OperandKind::Bool:
                case OperandKind::Dot:
                case OperandKind::Nil:
                case OperandKind::Number:
                case OperandKind::String:
                    return fail("non executable command in pipeline stage ", std::to_string(i + 1));
                case OperandKind::Field:
                case OperandKind::Variable:
                case OperandKind::Function:
                case OperandKind::Pipeline:
                case OperandKind::Chain:
                    break;
            }
        }
        return true;
    }

    bool command(Command& c) {
        const Token first = peekNonSpace();
        c.pos = first.pos;
        c.line = first.line;
        for (;;) {
            peekNonSpace();
            // Parsed in place: no operand-sized local lives across the recursion.
            Operand& op = c.operands.emplace_back();
            bool got = false;
            if (!operand(op, got)) return false;
            // The slot was added before it was known whether a term follows. In "{{.A }}" the
            // space after .A starts another round, which finds only "}}" and must take its slot
            // back.
            if (!got) c.operands.pop_back();
            // Reads without skipping spaces, since a space is what separates operands; two that
            // touch are refused. A closing token goes back for pipeline() to judge, while a "|" is
            // consumed and ends the command.
            const Token t = next();
            if (t.kind == TokenKind::Space) continue;
            if (t.kind == TokenKind::RightDelim || t.kind == TokenKind::RightParen) {
                backup(t);
            } else if (t.kind != TokenKind::Pipe) {
                return unexpected(t, "operand");
            }
            break;
        }
        if (c.operands.empty()) return fail("empty command");
        return true;
    }

    /// A term and the fields written right after it.
    bool operand(Operand& op, bool& got) {
        // Only a field that touches the term belongs to it. After a space, peek() sees the space
        // and the field becomes an operand of its own.
        if (!term(op, got)) return false;
        if (!got) return true;
        return peek().kind != TokenKind::Field || fieldsAfterTerm(op);
    }

    // Fields after a field or variable extend that operand; after a function or a parenthesis they
    // make a chain around it; after a literal, nil or the dot they are an error.
    [[gnu::noinline]] bool fieldsAfterTerm(Operand& op) {
        std::vector<std::string_view> fields;
        uint32_t end = 0;
        while (peek().kind == TokenKind::Field) {
            const Token f = next();
            fields.push_back(f.text.substr(1));
            end = f.pos + static_cast<uint32_t>(f.text.size());
        }
        switch (op.kind) {
            case OperandKind::Field:
            case OperandKind::Variable:
                op.fields.insert(op.fields.end(), fields.begin(), fields.end());
                // Widens the text to the whole path: with ".A.B" at offset 3 the last field ends
                // at 7, which gives 4 bytes. A variable keeps its bare name as its text.
                if (op.kind == OperandKind::Field) op.text = text_.substr(op.pos, end - op.pos);
                return true;
            case OperandKind::Bool:
            case OperandKind::String:
            case OperandKind::Number:
            case OperandKind::Nil:
            case OperandKind::Dot:
                return failQuoted("unexpected . after term ", op.text);
            case OperandKind::Function:
            case OperandKind::Pipeline:
            case OperandKind::Chain:
                break;
        }
        Operand chain;
        chain.kind = OperandKind::Chain;
        chain.pos = op.pos;
        chain.line = op.line;
        chain.text = text_.substr(op.pos, end - op.pos);
        chain.fields = std::move(fields);
        // The operand is moved into the chain last, after its position and line have been read,
        // and the chain then takes its place in the command.
        chain.inner = Box<Operand>(std::move(op));
        op = std::move(chain);
        return true;
    }

    // A token that begins no term is not a failure: it goes back, got becomes false and the result
    // is still true. Position, line and text are set for every kind first, and a parenthesis later
    // replaces its text.
    bool term(Operand& op, bool& got) {
        const Token t = nextNonSpace();
        got = true;
        op.pos = t.pos;
        op.line = t.line;
        op.text = t.text;
        switch (t.kind) {
            case TokenKind::Identifier:
                if (!isKnownFunction(t.text)) {
                    problem_ = ParseProblem::UnknownFunction;
                    subject_ = t.text;
                    return failQuoted("function ", t.text, " not defined");
                }
                op.kind = OperandKind::Function;
                return true;
            case TokenKind::Dot:
                op.kind = OperandKind::Dot;
                return true;
            case TokenKind::Nil:
                op.kind = OperandKind::Nil;
                return true;
            case TokenKind::Variable:
                if (!tree_.vars.has(t.text)) {
                    problem_ = ParseProblem::UndefinedVariable;
                    subject_ = t.text;
                    // Copied before failing, so that the details can list what was in scope. A
                    // name declared twice is listed twice.
                    variables_ = tree_.vars.names();
                    return failQuoted("undefined variable ", t.text);
                }
                op.kind = OperandKind::Variable;
                return true;
            case TokenKind::Field:
                op.kind = OperandKind::Field;
                op.fields.push_back(t.text.substr(1));
                return true;
            case TokenKind::Bool:
                op.kind = OperandKind::Bool;
                op.boolean = t.text == "true";
                return true;
            case TokenKind::CharConstant:
            case TokenKind::Complex:
            case TokenKind::Number:
                return numberOperand(t, op);
            case TokenKind::LeftParen: {
                if (!enterNesting()) return false;
                op.kind = OperandKind::Pipeline;
                op.pipeline = Box<Pipeline>(Pipeline{});
                if (!pipeline("parenthesized pipeline", TokenKind::RightParen, *op.pipeline)) return false;
                // Pipelines nested inside have closed earlier, so closing_ now holds this one's
                // parenthesis. For "(.A)" at offset 4 it lies at 7, and the text is the 4 bytes
                // from offset 4.
                op.text = text_.substr(t.pos, closing_.pos + 1 - t.pos);
                --depth_;
                return true;
            }
            case TokenKind::String:
            case TokenKind::RawString:
                return stringOperand(t, op);
            default:  // the many other token kinds: no term, for the caller to read
                backup(t);
                got = false;
                return true;
        }
    }

    [[gnu::noinline]] bool numberOperand(const Token& t, Operand& op) {
        op.kind = OperandKind::Number;
        const NumberForm form = t.kind == TokenKind::Number    ? NumberForm::Number
                                : t.kind == TokenKind::Complex ? NumberForm::Complex
                                                               : NumberForm::CharConstant;
        std::string message;
        return parseNumber(t.text, form, op.number, message) || fail(message);
    }

    // The operand keeps both forms: text is the literal as written, with its quotes, and value is
    // what it stands for.
    [[gnu::noinline]] bool stringOperand(const Token& t, Operand& op) {
        std::string value;
        if (!unquoteString(t.text, value)) return fail("invalid syntax");
        op.kind = OperandKind::String;
        op.value = stable(t.text, std::move(value));
        return true;
    }

    Set& set_;
    std::string_view name_;
    std::string_view text_;
    Scanner scanner_;
    // The deepest push-back is in pipeline(): the token after a variable, the space between and
    // the variable itself, three in all. Code that looks further ahead must stay within the size
    // given here.
    std::array<Token, 4> ahead_{};
    int count_ = 0;
    Token closing_;  // the token that closed the last pipeline
    Tree tree_;
    // Not part of the tree: a block's body starts a fresh tree but still recurses on the same
    // stack, so its levels add to those around it.
    int depth_ = 0;
    uint32_t delimLine_ = 0;        // line of the "{{" of the action begun last
    std::vector<OpenAction> open_;  // the actions whose {{end}} is still to come, outermost first
    uint32_t lastPos_ = 0;          // the last token the scanner handed out: its offset and size
    uint32_t lastSize_ = 0;
    ParseProblem problem_ = ParseProblem::Other;  // what failed, where a checker can say more
    std::string_view subject_;                    // the function or variable it names
    std::vector<std::string_view> variables_;     // the variables in scope at an undefined one
    Status error_;
};

}  // namespace

// True for no nodes at all or for text of white space only. An action makes the body full even if
// it would print nothing, and so do bytes that are not valid UTF-8.
bool isEmptyBody(const Body& body) {
    for (const Node& n : body) {
        if (n.kind != NodeKind::Text) return false;
        std::string_view s = n.text;
        while (!s.empty()) {
            const Decoded d = decodeUtf8(s);
            if (!d.valid || !isWhiteSpace(d.c)) return false;
            s.remove_prefix(d.size);
        }
    }
    return true;
}

// Nodes hold views into the text, so it must outlive the set's use of them. Bodies entered before
// a failure stay in the set. The details may be null.
Status parseLayout(Set& set, std::string_view name, std::string_view text, ParseDetails* details) {
    return Parser(set, name, text).run(details);
}

}  // namespace tmpl
