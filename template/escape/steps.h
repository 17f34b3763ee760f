#pragma once
// The escaping steps: functions the escaping analysis appends to printing actions. Each takes
// any number of values and returns text; none fails. Each is one pass with a table lookup per
// byte or code point and returns its input without copying when nothing needs replacing.

#include <array>
#include <cstdint>

#include "template/function.h"

namespace escape {

enum class Step : uint8_t {
    HtmlText,       ///< element content
    Rcdata,         ///< textarea and title content
    QuotedAttr,     ///< quoted attribute value
    UnquotedAttr,   ///< unquoted attribute value
    AttrName,       ///< attribute-name filter
    CommentEraser,  ///< drops the value
    UrlFilter,      ///< URL scheme filter
    UrlNormalizer,  ///< URL normalizer
    UrlEscaper,     ///< URL component escaper
    SrcsetFilter,   ///< srcset filter
    ScriptValue,    ///< script value escaper (JSON form)
    ScriptString,   ///< script string escaper
    ScriptRegexp,   ///< script regexp escaper
    StyleEscaper,   ///< style string escaper
    StyleValue,     ///< style value filter
    JoinArgs,       ///< the argument-joining function put in front of html and urlquery
};
inline constexpr int kStepCount = 16;

/// The function of a step. Its name is unique ("escape.htmlText", ...), and no layout can name
/// it: the names hold a dot. Every step takes any number of values (variadic, Param::Any) and never
/// fails. Its result is a view of its only text argument when nothing needed replacing, and
/// otherwise lives in the call's arena. Steps keep no state: any number of renders may call them at
/// once. The table is constant; the reference lives for the whole process.
const tmpl::Function& stepFunction(Step s);

}  // namespace escape
