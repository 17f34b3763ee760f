/*
 * Turns the source text of string, character and number literals into values. unquoteString
 * decodes a string, while parseNumber fills a Number with each representation that can hold the
 * constant, so that one literal may be integer, unsigned, float and complex at once. Both decode
 * escapes through unquoteChar, one character per call. The small parsers only return false on bad
 * input; parseNumber, parseCharConstant and parseComplex word the message. Nothing is kept between
 * calls.
 */
#include "template/literal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "template/quote.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

// Setting this bit lowers ASCII letters and alters some other characters, but a result from a to z
// can only come from a letter, which is what the callers test for.
char lower(char c) {
    return static_cast<char>(c | 0x20);
}
bool isDec(char c) {
    return c >= '0' && c <= '9';
}

int digitValue(char c) {
    if (isDec(c)) return c - '0';
    const char l = lower(c);
    if (l >= 'a' && l <= 'z') return l - 'a' + 10;
    // Larger than any base, so a comparison with the base also rejects characters that are no
    // digits.
    return 99;
}

/// Underscores may stand only between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
    // Holds the kind of the previous character. "0x_1F" passes because the prefix counts as a
    // digit; "_1" fails at the start, "1__2" at the second underscore and "1_.5" at the point.
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lower(s[1]) == 'x';
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (isDec(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            saw = '0';
        } else if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
        } else {
            if (saw == '_') return false;
            saw = '!';
        }
    }
    // An underscore at the very end has no digit after it.
    return saw != '_';
}

/// An unsigned integer with base prefixes (0x, 0o, 0b, a leading 0 for octal) and underscores.
bool parseUnsigned(std::string_view s, uint64_t& out) {
    if (s.empty()) return false;
    // Kept with its prefix, because underscoresOk needs the prefix to allow "0x_1" and to know
    // hexadecimal digits.
    const std::string_view whole = s;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lower(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lower(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            // A leading zero means octal: "017" is 15 and "08" fails on the 8. A lone "0" leaves
            // no digits and gives 0, and "0x" without digits comes here too and fails on the x.
            base = 8;
            s.remove_prefix(1);
        }
    }
    uint64_t v = 0;
    bool underscores = false;
    for (char c : s) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const int d = digitValue(c);
        if (d >= static_cast<int>(base)) return false;
        // Tests before multiplying, so v never wraps. In base 10 with v at 1844674407370955161, a
        // digit 5 gives exactly the largest 64-bit value and passes, while a 6 lowers the quotient
        // by one and fails.
        if (v > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
        v = v * base + d;
    }
    if (underscores && !underscoresOk(whole)) return false;
    out = v;
    return true;
}

bool parseSigned(std::string_view s, int64_t& out) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    uint64_t u = 0;
    if (!parseUnsigned(s, u)) return false;
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // The negative range reaches one further than the positive: -9223372036854775808 passes, but
    // without the sign it fails.
    if (negative ? u > kLimit : u >= kLimit) return false;
    // Negating while still unsigned wraps instead of overflowing, so a magnitude of 2^63 becomes
    // the smallest int64_t.
    out = negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
    return true;
}

/// A 64-bit floating-point number: decimal with optional fraction and exponent, or hexadecimal
/// with a mandatory binary exponent; "_" between digits. Fails on overflow, not on underflow.
bool parseFloat(std::string_view s, double& out) {
    // The form is checked by hand before strtod runs, because strtod also takes leading white
    // space, "inf" and "nan", which are no literals here.
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    bool hex = false;
    if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
        hex = true;
        i += 2;
    }
    bool digits = false, dot = false, underscores = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            underscores = true;
        } else if (c == '.') {
            if (dot) break;
            dot = true;
        } else if (isDec(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
            digits = true;
        } else {
            break;
        }
    }
    // A point alone, or a sign alone, is not a number.
    if (!digits) return false;
    if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // An exponent must begin with a digit, so "1e", "1e+" and "1e_5" fail.
        if (i >= s.size() || !isDec(s[i])) return false;
        for (; i < s.size() && (isDec(s[i]) || s[i] == '_'); ++i) underscores |= s[i] == '_';
    } else if (hex) {
        return false;
    }
    if (i != s.size()) return false;
    if (underscores && !underscoresOk(s)) return false;
    // strtod knows no underscores and needs a terminating zero, which a view does not promise.
    std::string clean;
    clean.reserve(s.size());
    for (char c : s) {
        if (c != '_') clean.push_back(c);
    }
    // strtod sets errno but never clears it, so an old ERANGE could otherwise be taken for this
    // call's.
    errno = 0;
    char* end = nullptr;
    const double f = std::strtod(clean.c_str(), &end);
    if (end != clean.c_str() + clean.size()) return false;
    // ERANGE is also reported for results too small to represent, hence the test for infinity:
    // "1e400" fails and "1e-400" is accepted.
    if (errno == ERANGE && std::isinf(f)) return false;
    out = f;
    return true;
}

