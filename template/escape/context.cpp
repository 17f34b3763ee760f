#include "template/escape/context.h"

#include <array>
#include <string>

namespace escape {
namespace {

constexpr std::array<std::string_view, kStateCount> kStateNames = {
    "text",
    "tag",
    "attrName",
    "afterAttrName",
    "beforeValue",
    "htmlComment",
    "rcdata",
    "attrValue",
    "url",
    "srcset",
    "script",
    "scriptDoubleString",
    "scriptSingleString",
    "scriptTemplate",
    "scriptRegexp",
    "scriptBlockComment",
    "scriptLineComment",
    "scriptHtmlOpenComment",
    "scriptHtmlCloseComment",
    "style",
    "styleDoubleString",
    "styleSingleString",
    "styleDoubleUrl",
    "styleSingleUrl",
    "styleUrl",
    "styleBlockComment",
    "styleLineComment",
    "error",
    "dead",
};
static_assert(static_cast<int>(State::Dead) + 1 == kStateCount);

constexpr std::array<std::string_view, 4> kDelimNames = {"none", "doubleQuote", "singleQuote",
                                                         "spaceOrTagEnd"};
constexpr std::array<std::string_view, 4> kUrlPartNames = {"none", "preQuery", "queryOrFragment", "unknown"};
constexpr std::array<std::string_view, 3> kSlashNames = {"regexp", "division", "unknown"};
constexpr std::array<std::string_view, 6> kAttrNames = {"none",  "script", "scriptType",
                                                        "style", "url",    "srcset"};
constexpr std::array<std::string_view, 5> kElementNames = {"none", "script", "style", "textarea", "title"};

}  // namespace

std::string toString(const Context& c) {
    std::string out = "{";
    for (std::string_view part :
         {kStateNames[static_cast<size_t>(c.state)], kDelimNames[static_cast<size_t>(c.delim)],
          kUrlPartNames[static_cast<size_t>(c.urlPart)], kSlashNames[static_cast<size_t>(c.slash)],
          kAttrNames[static_cast<size_t>(c.attr)], kElementNames[static_cast<size_t>(c.element)]}) {
        if (out.size() > 1) out += ' ';
        out += part;
    }
    out += '}';
    return out;
}

}  // namespace escape
