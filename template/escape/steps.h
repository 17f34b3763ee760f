#pragma once
// The escaping steps: functions the escaping analysis appends to printing actions. Each takes
// any number of values and returns text; none fails. Each is one pass with a table lookup per
// byte or code point and returns its input without copying when nothing needs replacing.

#include <cstdint>
#include <iterator>
#include <string_view>

#include "template/function.h"

namespace escape {

/// The steps, X(Enumerator, function name): the enum, its count and the names the step table
/// must have, in its order, are made from this one list.
#define ESCAPE_STEPS(X)                                                                       \
    X(HtmlText, "escape.htmlText")           /* element content */                            \
    X(Rcdata, "escape.rcdata")               /* textarea and title content */                 \
    X(QuotedAttr, "escape.quotedAttr")       /* quoted attribute value */                     \
    X(UnquotedAttr, "escape.unquotedAttr")   /* unquoted attribute value */                   \
    X(AttrName, "escape.attrName")           /* attribute-name filter */                      \
    X(CommentEraser, "escape.commentEraser") /* drops the value */                            \
    X(UrlFilter, "escape.urlFilter")         /* URL scheme filter */                          \
    X(UrlNormalizer, "escape.urlNormalizer") /* URL normalizer */                             \
    X(UrlEscaper, "escape.urlEscaper")       /* URL component escaper */                      \
    X(SrcsetFilter, "escape.srcsetFilter")   /* srcset filter */                              \
    X(ScriptValue, "escape.scriptValue")     /* script value escaper (JSON form) */           \
    X(ScriptString, "escape.scriptString")   /* script string escaper */                      \
    X(ScriptRegexp, "escape.scriptRegexp")   /* script regexp escaper */                      \
    X(StyleEscaper, "escape.styleEscaper")   /* style string escaper */                       \
    X(StyleValue, "escape.styleValue")       /* style value filter */                         \
    X(JoinArgs, "escape.joinArgs")           /* the argument-joining function put in front of \
                                                html and urlquery */

#define ESCAPE_STEP_ENUMERATOR(name, function) name,
#define ESCAPE_STEP_NAME(name, function) function,
enum class Step : uint8_t { ESCAPE_STEPS(ESCAPE_STEP_ENUMERATOR) };
/// The function names of the steps, in the order of Step.
inline constexpr std::string_view kStepNames[] = {ESCAPE_STEPS(ESCAPE_STEP_NAME)};
inline constexpr int kStepCount = static_cast<int>(std::size(kStepNames));
#undef ESCAPE_STEP_NAME
#undef ESCAPE_STEP_ENUMERATOR

/// The function of a step. Its name is unique ("escape.htmlText", ...), and no layout can name
/// it: the names hold a dot. Every step takes any number of values (variadic, Param::Any) and never
/// fails. Its result is a view of its only text argument when nothing needed replacing, and
/// otherwise lives in the call's arena. Steps keep no state: any number of renders may call them at
/// once. The table is constant; the reference lives for the whole process.
const tmpl::Function& stepFunction(Step s);

}  // namespace escape
