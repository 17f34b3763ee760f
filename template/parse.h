#pragma once
// The parser of the layout language: turns a layout into bodies and enters them into a set.
//
// Single-threaded; used by Set::parse. The parsed form points into `text` and into texts the set
// keeps, so `text` must live as long as the set (Set::parse passes the set's own source).

#include <string_view>
#include <vector>

#include "template/ast.h"
#include "template/status.h"

namespace tmpl {

class Set;

/// The deepest nesting of control actions (if, range, with, block, each else if) and of
/// parenthesized pipelines that a layout may use; deeper layouts fail to parse.
inline constexpr int kMaxNesting = 1000;

/// An if, range, with, block or define whose {{end}} the parser had not reached.
struct OpenAction {
    std::string_view keyword;  ///< "if", "range", "with", "block" or "define"
    std::string_view name;     ///< the template a block or define names, else empty
    uint32_t line = 0;         ///< line of its "{{"
};

/// The failures that a checker can say more about, told apart without reading the message.
enum class ParseProblem : uint8_t {
    Other,
    UnknownFunction,    ///< `subject` is the name
    UndefinedVariable,  ///< `subject` is the variable, with its "$"
};

/// What the parser knew when it failed, for authors: the actions open at the failure, outermost
/// first (an else if belongs to the if it continues). Views point into the parsed text.
struct ParseDetails {
    std::vector<OpenAction> open;
    /// The last token the parser scanned, the one on the line a failure names: its byte offset
    /// and size (1 for a scanner failure, whose offset is where the bad token starts).
    uint32_t pos = 0;
    uint32_t size = 0;
    ParseProblem problem = ParseProblem::Other;
    std::string_view subject;
    /// The variables in scope at the failure, innermost last ("$" first).
    std::vector<std::string_view> variables;
};

/// Parses `text` as the template `name` and enters it, and every template it defines, into
/// `set` in the order their bodies end (the top-level template last). On failure the set may
/// hold some of them; the message has the form "template: NAME:LINE: MESSAGE", and `details`,
/// when given, receives what the parser knew then.
Status parseLayout(Set& set, std::string_view name, std::string_view text, ParseDetails* details = nullptr);

/// Whether a body counts as empty when templates of one name meet: no elements, or only texts
/// of Unicode white space.
bool isEmptyBody(const Body& body);

}  // namespace tmpl
