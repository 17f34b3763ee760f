#pragma once
// The escaping context: where in an HTML document the next output lands. Six small fields,
// trivially copyable, compared field by field. The context scanner moves it over the layout's
// literal text; the escaping analysis joins contexts and picks escaping steps from them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace escape {

// Each enum of the context is one list, X(Enumerator, "printed name"): the enum, its count and
// its printed names are made from it, so they cannot disagree.

/// The states, with what each means.
#define ESCAPE_STATES(X)                                                                     \
    X(Text, "text")                                     /* element content */                \
    X(Tag, "tag")                                       /* inside a tag, where an attribute  \
                                                           or the tag's end may follow */    \
    X(AttrName, "attrName")                             /* inside an attribute name */       \
    X(AfterAttrName, "afterAttrName")                   /* after an attribute name, before   \
                                                           its "=" */                        \
    X(BeforeValue, "beforeValue")                       /* after "=", before the value */    \
    X(HtmlComment, "htmlComment")                       /* <!-- ... --> */                   \
    X(Rcdata, "rcdata")                                 /* textarea and title content */     \
    X(AttrValue, "attrValue")                           /* value of a plain (or script type) \
                                                           attribute */                      \
    X(Url, "url")                                       /* value of a URL attribute */       \
    X(Srcset, "srcset")                                 /* value of a srcset attribute */    \
    X(Script, "script")                                 /* script code */                    \
    X(ScriptDoubleString, "scriptDoubleString")         /* "..." in script */                \
    X(ScriptSingleString, "scriptSingleString")         /* '...' in script */                \
    X(ScriptTemplate, "scriptTemplate")                 /* `...` in script */                \
    X(ScriptRegexp, "scriptRegexp")                     /* /.../ in script */                \
    X(ScriptBlockComment, "scriptBlockComment")         /* slash-star comment in script */   \
    X(ScriptLineComment, "scriptLineComment")           /* // ... in script */               \
    X(ScriptHtmlOpenComment, "scriptHtmlOpenComment")   /* <!-- ... in script */             \
    X(ScriptHtmlCloseComment, "scriptHtmlCloseComment") /* --> ... in script */              \
    X(Style, "style")                                   /* style code */                     \
    X(StyleDoubleString, "styleDoubleString")           /* "..." in style */                 \
    X(StyleSingleString, "styleSingleString")           /* '...' in style */                 \
    X(StyleDoubleUrl, "styleDoubleUrl")                 /* url("...") */                     \
    X(StyleSingleUrl, "styleSingleUrl")                 /* url('...') */                     \
    X(StyleUrl, "styleUrl")                             /* url(...) */                       \
    X(StyleBlockComment, "styleBlockComment")           /* slash-star comment in style */    \
    X(StyleLineComment, "styleLineComment")             /* // ... in style */                \
    X(Error, "error")                                   /* the analysis has failed */        \
    X(Dead, "dead")                                     /* after break or continue: no       \
                                                           output can follow */

#define ESCAPE_DELIMS(X)          \
    X(None, "none")               \
    X(DoubleQuote, "doubleQuote") \
    X(SingleQuote, "singleQuote") \
    X(SpaceOrTagEnd, "spaceOrTagEnd")
#define ESCAPE_URL_PARTS(X)               \
    X(None, "none")                       \
    X(PreQuery, "preQuery")               \
    X(QueryOrFragment, "queryOrFragment") \
    X(Unknown, "unknown")
#define ESCAPE_SLASHES(X)   \
    X(Regexp, "regexp")     \
    X(Division, "division") \
    X(Unknown, "unknown")
#define ESCAPE_ATTRS(X)         \
    X(None, "none")             \
    X(Script, "script")         \
    X(ScriptType, "scriptType") \
    X(Style, "style")           \
    X(Url, "url")               \
    X(Srcset, "srcset")
#define ESCAPE_ELEMENTS(X)  \
    X(None, "none")         \
    X(Script, "script")     \
    X(Style, "style")       \
    X(Textarea, "textarea") \
    X(Title, "title")

#define ESCAPE_ENUMERATOR(name, printed) name,
#define ESCAPE_ONE(name, printed) +1  // NOLINT(bugprone-macro-parentheses): a term of the sum 0 +1 +1 ...
enum class State : uint8_t { ESCAPE_STATES(ESCAPE_ENUMERATOR) };
inline constexpr int kStateCount = 0 ESCAPE_STATES(ESCAPE_ONE);
enum class Delim : uint8_t { ESCAPE_DELIMS(ESCAPE_ENUMERATOR) };
enum class UrlPart : uint8_t { ESCAPE_URL_PARTS(ESCAPE_ENUMERATOR) };
enum class Slash : uint8_t { ESCAPE_SLASHES(ESCAPE_ENUMERATOR) };
enum class Attr : uint8_t { ESCAPE_ATTRS(ESCAPE_ENUMERATOR) };
enum class Element : uint8_t { ESCAPE_ELEMENTS(ESCAPE_ENUMERATOR) };
#undef ESCAPE_ONE
#undef ESCAPE_ENUMERATOR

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
TextScan scanText(Context c, std::string_view s);

}  // namespace escape
