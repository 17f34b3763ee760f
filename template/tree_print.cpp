/*
 * Turns a parsed tree back into text, appending everything to one string. appendPipeline writes
 * variables and commands and hands operands to appendOperand, which calls it back for a
 * parenthesized pipeline and calls itself for a chain's inner operand, passing the form down
 * unchanged. appendBody recurses through nested bodies and uses the tagged form throughout, while
 * printAction takes the source form by default. Native recursion therefore goes as deep as the
 * tree is nested.
 */
#include "template/tree_print.h"

#include "template/quote.h"

namespace tmpl {
namespace {

void appendFields(std::string& out, const std::vector<std::string_view>& fields) {
    for (std::string_view f : fields) {
        if (f.empty() || f[0] != '.') out += '.';
        out += f;
    }
}

void appendOperand(std::string& out, const Operand& o, TreeForm form) {
    const bool tagged = form == TreeForm::Tagged;
    switch (o.kind) {
        case OperandKind::Field:
            appendFields(out, o.fields);
            break;
        case OperandKind::Variable:
            // The text is the variable's name alone; fields are kept apart, so $x with the field
            // Name prints "$x.Name".
            out += o.text;
            appendFields(out, o.fields);
            break;
        case OperandKind::Dot:
            out += '.';
            break;
        case OperandKind::Nil:
            out += "nil";
            break;
        case OperandKind::Bool:
            out += o.boolean ? "true" : "false";
            break;
        case OperandKind::Number:
            if (tagged) out += "N:";
            out += o.text;
            break;
        case OperandKind::String:
            if (tagged) {
                // Working from the value makes two spellings of the same string print alike; the
                // source form keeps them distinct.
                out += "S:" + quoted(o.value);
            } else {
                out += o.text;
            }
            break;
        case OperandKind::Function:
            if (tagged) out += "F:";
            out += o.text;
            break;
        case OperandKind::Pipeline:
            out += '(';
            // A missing pipeline still leaves "()" in the output.
            if (o.pipeline) appendPipeline(out, *o.pipeline, form);
            out += ')';
            break;
        case OperandKind::Chain:
            // Source form adds no parentheses here, since an inner pipeline operand brings its
            // own. An inner function f with the field A prints "f.A", or "chain[F:f].A" when
            // tagged.
            if (tagged) out += "chain[";
            if (o.inner) appendOperand(out, *o.inner, form);
            if (tagged) out += ']';
            appendFields(out, o.fields);
            break;
    }
}

void appendBody(std::string& out, const Body& body) {
    for (const Node& n : body) {
        // Shared by if, range and with, whose nodes must carry a pipeline because it is
        // dereferenced untested. A full result looks like if(.A){"x"}else{"y"}.
        const auto control = [&](const char* word) {
            (out += word) += '(';
            appendPipeline(out, *n.pipeline, TreeForm::Tagged);
            out += "){";
            appendBody(out, n.body);
            out += '}';
            // An empty else body prints the same as none.
            if (!n.elseBody.empty()) {
                out += "else{";
                appendBody(out, n.elseBody);
                out += '}';
            }
        };
        switch (n.kind) {
            case NodeKind::Text:
                out += quoted(n.text);
                break;
            case NodeKind::Action:
                out += "{{";
                appendPipeline(out, *n.pipeline, TreeForm::Tagged);
                out += "}}";
                break;
            case NodeKind::If:
                control("if");
                break;
            case NodeKind::Range:
                control("range");
                break;
            case NodeKind::With:
                control("with");
                break;
            case NodeKind::Break:
                out += "break";
                break;
            case NodeKind::Continue:
                out += "continue";
                break;
            case NodeKind::Template:
                out += "template(" + quoted(n.text);
                // The space is appended while the argument is evaluated, so it lands before the
                // pipeline; without a pipeline the result is just template("row").
                if (n.pipeline) appendPipeline(out += ' ', *n.pipeline, TreeForm::Tagged);
                out += ')';
                break;
        }
    }
}

}  // namespace

void appendPipeline(std::string& out, const Pipeline& p, TreeForm form) {
    for (size_t i = 0; i < p.variables.size(); ++i) {
        if (i > 0) out += ", ";
        out += p.variables[i];
    }
    if (!p.variables.empty()) out += p.isAssign ? " = " : " := ";
    for (size_t i = 0; i < p.commands.size(); ++i) {
        if (i > 0) out += " | ";
        const Command& c = p.commands[i];
        for (size_t j = 0; j < c.operands.size(); ++j) {
            if (j > 0) out += ' ';
            appendOperand(out, c.operands[j], form);
        }
    }
}

// The node's kind is not consulted: an if node prints its condition without the word, and a node
// without a pipeline gives "{{}}".
std::string printAction(const Node& action) {
    std::string out = "{{";
    if (action.pipeline) appendPipeline(out, *action.pipeline);
    out += "}}";
    return out;
}

// Elements follow one another without separators, and an empty body gives an empty string.
std::string printBody(const Body& body) {
    std::string out;
    appendBody(out, body);
    return out;
}

}  // namespace tmpl
