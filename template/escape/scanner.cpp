// The context scanner: how the layout's literal text moves the escaping context through HTML
// markup, URL values, script and style code. Each transition takes a context and a non-empty
// piece and returns the context after some prefix of it; scanText loops over a whole text element
// and rewrites it on the way (stray "<", comments, "<script" inside script literals).

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "template/escape/context.h"
#include "template/escape/text_rules.h"
#include "template/quote.h"
#include "template/utf8.h"

namespace escape {
namespace {

using namespace rules;
using std::string_view;
constexpr size_t npos = string_view::npos;

Context initial() {
    return Context{};
}

// Records the failure and claims the whole piece as consumed. With nothing left to read, the loops
// in inAttrValue and scanText end, and transition keeps the Error state if it is called again.
Advance fail(Failure& failure, FailureKind kind, std::string description, string_view s) {
    failure.kind = kind;
    failure.description = std::move(description);
    Context c;
    c.state = State::Error;
    return {c, s.size()};
}

// The quoted form of the first `limit` code points of s.
std::string quotedPrefix(string_view s, size_t limit) {
    // The limit counts code points, not bytes, so the cut falls between decoded characters and a
    // message does not end in half of one.
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < limit; ++count) i += tmpl::decodeUtf8(s.substr(i)).size;
    return tmpl::quoted(s.substr(0, i));
}

size_t skipHtmlSpace(string_view s, size_t i) {
    while (i < s.size() && isHtmlSpace(s[i])) ++i;
    return i;
}

size_t findAny(string_view s, string_view set, size_t from = 0) {
    return s.find_first_of(set, from);
}

// ---- HTML markup -------------------------------------------------------------------------------

Element elementOf(string_view lowered) {
    if (lowered == "script") return Element::Script;
    if (lowered == "style") return Element::Style;
    if (lowered == "textarea") return Element::Textarea;
    if (lowered == "title") return Element::Title;
    return Element::None;
}

// contextAfter asks for a name only when an element is set. The empty name of Element::None would
// make findEndTag accept a bare "</" followed by a delimiter.
string_view elementName(Element e) {
    switch (e) {
        case Element::Script:
            return "script";
        case Element::Style:
            return "style";
        case Element::Textarea:
            return "textarea";
        case Element::Title:
            return "title";
        case Element::None:
            break;
    }
    return "";
}

// Offset of the first end tag of the element named `name` in s, or npos.
size_t findEndTag(string_view s, string_view name) {
    size_t from = 0;
    while (true) {
        size_t i = s.find("</", from);
        if (i == npos) return npos;
        // A delimiter must follow the name within s: "</scripts>" does not end a script, and
        // neither does "</script" as the last bytes of the piece, since the next byte could still
        // extend the name.
        size_t after = i + 2 + name.size();
        if (after < s.size() && startsWithFold(s.substr(i + 2), name)) {
            char b = s[after];
            if (b == '>' || b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '/') return i;
        }
        from = i + 2;
    }
}

// End of the tag name starting at i (i itself when no name stands there).
size_t tagNameEnd(string_view s, size_t i) {
    if (i == s.size() || !isAsciiAlpha(s[i])) return i;
    size_t j = i + 1;
    while (j < s.size()) {
        if (isAsciiAlnum(s[j])) {
            // A ':' or '-' belongs to the name only when a letter or digit follows, so both bytes
            // are taken together: "my-tag>" gives 6, while "x->" gives 1.
            ++j;
        } else if ((s[j] == ':' || s[j] == '-') && j + 1 < s.size() && isAsciiAlnum(s[j + 1])) {
            j += 2;
        } else {
            break;
        }
    }
    return j;
}

// Skips each "<" that opens neither a comment nor a tag. In "a < b <p" the "<" at 2 has no name
// after it, so the search resumes at 3, finds the one at 6 and returns Tag with 8 bytes consumed.
Advance tText(Context c, string_view s) {
    size_t k = 0;
    while (true) {
        size_t i = s.find('<', k);
        // A "<" that ends the piece has nothing after it to make it a tag, so the context stays as
        // it was and scanText writes it out as "&lt;".
        if (i == npos || i + 1 == s.size()) return {c, s.size()};
        if (s.substr(i).starts_with("<!--")) {
            Context r;
            r.state = State::HtmlComment;
            return {r, i + 4};
        }
        ++i;
        bool endTag = false;
        if (s[i] == '/') {
            if (i + 1 == s.size()) return {c, s.size()};
            endTag = true;
            ++i;
        }
        size_t j = tagNameEnd(s, i);
        if (j != i) {
            Context r;
            r.state = State::Tag;
            // An end tag carries no element. With the name kept, the ">" of "</script>" would lead
            // into script content again.
            r.element = endTag ? Element::None : elementOf(asciiLowered(s.substr(i, j - i)));
            return {r, j};
        }
        k = j;
    }
}

// End of the attribute name starting at i; npos with a failure for a quote or "<" in it.
size_t attrNameEnd(string_view s, size_t i, Failure& failure, Advance& failed) {
    for (size_t j = i; j < s.size(); ++j) {
        switch (s[j]) {
            case ' ':
            case '\t':
            case '\n':
            case '\f':
            case '\r':
            case '=':
            case '>':
                return j;
            case '"':
            case '\'':
            case '<':
                failed = fail(
                    failure, FailureKind::BadHtml,
                    tmpl::quoted(s.substr(j, 1)) + " in attribute name: " + quotedPrefix(s.substr(i), 32), s);
                return npos;
            default:
                break;
        }
    }
    return s.size();
}

Attr attrKind(Element element, string_view lowered) {
    // The type attribute of a script tag is singled out before the general classes because its
    // value decides in inAttrValue whether the body is treated as script.
    if (element == Element::Script && lowered == "type") return Attr::ScriptType;
    switch (classifyAttr(lowered)) {
        case AttrClass::Url:
            return Attr::Url;
        case AttrClass::Style:
            return Attr::Style;
        case AttrClass::Script:
            return Attr::Script;
        case AttrClass::Srcset:
            return Attr::Srcset;
        case AttrClass::Plain:
        case AttrClass::Html:
        case AttrClass::Restricted:
            break;
    }
    return Attr::None;
}

Advance tTag(Context c, string_view s, Failure& failure) {
    size_t i = skipHtmlSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    if (s[i] == '>') {
        // The attribute kind and delimiter are dropped at ">", but the element is kept:
        // contextAfter needs it to find the end tag of a script, style, textarea or title.
        Context r;
        r.state = elementContentState(c.element);
        r.element = c.element;
        return {r, i + 1};
    }
    Advance failed;
    size_t j = attrNameEnd(s, i, failure, failed);
    if (j == npos) return failed;
    // An empty name is left when the tag goes on with "=", as in "<a =x>". Without this failure
    // the scan would consume nothing and stay in the same state.
    if (j == i) {
        return fail(failure, FailureKind::BadHtml,
                    "expected space, attr name, or end of tag, but got " + tmpl::quoted(s.substr(i)), s);
    }
    Context r;
    // A name that reaches the end of the piece may continue in the next one, so it stays open in
    // AttrName; otherwise the byte after it has already ended it.
    r.state = j == s.size() ? State::AttrName : State::AfterAttrName;
    r.element = c.element;
    r.attr = attrKind(c.element, asciiLowered(s.substr(i, j - i)));
    return {r, j};
}

Advance tAttrName(Context c, string_view s, Failure& failure) {
    Advance failed;
    size_t i = attrNameEnd(s, 0, failure, failed);
    if (i == npos) return failed;
    // The name can end at offset 0 when the previous piece held all of it. Nothing is consumed
    // then, and the state change is what moves the scan on.
    if (i != s.size()) c.state = State::AfterAttrName;
    return {c, i};
}

Advance tAfterAttrName(Context c, string_view s) {
    size_t i = skipHtmlSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    // No "=" means an attribute without a value. The byte is left for tTag to read as the next
    // name or the tag's end: in "<input checked>" this step consumes 0 bytes and tTag then takes
    // the ">".
    if (s[i] != '=') {
        c.state = State::Tag;
        return {c, i};
    }
    c.state = State::BeforeValue;
    return {c, i + 1};
}

Advance tBeforeValue(Context c, string_view s) {
    size_t i = skipHtmlSpace(s, 0);
    if (i == s.size()) return {c, s.size()};
    Delim d = Delim::SpaceOrTagEnd;
    if (s[i] == '"') {
        d = Delim::DoubleQuote;
        ++i;
    } else if (s[i] == '\'') {
        d = Delim::SingleQuote;
        ++i;
    }
    // An opening quote is consumed, but the first byte of an unquoted value is not, as it belongs
    // to the value. From here the delimiter is set, which makes contextAfter send the text to
    // inAttrValue.
    c.state = attrValueState(c.attr);
    c.delim = d;
    return {c, i};
}

Advance tHtmlComment(Context c, string_view s) {
    size_t i = s.find("-->");
    if (i == npos) return {c, s.size()};
    return {initial(), i + 3};
}

// ---- URLs --------------------------------------------------------------------------------------

Advance tUrl(Context c, string_view s) {
    // The URL part only moves forward: "/a" takes it from None to PreQuery, a later "?q=" to
    // QueryOrFragment, and nothing here takes it back. White space alone does not count as the
    // start of a URL.
    if (findAny(s, "#?") != npos) {
        c.urlPart = UrlPart::QueryOrFragment;
    } else if (c.urlPart == UrlPart::None && skipHtmlSpace(s, 0) != s.size()) {
        c.urlPart = UrlPart::PreQuery;
    }
    return {c, s.size()};
}

// ---- Scripts -----------------------------------------------------------------------------------

// Length of s without its trailing script white space.
size_t trimScriptSpace(string_view s) {
    size_t n = s.size();
    while (n > 0) {
        unsigned char b = s[n - 1];
        if (b == '\t' || b == '\n' || b == 0x0B || b == '\f' || b == '\r' || b == ' ') {
            --n;
            continue;
        }
        if (b < 0x80) break;
        // A byte of 0x80 or above belongs to a multi-byte character, so the last whole character
        // is decoded and its full size removed; a no-break space takes two bytes.
        const tmpl::Decoded r = tmpl::decodeLastUtf8(s.substr(0, n));
        char32_t cp = r.c;
        bool space = cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
        if (!space) break;
        n -= r.size;
    }
    return n;
}

// Words after which an operand or a statement comes, so that a following "/" starts a regexp, as
// in "return /x/". After other identifiers it divides.
constexpr std::array<string_view, 14> kRegexpKeywords = {
    "break", "case",       "continue", "delete", "do",  "else",   "finally",
    "in",    "instanceof", "return",   "throw",  "try", "typeof", "void",
};

constexpr bool isIdentByte(unsigned char b) {
    return isAsciiAlnum(b) || b == '_' || b == '$';
}

// Tells what a "/" right after t would mean, judging by the last token of t. When t is blank the
// previous answer stands, so white space between pieces or around a comment does not lose it.
Slash slashAfter(string_view t, Slash previous) {
    size_t n = trimScriptSpace(t);
    if (n == 0) return previous;
    t = t.substr(0, n);
    char last = t[n - 1];
    switch (last) {
        case '+':
        case '-': {
            size_t start = n - 1;
            while (start > 0 && t[start - 1] == last) --start;
            // An odd run ends in a lone sign that still awaits its operand, so a regexp may
            // follow. An even run reads as an increment or decrement closing an operand: "x++" has
            // two signs and gives Division, "x+" has one and gives Regexp.
            return (n - start) % 2 == 1 ? Slash::Regexp : Slash::Division;
        }
        case '.':
            // A dot after a digit ends a number such as "1.", which can be divided.
            return n > 1 && isAsciiDigit(t[n - 2]) ? Slash::Division : Slash::Regexp;
        case ',':
        case '<':
        case '>':
        case '=':
        case '*':
        case '%':
        case '&':
        case '|':
        case '^':
        case '?':
        case '!':
        case '~':
        case '(':
        case '[':
        case ':':
        case ';':
        case '{':
        case '}':
            return Slash::Regexp;
        // The whole trailing word is compared, so "myreturn" does not pass for "return". A byte
        // like ")" or "]" leaves the word empty, which is no keyword, and gives Division because
        // such a byte closes an operand.
        default: {
            size_t j = n;
            while (j > 0 && isIdentByte(t[j - 1])) --j;
            string_view word = t.substr(j);
            bool keyword =
                std::find(kRegexpKeywords.begin(), kRegexpKeywords.end(), word) != kRegexpKeywords.end();
            return keyword ? Slash::Regexp : Slash::Division;
        }
    }
}

Advance tScript(Context c, string_view s, Failure& failure) {
    size_t i = findAny(s, "\"`'/<-#");
    if (i == npos) {
        c.slash = slashAfter(s, c.slash);
        return {c, s.size()};
    }
    // This must come before the switch: the "/" case reads the value, and a comment carries it
    // along unchanged to the code after it.
    c.slash = slashAfter(s.substr(0, i), c.slash);
    switch (s[i]) {
        case '"':
            c.state = State::ScriptDoubleString;
            c.slash = Slash::Regexp;
            return {c, i + 1};
        case '\'':
            c.state = State::ScriptSingleString;
            c.slash = Slash::Regexp;
            return {c, i + 1};
        case '`':
            c.state = State::ScriptTemplate;
            c.slash = Slash::Regexp;
            return {c, i + 1};
        case '/':
            if (i + 1 < s.size() && s[i + 1] == '/') {
                c.state = State::ScriptLineComment;
                return {c, i + 2};
            }
            if (i + 1 < s.size() && s[i + 1] == '*') {
                c.state = State::ScriptBlockComment;
                return {c, i + 2};
            }
            switch (c.slash) {
                case Slash::Regexp:
                    c.state = State::ScriptRegexp;
                    break;
                case Slash::Division:
                    // A division operator awaits an operand, so a "/" directly after it would
                    // start a regexp. In "a / b / c" the first slash sets Regexp, then " b " turns
                    // it back to Division for the second.
                    c.slash = Slash::Regexp;
                    break;
                case Slash::Unknown:
                    // Either reading could be right here, and a wrong guess would put all the
                    // following text in the wrong state, so the scan stops with a failure.
                    return fail(failure, FailureKind::AmbiguousSlash,
                                "'/' could start a division or regexp: " + quotedPrefix(s.substr(i), 32), s);
            }
            return {c, i + 1};
        case '<':
            if (s.substr(i).starts_with("<!--")) {
                c.state = State::ScriptHtmlOpenComment;
                return {c, i + 4};
            }
            return {c, i + 1};
        case '-':
            if (s.substr(i).starts_with("-->")) {
                c.state = State::ScriptHtmlCloseComment;
                return {c, i + 3};
            }
            return {c, i + 1};
        default:  // '#'
            // "#!" is read like a hashbang line, as a comment up to the line's end; a lone "#", as
            // in a private member name, is stepped over.
            if (i + 1 < s.size() && s[i + 1] == '!') {
                c.state = State::ScriptLineComment;
                return {c, i + 2};
            }
            return {c, i + 1};
    }
}

// Looks for the end of the literal the scan is in. Strings and templates end at their first
// unescaped closer; a closer of 0 marks the regexp, whose "/" counts only outside a bracketed
// class. Without an end in the piece, the state is kept and the next piece goes on from there.
Advance tScriptLiteral(Context c, string_view s, Failure& failure) {
    string_view specials;
    char closer = 0;
    switch (c.state) {
        case State::ScriptDoubleString:
            specials = "\\\"", closer = '"';
            break;
        case State::ScriptSingleString:
            specials = "\\'", closer = '\'';
            break;
        case State::ScriptTemplate:
            specials = "\\`", closer = '`';
            break;
        case State::ScriptRegexp:
        case State::Text:
        case State::Tag:
        case State::AttrName:
        case State::AfterAttrName:
        case State::BeforeValue:
        case State::HtmlComment:
        case State::Rcdata:
        case State::AttrValue:
        case State::Url:
        case State::Srcset:
        case State::Script:
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
        case State::Style:
        case State::StyleDoubleString:
        case State::StyleSingleString:
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
        case State::StyleBlockComment:
        case State::StyleLineComment:
        case State::Error:
        case State::Dead:
            specials = "\\/[]";  // the regexp state: no other is scanned here
            break;
    }
    bool inClass = false;
    size_t k = 0;
    while (true) {
        size_t i = findAny(s, specials, k);
        if (i == npos) break;
        char b = s[i];
        if (b == '\\') {
            // The character this backslash would escape lies beyond the piece, where it could be
            // an inserted value, so the literal's meaning cannot be settled.
            if (i + 1 == s.size()) {
                return fail(failure, FailureKind::PartialEscape,
                            "unfinished escape sequence in JS string: " + tmpl::quoted(s), s);
            }
            // Steps over the escaped byte too, so an escaped quote, slash or bracket is not taken
            // for a real one.
            k = i + 2;
            continue;
        }
        // A slash within a class is an ordinary character. For the regexp /[/]/ the text after the
        // opening slash is "[/]/": the slash at 1 is passed over, "]" at 2 ends the class, and the
        // slash at 3 closes the literal with 4 bytes consumed.
        if (closer == 0 && b == '[') {
            inClass = true;
        } else if (closer == 0 && b == ']') {
            inClass = false;
        } else if (closer == 0 && b == '/') {
            // The slash of "</script" does not close the regexp. It stays part of the literal, and
            // scanText then rewrites the "<" before it.
            if (i > 0 && s[i - 1] == '<' && startsWithFold(s.substr(i - 1), "</script")) {
                k = i + 2;
                continue;
            }
            if (!inClass) {
                c.state = State::Script;
                // A finished literal is an operand, so a "/" after it divides.
                c.slash = Slash::Division;
                return {c, i + 1};
            }
        } else if (b == closer) {
            c.state = State::Script;
            c.slash = Slash::Division;
            return {c, i + 1};
        }
        k = i + 1;
    }
    // inClass lives only for this call, so a class left open at the end of the piece could not be
    // continued in the next one.
    if (inClass) {
        return fail(failure, FailureKind::PartialCharset, "unfinished JS regexp charset: " + tmpl::quoted(s),
                    s);
    }
    return {c, s.size()};
}

Advance tBlockComment(Context c, string_view s, State back) {
    size_t i = s.find("*/");
    if (i == npos) return {c, s.size()};
    c.state = back;
    return {c, i + 2};
}

Advance tScriptLineComment(Context c, string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char b = s[i];
        // Besides the two ASCII line ends, JavaScript ends a line at U+2028 and U+2029, whose
        // UTF-8 forms are E2 80 A8 and E2 80 A9.
        bool end =
            b == '\n' || b == '\r' ||
            (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9));
        if (end) {
            c.state = State::Script;
            // The line end is not consumed. scanText drops the comment's text, and the line end
            // that remains keeps the statements around it apart.
            return {c, i};
        }
    }
    return {c, s.size()};
}

