/*
 * Turns a context into text by using each field's enum value as an index into a name table built
 * from that enum's own list.
 */
#include "template/escape/context.h"

#include <string>

namespace escape {
namespace {

// Keeps an entry's second argument; array order thus follows enumerator order, so State::Text,
// value 0, finds "text".
#define ESCAPE_PRINTED(name, printed) printed,
constexpr std::string_view kStateNames[] = {ESCAPE_STATES(ESCAPE_PRINTED)};
constexpr std::string_view kDelimNames[] = {ESCAPE_DELIMS(ESCAPE_PRINTED)};
constexpr std::string_view kUrlPartNames[] = {ESCAPE_URL_PARTS(ESCAPE_PRINTED)};
constexpr std::string_view kSlashNames[] = {ESCAPE_SLASHES(ESCAPE_PRINTED)};
constexpr std::string_view kAttrNames[] = {ESCAPE_ATTRS(ESCAPE_PRINTED)};
constexpr std::string_view kElementNames[] = {ESCAPE_ELEMENTS(ESCAPE_PRINTED)};
#undef ESCAPE_PRINTED

}  // namespace

std::string toString(const Context& c) {
    std::string out = "{";
    for (std::string_view part :
         {kStateNames[static_cast<size_t>(c.state)], kDelimNames[static_cast<size_t>(c.delim)],
          kUrlPartNames[static_cast<size_t>(c.urlPart)], kSlashNames[static_cast<size_t>(c.slash)],
          kAttrNames[static_cast<size_t>(c.attr)], kElementNames[static_cast<size_t>(c.element)]}) {
        // Size is 1 while only the brace is present, so no space precedes the first name: a
        // default context gives "{text none none regexp none none}".
        if (out.size() > 1) out += ' ';
        out += part;
    }
    out += '}';
    return out;
}

}  // namespace escape
