#pragma once
// The printed form of a parsed layout: one printer for every description of an action in a
// message and for the tests that read a syntax tree. Pure functions; thread-safe.

#include <cstdint>
#include <string>

#include "template/ast.h"

namespace tmpl {

/// How literals and chains are printed.
enum class TreeForm : uint8_t {
    /// As a layout writes them: numbers, strings and function names by their source text, a
    /// chain as its operand followed by its fields ("(index .Todos 0).Title").
    Source,
    /// Every literal tagged with its kind (N:1, S:"a", F:print; a string by its value, quoted) and a
    /// chain's operand bracketed ("chain[(F:index .Todos N:0)].Title"), so that forms which read
    /// alike in source stay apart.
    Tagged,
};

/// Appends the pipeline: its declared or assigned variables ("$a, $b := ", "$x = "), then its
/// commands joined by " | ", each command's operands by spaces.
void appendPipeline(std::string& out, const Pipeline& p, TreeForm form = TreeForm::Source);

/// An action as a layout writes it: "{{" pipeline "}}".
std::string printAction(const Node& action);

/// A whole body in the tagged form: texts quoted, actions in "{{ }}", if/range/with as
/// word(pipeline){body} with else{body}, break, continue, template("name" pipeline).
std::string printBody(const Body& body);

}  // namespace tmpl
