#pragma once
// The escaping context: where in an HTML document the next output lands. Six small fields,
// trivially copyable, compared field by field. The context scanner moves it over the layout's
// literal text; the escaping analysis joins contexts and picks escaping steps from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace escape {

enum class State : uint8_t {
    Text,                    ///< element content
    Tag,                     ///< inside a tag, where an attribute or the tag's end may follow
    AttrName,                ///< inside an attribute name
    AfterAttrName,           ///< after an attribute name, before its "="
    BeforeValue,             ///< after "=", before the value
    HtmlComment,             ///< <!-- ... -->
    Rcdata,                  ///< textarea and title content
    AttrValue,               ///< value of a plain (or script type) attribute
    Url,                     ///< value of a URL attribute
    Srcset,                  ///< value of a srcset attribute
    Script,                  ///< script code
    ScriptDoubleString,      ///< "..." in script
    ScriptSingleString,      ///< '...' in script
    ScriptTemplate,          ///< `...` in script
    ScriptRegexp,            ///< /.../ in script
    ScriptBlockComment,      ///< /* ... */ in script
    ScriptLineComment,       ///< // ... in script
    ScriptHtmlOpenComment,   ///< <!-- ... in script
    ScriptHtmlCloseComment,  ///< --> ... in script
    Style,                   ///< style code
    StyleDoubleString,       ///< "..." in style
    StyleSingleString,       ///< '...' in style
    StyleDoubleUrl,          ///< url("...")
    StyleSingleUrl,          ///< url('...')
    StyleUrl,                ///< url(...)
    StyleBlockComment,       ///< /* ... */ in style
    StyleLineComment,        ///< // ... in style
    Error,                   ///< the analysis has failed
    Dead,                    ///< after break or continue: no output can follow
};
inline constexpr int kStateCount = 29;

enum class Delim : uint8_t { None, DoubleQuote, SingleQuote, SpaceOrTagEnd };
enum class UrlPart : uint8_t { None, PreQuery, QueryOrFragment, Unknown };
enum class Slash : uint8_t { Regexp, Division, Unknown };
enum class Attr : uint8_t { None, Script, ScriptType, Style, Url, Srcset };
enum class Element : uint8_t { None, Script, Style, Textarea, Title };

struct Context {
    State state = State::Text;
    Delim delim = Delim::None;
    UrlPart urlPart = UrlPart::None;
    Slash slash = Slash::Regexp;
    Attr attr = Attr::None;
    Element element = Element::None;

    friend bool operator==(const Context&, const Context&) = default;
};

/// Printed form of a context, for failure descriptions: "{state delim urlPart slash attr element}"
/// with each field by name, as in "{tag none none regexp none script}".
std::string toString(const Context& c);

/// The state in which the value of an attribute of kind `a` is scanned.
constexpr State attrValueState(Attr a) {
    switch (a) {
        case Attr::Script:
            return State::Script;
        case Attr::Style:
            return State::Style;
        case Attr::Url:
            return State::Url;
        case Attr::Srcset:
            return State::Srcset;
        case Attr::None:
        case Attr::ScriptType:
            break;
    }
    return State::AttrValue;
}

/// The state of the content of an element of kind `e`.
constexpr State elementContentState(Element e) {
    switch (e) {
        case Element::Script:
            return State::Script;
        case Element::Style:
            return State::Style;
        case Element::Textarea:
        case Element::Title:
            return State::Rcdata;
        case Element::None:
            break;
    }
    return State::Text;
}

/// The HTML, script and style comment states.
constexpr bool isComment(State s) {
    return s == State::HtmlComment || s == State::ScriptBlockComment || s == State::ScriptLineComment ||
           s == State::ScriptHtmlOpenComment || s == State::ScriptHtmlCloseComment ||
           s == State::StyleBlockComment || s == State::StyleLineComment;
}

/// The script string, template literal and regexp states.
constexpr bool isScriptLiteral(State s) {
    return s == State::ScriptDoubleString || s == State::ScriptSingleString || s == State::ScriptTemplate ||
           s == State::ScriptRegexp;
}

/// Kinds of analysis failure: the code of the tmpl::Status the analysis fails with.
enum class FailureKind : uint8_t {
    BadHtml,
    AmbiguousUrl,
    BranchEnd,
    NonTextEnd,
    NoSuchTemplate,
    OutputContext,
    PartialCharset,
    PartialEscape,
    AmbiguousSlash,
    BuiltinEscaper,
    TemplateLiteral,
    NoBody,
};

/// A failure on its way through the scanner and the walk: its kind and description (the scanner
/// leaves the line to the walk, which knows the element). The analysis reports it as a
/// tmpl::Status, placed at the line in the analysed template.
struct Failure {
    FailureKind kind = FailureKind::BadHtml;
    std::string description;
    uint32_t line = 0;
};

/// How far one scan step got: the context after the first `n` bytes of the piece.
struct Advance {
    Context context;
    size_t n = 0;
};

/// One step of the context scanner over a piece of literal text: the context that holds after
/// the first n bytes of `s`. n is 0 only when the state changes (at the end tag of a special
/// element, which is then scanned from the initial context). On failure the state is Error and
/// `failure` gets the kind and description; it is left alone otherwise.
/// REQUIRES: c.state is not Dead; s is not empty.
Advance contextAfter(Context c, std::string_view s, Failure& failure);

/// The result of scanning one whole text element.
struct TextScan {
    Context end;             ///< the context after the element; state Error on failure
    Failure failure;         ///< set when end.state == State::Error
    bool rewritten = false;  ///< the literal-text rules changed the element
    std::string text;        ///< the rewritten element, when `rewritten`
};

/// Scans a text element from context `c` (whose state is neither Error nor Dead) to its end,
/// piece by piece, and rewrites it by the literal-text rules.
TextScan scanText(Context c, std::string_view text);

}  // namespace escape