/// Sets the integer representations that hold f exactly.
void setIntegers(Number& n, double f) {
    // NaN differs from itself and returns here; an infinity passes but fails both range tests
    // below.
    if (f != std::trunc(f)) return;
    // The bounds are -2^63 and 2^63, both exact as doubles. The upper one is excluded because
    // casting a value outside the target's range is undefined. 1e3 fits both integer types, -1e3
    // only the signed one and 1e19 only the unsigned one.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        n.isInt = true;
        n.i = static_cast<int64_t>(f);
    }
    if (f >= 0 && f < 18446744073709551616.0) {
        n.isUint = true;
        n.u = static_cast<uint64_t>(f);
    }
}

/// A complex value is also a float (and perhaps an integer) when its imaginary part is zero.
void simplifyComplex(Number& n) {
    if (n.im != 0) return;
    n.isFloat = true;
    n.f = n.re;
    setIntegers(n, n.f);
}

bool unhex(char c, uint32_t& v) {
    const int d = digitValue(c);
    if (d > 15) return false;
    // Appends four bits: "4F" takes v from 0 to 4 to 79. The eight digits of \U fill the 32 bits
    // exactly.
    v = v << 4 | static_cast<uint32_t>(d);
    return true;
}

/// Decodes one character or escape at the start of s, inside a literal quoted by `quote`.
/// `multibyte` tells whether the value is a character to encode rather than a single byte.
bool unquoteChar(std::string_view& s, char quote, uint32_t& value, bool& multibyte) {
    multibyte = false;
    if (s.empty()) return false;
    const char c = s[0];
    // A bare quote cannot stand inside the literal, which rejects '' and a string such as "a"b".
    if (c == quote) return false;
    if (static_cast<uint8_t>(c) >= 0x80) {
        const Decoded d = decodeUtf8(s);
        value = d.c;
        multibyte = true;
        s.remove_prefix(d.size);
        return true;
    }
    if (c != '\\') {
        value = static_cast<uint8_t>(c);
        s.remove_prefix(1);
        return true;
    }
    if (s.size() < 2) return false;
    const char e = s[1];
    // The backslash and the letter are gone from s even if the escape then fails, so s is of no
    // use to a caller after false.
    s.remove_prefix(2);
    switch (e) {
        case 'a':
            value = '\a';
            return true;
        case 'b':
            value = '\b';
            return true;
        case 'f':
            value = '\f';
            return true;
        case 'n':
            value = '\n';
            return true;
        case 'r':
            value = '\r';
            return true;
        case 't':
            value = '\t';
            return true;
        case 'v':
            value = '\v';
            return true;
        case '\\':
            value = '\\';
            return true;
        case '\'':
        case '"':
            // Only the literal's own quote may be escaped: \' in a character constant, \" in a
            // string.
            if (e != quote) return false;
            value = static_cast<uint8_t>(e);
            return true;
        case 'x':
        case 'u':
        case 'U': {
            const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (s.size() < n) return false;
            uint32_t v = 0;
            for (size_t j = 0; j < n; ++j) {
                if (!unhex(s[j], v)) return false;
            }
            s.remove_prefix(n);
            if (e != 'x') {
                if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
                multibyte = true;
            }
            value = v;
            return true;
        }
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
            // Octal escapes have exactly three digits, the first already in e: \101 goes 1, 8, 65.
            // Three digits reach 511, so \400 and above are refused below.
            auto v = static_cast<uint32_t>(e - '0');
            if (s.size() < 2) return false;
            for (size_t j = 0; j < 2; ++j) {
                if (s[j] < '0' || s[j] > '7') return false;
                v = v << 3 | static_cast<uint32_t>(s[j] - '0');
            }
            s.remove_prefix(2);
            if (v > 255) return false;
            value = v;
            return true;
        }
        default:
            return false;
    }
}

bool parseCharConstant(std::string_view text, Number& n, std::string& message) {
    std::string_view rest = text.substr(1);
    uint32_t value = 0;
    bool multibyte = false;
    if (!unquoteChar(rest, '\'', value, multibyte)) {
        message = "invalid syntax";
        return false;
    }
    // Just the closing quote may remain after one character, so 'ab' fails here.
    if (rest != "'") {
        message = "malformed character constant: ";
        message += text;
        return false;
    }
    // A character constant is a plain number: 'a' is 97 in all three forms.
    n.isInt = n.isUint = n.isFloat = true;
    n.i = value;
    n.u = value;
    n.f = value;
    return true;
}

