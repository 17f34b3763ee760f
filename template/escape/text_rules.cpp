/*
 * Classifies attribute names, filters URL schemes and decodes style escapes and HTML character
 * references. Classification is a binary search in a table built and checked at compile time, with
 * tests on the form of the name as fallback. Reference decoding copies plain text up to an
 * ampersand, hands that position to decodeOne and moves on by the byte count it returns. Both
 * decoders go over their input once, so decoded text is not decoded again.
 */
#include "template/escape/text_rules.h"

#include <algorithm>
#include <array>

#include "template/utf8.h"

namespace escape::rules {
namespace {

// A name includes the closing semicolon where the reference needs one, so the forms with and
// without it are separate entries.
struct Entity {
    std::string_view name;
    std::string_view value;
};
#include "template/escape/entities.inc"

struct NamedClass {
    std::string_view name;
    AttrClass cls;
};

// The attribute names with a class of their own; every other name is classified by its form.
// clang-format off
constexpr std::string_view kUrlNames[] = {
    "action", "archive", "background", "cite", "classid", "codebase", "data", "formaction", "href",
    "icon", "longdesc", "manifest", "poster", "profile", "src", "usemap", "xmlns",
};
constexpr std::string_view kRestrictedNames[] = {
    "accept-charset", "async", "challenge", "charset", "content", "crossorigin", "defer", "enctype",
    "form", "formenctype", "formmethod", "formnovalidate", "http-equiv", "keytype", "language", "method",
    "novalidate", "pattern", "rel", "sandbox", "type", "value",
};
constexpr std::string_view kPlainNames[] = {
    "accept", "alt", "autocomplete", "autofocus", "autoplay", "border", "checked", "class",
    "cols", "colspan", "contenteditable", "contextmenu", "controls", "coords", "datetime", "default",
    "dir", "dirname", "disabled", "draggable", "dropzone", "for", "formtarget", "headers",
    "height", "hidden", "high", "hreflang", "id", "ismap", "kind", "label",
    "lang", "list", "loop", "low", "max", "maxlength", "media", "mediagroup",
    "min", "multiple", "name", "open", "optimum", "placeholder", "preload", "pubdate",
    "radiogroup", "readonly", "required", "reversed", "rows", "rowspan", "spellcheck", "scope",
    "scoped", "seamless", "selected", "shape", "size", "sizes", "span", "srclang",
    "start", "step", "tabindex", "target", "title", "width", "wrap",
};
// clang-format on
static_assert(std::size(kUrlNames) == 17 && std::size(kRestrictedNames) == 22 &&
              std::size(kPlainNames) == 71);

// All 113 names with their classes, sorted for binary search.
constexpr auto kAttrTable = [] {
    // The size is 17 + 22 + 71 names from the lists plus the three added below, and has to change
    // with them: a write past the end stops compilation, and an unfilled entry would keep an empty
    // name.
    std::array<NamedClass, 113> t{};
    size_t n = 0;
    for (std::string_view name : kUrlNames) t[n++] = {name, AttrClass::Url};
    for (std::string_view name : kRestrictedNames) t[n++] = {name, AttrClass::Restricted};
    for (std::string_view name : kPlainNames) t[n++] = {name, AttrClass::Plain};
    t[n++] = {"style", AttrClass::Style};
    t[n++] = {"srcset", AttrClass::Srcset};
    t[n++] = {"srcdoc", AttrClass::Html};
    std::sort(t.begin(), t.end(), [](const NamedClass& a, const NamedClass& b) { return a.name < b.name; });
    return t;
}();

constexpr bool attrTableUnique() {
    // Comparing neighbours is enough because the table is sorted.
    for (size_t i = 1; i < kAttrTable.size(); ++i)
        if (kAttrTable[i - 1].name == kAttrTable[i].name) return false;
    return true;
}
static_assert(attrTableUnique());

// Code points for numeric references to 0x80..0x9F, as the windows-1252 encoding reads them.
constexpr char32_t kC1Replacements[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

const Entity* findEntity(std::string_view name) {
    const Entity* end = kEntities + kEntityCount;
    // Binary search needs kEntities in ascending byte order of the names; letter case counts.
    const Entity* e = std::lower_bound(kEntities, end, name,
                                       [](const Entity& a, std::string_view n) { return a.name < n; });
    return e != end && e->name == name ? e : nullptr;
}

// Decodes the reference that starts at s[i] == '&'. Returns the bytes consumed, 0 if none.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
    // A '#' leads to a number, anything else to a name. Output is appended only on success, so on
    // 0 the caller can still write the ampersand itself.
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
        ++j;
        bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
        if (hex) ++j;
        size_t start = j;
        uint32_t value = 0;
        bool overflow = false;
        while (j < s.size() && (hex ? isHexDigit(s[j]) : isAsciiDigit(s[j]))) {
            unsigned char d = s[j];
            uint32_t digit = isAsciiDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
            // Once past 0x10FFFF the value is frozen, which keeps the 32-bit product from wrapping
            // around to a valid code point, while the remaining digits are still consumed.
            if (!overflow) {
                value = value * (hex ? 16 : 10) + digit;
                if (value > 0x10FFFF) overflow = true;
            }
            ++j;
        }
        if (j == start) return 0;
        if (j < s.size() && s[j] == ';') ++j;
        char32_t cp = value;
        // Zero, surrogates and numbers beyond Unicode become U+FFFD. With "&#128;" the value 0x80
        // takes entry 0 of the table instead and gives U+20AC.
        if (overflow || cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
            cp = 0xFFFD;
        } else if (cp >= 0x80 && cp <= 0x9F) {
            cp = kC1Replacements[cp - 0x80];
        }
        tmpl::appendUtf8(out, cp);
        return j - i;
    }
    // The run stops at kLongestEntityName characters, which bounds the lookups below however long
    // the text goes on.
    size_t runEnd = j;
    while (runEnd < s.size() && runEnd - j < kLongestEntityName && isAsciiAlnum(s[runEnd])) ++runEnd;
    if (runEnd == j) return 0;
    if (runEnd < s.size() && s[runEnd] == ';') {
        if (const Entity* e = findEntity(s.substr(j, runEnd + 1 - j))) {
            out += e->value;
            return runEnd + 1 - i;
        }
    }
    // The longest name without a semicolon (the legacy names) that the text starts with.
    for (size_t end = runEnd; end > j + 1; --end) {
        // Going from long to short makes the longest match win; the shortest prefix tried has two
        // characters. What follows the match stays in the text.
        if (const Entity* e = findEntity(s.substr(j, end - j))) {
            out += e->value;
            return end - i;
        }
    }
    return 0;
}

}  // namespace