// ---- Styles ------------------------------------------------------------------------------------

bool isStyleNameChar(char32_t cp) {
    if (cp < 0x80) return isAsciiAlnum(static_cast<unsigned char>(cp)) || cp == '-' || cp == '_';
    return (cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Whether `before` (the text before a "(", trailing white space removed) ends in the word url.
bool endsWithUrlWord(string_view before) {
    if (before.size() < 3) return false;
    size_t i = before.size() - 3;
    if (!startsWithFold(before.substr(i), "url")) return false;
    if (i == 0) return true;
    // The character before the word decides: in "curl(" the "c" continues a name, so this is an
    // ordinary function and not a URL.
    return !isStyleNameChar(tmpl::decodeLastUtf8(before.substr(0, i)).c);
}

Advance tStyle(Context c, string_view s) {
    size_t k = 0;
    while (true) {
        size_t i = findAny(s, "(\"'/", k);
        if (i == npos) return {c, s.size()};
        switch (s[i]) {
            case '(': {
                // White space between the word and the parenthesis is passed over before the test,
                // so "url (" is also taken as a URL.
                size_t end = i;
                while (end > 0 && isHtmlSpace(s[end - 1])) --end;
                if (endsWithUrlWord(s.substr(0, end))) {
                    // White space after the parenthesis and an opening quote are consumed along
                    // with it. For "url( 'a" the parenthesis is at 3 and the quote at 5, so the
                    // result is StyleSingleUrl with 6 bytes consumed.
                    size_t j = skipHtmlSpace(s, i + 1);
                    if (j < s.size() && s[j] == '"') {
                        c.state = State::StyleDoubleUrl;
                        ++j;
                    } else if (j < s.size() && s[j] == '\'') {
                        c.state = State::StyleSingleUrl;
                        ++j;
                    } else {
                        c.state = State::StyleUrl;
                    }
                    return {c, j};
                }
                break;
            }
            case '/':
                if (i + 1 < s.size() && s[i + 1] == '/') {
                    c.state = State::StyleLineComment;
                    return {c, i + 2};
                }
                if (i + 1 < s.size() && s[i + 1] == '*') {
                    c.state = State::StyleBlockComment;
                    return {c, i + 2};
                }
                break;
            case '"':
                c.state = State::StyleDoubleString;
                return {c, i + 1};
            default:  // '\''
                c.state = State::StyleSingleString;
                return {c, i + 1};
        }
        // A parenthesis of another function or a lone slash changes nothing, so the search goes on
        // right after it.
        k = i + 1;
    }
}

// Follows a quoted string or url(...) to its end. The text is also passed through decodeStyle to
// tUrl, plain strings included, so that urlPart is up to date if a value is inserted in the
// middle.
Advance tStyleString(Context c, string_view s, Failure& failure) {
    string_view ends;
    switch (c.state) {
        case State::StyleDoubleString:
        case State::StyleDoubleUrl:
            ends = "\\\"";
            break;
        case State::StyleSingleString:
        case State::StyleSingleUrl:
            ends = "\\'";
            break;
        case State::StyleUrl:
        case State::Text:
        case State::Tag:
        case State::AttrName:
        case State::AfterAttrName:
        case State::BeforeValue:
        case State::HtmlComment:
        case State::Rcdata:
        case State::AttrValue:
        case State::Url:
        case State::Srcset:
        case State::Script:
        case State::ScriptDoubleString:
        case State::ScriptSingleString:
        case State::ScriptTemplate:
        case State::ScriptRegexp:
        case State::ScriptBlockComment:
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
        case State::Style:
        case State::StyleBlockComment:
        case State::StyleLineComment:
        case State::Error:
        case State::Dead:
            ends = "\\\t\n\f\r )";  // unquoted url(...): no other state is scanned here
            break;
    }
    size_t k = 0;
    while (true) {
        size_t i = findAny(s, ends, k);
        if (i == npos) {
            c = tUrl(c, decodeStyle(s.substr(k))).context;
            return {c, s.size()};
        }
        if (s[i] != '\\') {
            c.state = State::Style;
            return {c, i + 1};
        }
        // As in script literals, a backslash at the end of the piece would escape something that
        // is not part of it.
        if (i + 1 == s.size()) {
            return fail(failure, FailureKind::PartialEscape,
                        "unfinished escape sequence in CSS string: " + tmpl::quoted(s), s);
        }
        c = tUrl(c, decodeStyle(s.substr(0, i + 2))).context;
        // Resumes after the escaped byte, so an escaped quote or parenthesis does not end the
        // string.
        k = i + 2;
    }
}

Advance tStyleLineComment(Context c, string_view s) {
    size_t i = findAny(s, "\n\f\r");
    if (i == npos) return {c, s.size()};
    c.state = State::Style;
    // The line end stays unconsumed, as for script line comments, and so survives when scanText
    // drops the comment.
    return {c, i};
}

// ---- Dispatch ----------------------------------------------------------------------------------

Advance transition(Context c, string_view s, Failure& failure) {
    switch (c.state) {
        case State::Text:
            return tText(c, s);
        case State::Tag:
            return tTag(c, s, failure);
        case State::AttrName:
            return tAttrName(c, s, failure);
        case State::AfterAttrName:
            return tAfterAttrName(c, s);
        case State::BeforeValue:
            return tBeforeValue(c, s);
        case State::HtmlComment:
            return tHtmlComment(c, s);
        case State::Rcdata:
        case State::AttrValue:
        case State::Error:
        case State::Dead:
            // Nothing inside these states needs following. Rcdata is ended by contextAfter at its
            // end tag and AttrValue by inAttrValue at its delimiter, while Error and Dead are not
            // left at all.
            return {c, s.size()};
        case State::Url:
        case State::Srcset:
            return tUrl(c, s);
        case State::Script:
            return tScript(c, s, failure);
        case State::ScriptDoubleString:
        case State::ScriptSingleString:
        case State::ScriptTemplate:
        case State::ScriptRegexp:
            return tScriptLiteral(c, s, failure);
        case State::ScriptBlockComment:
            return tBlockComment(c, s, State::Script);
        case State::ScriptLineComment:
        case State::ScriptHtmlOpenComment:
        case State::ScriptHtmlCloseComment:
            // The HTML-style comment markers in script act like "//": the comment runs to the end
            // of the line, not to a matching marker.
            return tScriptLineComment(c, s);
        case State::Style:
            return tStyle(c, s);
        case State::StyleDoubleString:
        case State::StyleSingleString:
        case State::StyleDoubleUrl:
        case State::StyleSingleUrl:
        case State::StyleUrl:
            return tStyleString(c, s, failure);
        case State::StyleBlockComment:
            return tBlockComment(c, s, State::Style);
        case State::StyleLineComment:
            return tStyleLineComment(c, s);
    }
    return {c, s.size()};
}

// The type values that leave a script element's body to be scanned as script, JSON types among
// them. Entries must be in lower case, because isScriptType lowers the value before comparing.
constexpr std::array<string_view, 19> kScriptTypes = {
    "application/ecmascript",
    "application/javascript",
    "application/json",
    "application/ld+json",
    "application/x-ecmascript",
    "application/x-javascript",
    "module",
    "text/ecmascript",
    "text/javascript",
    "text/javascript1.0",
    "text/javascript1.1",
    "text/javascript1.2",
    "text/javascript1.3",
    "text/javascript1.4",
    "text/javascript1.5",
    "text/jscript",
    "text/livescript",
    "text/x-ecmascript",
    "text/x-javascript",
};

// Close to the set in trimScriptSpace but not the same: U+0085 is a space here and U+FEFF is not.
bool isUnicodeSpace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool isScriptType(string_view value) {
    // Parameters go first, then the space around the type, then letter case: " Text/JavaScript ;
    // charset=utf-8" becomes "text/javascript". Without a semicolon, find gives npos and the whole
    // value is kept.
    value = value.substr(0, value.find(';'));
    while (!value.empty()) {
        const tmpl::Decoded r = tmpl::decodeUtf8(value);
        if (!isUnicodeSpace(r.c)) break;
        value.remove_prefix(r.size);
    }
    while (!value.empty()) {
        const tmpl::Decoded r = tmpl::decodeLastUtf8(value);
        if (!isUnicodeSpace(r.c)) break;
        value.remove_suffix(r.size);
    }
    std::string lowered = asciiLowered(value);
    return std::find(kScriptTypes.begin(), kScriptTypes.end(), lowered) != kScriptTypes.end();
}

// Handles text inside an attribute value. If the piece ends before the delimiter, the value's own
// state is moved over the text; if the delimiter is found, that state is no longer needed and the
// scan returns to the tag.
Advance inAttrValue(Context c, string_view s, Failure& failure) {
    string_view ends = c.delim == Delim::DoubleQuote   ? "\""
                       : c.delim == Delim::SingleQuote ? "'"
                                                       : " \t\n\f\r>";
    size_t k = std::min(findAny(s, ends), s.size());
    if (c.delim == Delim::SpaceOrTagEnd) {
        // HTML counts these bytes as errors in an unquoted value, and they often mean that a quote
        // is missing or misplaced, so the scan fails instead of guessing where the value ends.
        if (size_t bad = findAny(s.substr(0, k), "\"'<=`"); bad != npos) {
            return fail(failure, FailureKind::BadHtml,
                        tmpl::quoted(s.substr(bad, 1)) + " in unquoted attr: " + tmpl::quoted(s.substr(0, k)),
                        s);
        }
    }
    if (k == s.size()) {
        std::string decoded;
        string_view u = s;
        if (s.find('&') != npos) {
            // A browser decodes character references before it reads the value as a URL, script or
            // style, so the scan must see the decoded text: "&quot;" in an event handler opens a
            // string.
            decoded = decodeReferences(s);
            u = decoded;
        }
        while (!u.empty()) {
            Advance a = transition(c, u, failure);
            if (a.n == 0 && a.context.state == c.state) break;  // no value state stalls; never loop forever
            c = a.context;
            u.remove_prefix(a.n);
        }
        // The steps above counted bytes of the decoded text, which may differ in length from s, so
        // the size of s itself is reported.
        return {c, s.size()};
    }
    Element element = c.element;
    if (c.state == State::AttrValue && c.element == Element::Script && c.attr == Attr::ScriptType &&
        !isScriptType(s.substr(0, k))) {
        // A type such as "text/template" clears the element, so that tTag does not enter script
        // content at the tag's end.
        element = Element::None;
    }
    Context r;
    r.state = State::Tag;
    r.element = element;
    // A closing quote is consumed with the value. The space or ">" after an unquoted value is
    // left, since tTag has to see it.
    return {r, c.delim == Delim::SpaceOrTagEnd ? k : k + 1};
}

// ---- Rewriting of literal text -----------------------------------------------------------------

// Whether s holds "<script", "</script" or "<!--" in any letter case.
bool isSpecialScriptTag(string_view s, size_t i) {
    // Looks only at the text right after position i, which the callers have found to be a "<".
    string_view rest = s.substr(i + 1);
    return startsWithFold(rest, "script") || startsWithFold(rest, "/script") || rest.starts_with("!--");
}

bool holdsLineTerminator(string_view s) {
    return findAny(s, "\n\r") != npos || s.find("\u2028") != npos || s.find("\u2029") != npos;
}

}  // namespace

// The attribute delimiter is tested first because an end tag written inside an attribute value is
// just part of that value and must not end the element.
Advance contextAfter(Context c, string_view s, Failure& failure) {
    if (c.delim != Delim::None) return inAttrValue(c, s, failure);
    // End tags are not looked for in script literals and comments: scanText rewrites the one in a
    // literal and drops the one in a comment.
    if (c.element != Element::None &&
        !(c.element == Element::Script && (isScriptLiteral(c.state) || isComment(c.state)))) {
        // The piece is cut before the end tag so that no transition runs past it. For
        // "a=1</script>" the first call covers "a=1", the second finds the tag at 0 and resets the
        // context without consuming, and the third reads "</script" as markup.
        size_t k = findEndTag(s, elementName(c.element));
        if (k == 0) return {initial(), 0};
        if (k != npos) s = s.substr(0, k);
    }
    return transition(c, s, failure);
}

TextScan scanText(Context c, string_view s) {
    TextScan result;
    std::string& out = result.text;
    // Everything in s before this offset has been copied, replaced or dropped; the text from here
    // on is still owed to out. Any branch that edits must first append the owed part and then move
    // the offset.
    size_t written = 0;
    bool rewritten = false;
    size_t i = 0;
    while (i != s.size() && c.state != State::Error) {
        Advance a = contextAfter(c, s.substr(i), result.failure);
        Context c1 = a.context;
        if (a.n == 0 && c1.state == c.state) a.n = s.size() - i;  // cannot happen; never loop forever
        size_t i1 = i + a.n;

        if (c.state == State::Text || c.state == State::Rcdata) {
            size_t end = i1;
            if (c1.state != c.state) {
                // A change of state means the piece ends in a tag or comment opener, whose "<"
                // must stay. Searching back finds it: in "a < b <p" the escaping stops before the
                // "<" at 6, so only the one at 2 becomes "&lt;".
                for (size_t j = i1; j > i; --j) {
                    if (s[j - 1] == '<') {
                        end = j - 1;
                        break;
                    }
                }
            }
            for (size_t j = i; j < end; ++j) {
                // tText sees no tag in "<!DOCTYPE" because no letter follows the "<", so it has to
                // be spared here by name.
                if (s[j] == '<' && !startsWithFold(s.substr(j), "<!DOCTYPE")) {
                    out.append(s.substr(written, j - written));
                    out += "&lt;";
                    written = j + 1;
                    rewritten = true;
                }
            }
        } else if (isComment(c.state) && c.delim == Delim::None) {
            if (c.state == State::ScriptBlockComment) {
                out += holdsLineTerminator(s.substr(written, i1 - written)) ? '\n' : ' ';
            } else if (c.state == State::StyleBlockComment) {
                out += ' ';
            }
            written = i1;
            rewritten = true;
        }
        if (c1.state != c.state && isComment(c1.state) && c1.delim == Delim::None) {
            size_t opener = (c1.state == State::HtmlComment || c1.state == State::ScriptHtmlOpenComment) ? 4
                            : c1.state == State::ScriptHtmlCloseComment                                  ? 3
                                                                                                         : 2;
            out.append(s.substr(written, i1 - opener - written));
            written = i1;
            rewritten = true;
        }
        if (isScriptLiteral(c.state)) {
            string_view piece = s.substr(i, i1 - i);
            size_t lt = piece.find('<');
            bool special = false;
            for (; lt != npos; lt = piece.find('<', lt + 1)) {
                if (isSpecialScriptTag(piece, lt)) {
                    special = true;
                    break;
                }
            }
            if (special) {
                out.append(s.substr(written, i - written));
                for (size_t j = 0; j < piece.size(); ++j) {
                    if (piece[j] == '<' && isSpecialScriptTag(piece, j)) {
                        // In a script literal this escape stands for the same character, but the
                        // HTML parser no longer sees a tag or comment: "<script" becomes
                        // "\x3Cscript".
                        out += "\\x3C";
                    } else {
                        out += piece[j];
                    }
                }
                written = i1;
                rewritten = true;
            }
        }
        c = c1;
        i = i1;
    }
    result.end = c;
    if (c.state == State::Error) {
        // A failed scan hands back no partly rewritten text; the reason is in result.failure.
        out.clear();
        return result;
    }
    if (rewritten) {
        if (!(isComment(c.state) && c.delim == Delim::None)) out.append(s.substr(written));
        // The flag has to be read along with the text: a text that was nothing but an HTML comment
        // is rewritten to an empty string, while an empty string without the flag means that the
        // original stands.
        result.rewritten = true;
    } else {
        out.clear();
    }
    return result;
}

}  // namespace escape