/// A complex token: a real part, a sign, an imaginary part and "i". Reads the parts the way a
/// scanner of "re+imi" pairs does, so parts out of place are a syntax error of their own.
bool parseComplex(std::string_view text, Number& n, std::string& message) {
    size_t p = 0;
    const auto accept = [&](std::string_view set) {
        if (p < text.size() && set.find(text[p]) != std::string_view::npos) {
            ++p;
            return true;
        }
        return false;
    };
    const auto floatToken = [&]() -> std::string_view {
        const size_t start = p;
        if (accept("nN") && accept("aA") && accept("nN")) return text.substr(start, p - start);
        accept("+-");
        if (accept("iI") && accept("nN") && accept("fF")) return text.substr(start, p - start);
        std::string_view digits = "0123456789_", exponent = "eEpP";
        if (accept("0") && accept("xX")) {
            digits = "0123456789abcdefABCDEF_";
            exponent = "pP";
        }
        while (accept(digits)) {
        }
        if (accept(".")) {
            while (accept(digits)) {
            }
        }
        if (accept(exponent)) {
            accept("+-");
            while (accept("0123456789_")) {
            }
        }
        return text.substr(start, p - start);
    };
    const std::string_view re = floatToken();
    // Noted before the sign is taken, so that the imaginary part keeps it: "1-2i" splits into "1"
    // and "-2".
    const size_t signPos = p;
    if (!accept("+-")) {
        message = "syntax error scanning complex number";
        return false;
    }
    // Called only to move p over the digits; the part itself is cut from signPos.
    floatToken();
    const std::string_view im = text.substr(signPos, p - signPos);
    if (!accept("i")) {
        message = "syntax error scanning complex number";
        return false;
    }
    // floatToken accepts loose forms, so parseFloat has the final word on both parts.
    if (!parseFloat(re, n.re) || !parseFloat(im, n.im)) {
        message = "illegal number syntax: ";
        appendQuoted(message, text);
        return false;
    }
    n.isComplex = true;
    simplifyComplex(n);
    return true;
}

}  // namespace

bool unquoteString(std::string_view literal, std::string& value) {
    value.clear();
    if (literal.size() < 2) return false;
    const char quote = literal.front();
    if (literal.back() != quote) return false;
    std::string_view body = literal.substr(1, literal.size() - 2);
    if (quote == '`') {
        if (body.find('`') != std::string_view::npos) return false;
        for (char c : body) {
            // Dropping carriage returns gives a raw string the same value whether the layout's
            // lines end in CR LF or LF.
            if (c != '\r') value.push_back(c);
        }
        return true;
    }
    if (quote != '"') return false;
    value.reserve(body.size());
    while (!body.empty()) {
        if (body[0] == '\n') return false;
        uint32_t c = 0;
        bool multibyte = false;
        if (!unquoteChar(body, '"', c, multibyte)) return false;
        // A byte from \x or an octal escape is stored as it is, even from 0x80 up, where a
        // character would be encoded as UTF-8.
        if (c < 0x80 || !multibyte) {
            value.push_back(static_cast<char>(c));
        } else {
            appendUtf8(value, c);
        }
    }
    return true;
}

bool parseNumber(std::string_view text, NumberForm form, Number& n, std::string& message) {
    // Clears the flags of an earlier use, since the code below only ever sets them.
    n = Number{};
    if (form == NumberForm::CharConstant) return parseCharConstant(text, n, message);
    if (form == NumberForm::Complex) return parseComplex(text, n, message);
    // An imaginary number: complex only, unless it is zero.
    if (!text.empty() && text.back() == 'i') {
        double im = 0;
        if (parseFloat(text.substr(0, text.size() - 1), im)) {
            n.isComplex = true;
            n.im = im;
            simplifyComplex(n);
            return true;
        }
    }
    uint64_t u = 0;
    int64_t i = 0;
    // Both integer parsers run on the same text: 7 sets both forms, -7 only the signed one, and
    // 18446744073709551615 only the unsigned one.
    if (parseUnsigned(text, u)) {
        n.isUint = true;
        n.u = u;
    }
    if (parseSigned(text, i)) {
        n.isInt = true;
        n.i = i;
        if (i == 0) {  // -0 is an unsigned zero too
            n.isUint = true;
            n.u = 0;
        }
    }
    if (n.isInt) {
        n.isFloat = true;
        // Large integers may be rounded here, as a double holds 53 significant bits; n.i and n.u
        // stay exact.
        n.f = static_cast<double>(n.i);
    } else if (n.isUint) {
        n.isFloat = true;
        n.f = static_cast<double>(n.u);
    } else {
        double f = 0;
        if (parseFloat(text, f)) {
            // Plain digits come this far only after both integer parsers refused them, as with
            // 18446744073709551616. They are reported rather than silently turned into a rounded
            // float.
            if (text.find_first_of(".eEpP") == std::string_view::npos) {
                message = "integer overflow: ";
                appendQuoted(message, text);
                return false;
            }
            n.isFloat = true;
            n.f = f;
            // A float with a whole value also serves as an integer, so 1e3 can stand where 1000
            // can.
            setIntegers(n, f);
        }
    }
    if (!n.isInt && !n.isUint && !n.isFloat) {
        message = "illegal number syntax: ";
        appendQuoted(message, text);
        return false;
    }
    return true;
}

}  // namespace tmpl