std::string asciiLowered(std::string_view s) {
    std::string out(s);
    for (char& ch : out) ch = asciiLower(ch);
    return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
    return true;
}

AttrClass classifyAttr(std::string_view n) {
    // The prefix is dropped and the rest classified as if it stood alone: "data-href" counts as
    // "href". Plain "data" has no hyphen and stays whole for its own table entry.
    if (n.starts_with("data-")) {
        n.remove_prefix(5);
    } else if (size_t colon = n.find(':'); colon != std::string_view::npos) {
        // A namespace declaration such as "xmlns:a" is a URL whatever follows the colon; other
        // prefixes are cut, so "xlink:href" becomes "href".
        if (n.substr(0, colon) == "xmlns") return AttrClass::Url;
        n.remove_prefix(colon + 1);
    }
    const auto* it =
        std::lower_bound(kAttrTable.begin(), kAttrTable.end(), n,
                         [](const NamedClass& a, std::string_view name) { return a.name < name; });
    if (it != kAttrTable.end() && it->name == n) return it->cls;
    // The table comes first, so a listed name keeps its class whatever it contains. The order of
    // these two tests matters too: an unlisted name starting with "on" is Script even if it also
    // contains "url".
    if (n.starts_with("on")) return AttrClass::Script;
    if (n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
        n.find("url") != std::string_view::npos)
        return AttrClass::Url;
    return AttrClass::Plain;
}

bool urlSchemeAllowed(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view scheme = url.substr(0, colon);
    // A slash before the colon puts the colon in a path, as in "/a:b", so there is no scheme to
    // test.
    if (scheme.find('/') != std::string_view::npos) return true;
    std::string lower = asciiLowered(scheme);
    return lower == "http" || lower == "https" || lower == "mailto";
}

std::string decodeStyle(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t bs = s.find('\\', i);
        if (bs == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, bs - i));
        i = bs + 1;
        if (i == s.size()) break;  // a lone backslash at the end is dropped
        if (isHexDigit(s[i])) {
            size_t j = i;
            uint32_t value = 0;
            // Up to six hex digits are read. In "\110000" the sixth would make 0x110000, so five
            // are used and the final 0 remains as ordinary text.
            while (j < s.size() && j - i < 6 && isHexDigit(s[j])) {
                unsigned char d = s[j];
                uint32_t next = value * 16 + (isAsciiDigit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
                if (next > 0x10FFFF) break;  // the digit is put back
                value = next;
                ++j;
            }
            tmpl::appendUtf8(out, value);
            i = j;
            if (i < s.size()) {
                // One space character after the digits ends the escape and is swallowed, with CR
                // LF counting as one: "\61 b" gives "ab".
                if (s[i] == '\r') {
                    i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
                } else if (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\f') {
                    ++i;
                }
            }
        } else {
            // The whole character after the backslash is copied and skipped, so an escaped
            // backslash does not start another escape.
            const size_t len = tmpl::decodeUtf8(s.substr(i)).size;
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string decodeReferences(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        size_t amp = s.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, amp - i));
        size_t n = decodeOne(s, amp, out);
        if (n == 0) {
            out += '&';
            n = 1;
        }
        i = amp + n;
    }
    return out;
}

}  // namespace escape::rules
