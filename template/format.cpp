// Text forms and the printf language. This runs for every printed value of every request:
// benchmark changes (bench/format_bench.cpp).
//
// The printer works on one directive at a time. Its whole state is the flags, width and
// precision of the current directive (Flags); the output goes straight into the caller's string,
// and numbers are built in a small stack buffer (or, for huge precisions, in the string's own
// memory resource), so nothing touches the global heap except %q's reused per-thread buffer.

#include "template/format.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "template/quote.h"
#include "template/text.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

// Index 16 holds the letter of the hex prefix, so choosing a table settles both the case of the
// digits and whether "0x" or "0X" is written (see the uses of digits[16]).
constexpr std::string_view kLowerHex = "0123456789abcdefx";
constexpr std::string_view kUpperHex = "0123456789ABCDEFX";
/// Widths, precisions and operand indexes above this magnitude are refused.
constexpr int64_t kMaxNumber = 1000000;

// Both limits are themselves allowed: 1000000 and -1000000 pass, 1000001 does not.
bool tooLarge(int64_t x) {
    return x > kMaxNumber || x < -kMaxNumber;
}

// Stands in for values beyond 0x10FFFF before they are narrowed to char32_t, where the high bits
// would be lost and a wrong character could come out.
constexpr char32_t kReplacement = kReplacementChar;

/// Decodes the character at s[i] (utf8.h: an invalid byte is U+FFFD of size 1, not valid).
/// REQUIRES: i < s.size().
Decoded decode(std::string_view s, size_t i) {
    return decodeUtf8(s.substr(i));
}

/// The number of characters in s, each invalid byte counting as one.
size_t runeCount(std::string_view s) {
    // ASCII bytes advance by one without a decode call. Widths count what this returns, so a
    // two-byte character takes one column of the width, not two.
    size_t n = 0;
    for (size_t i = 0; i < s.size(); ++n)
        i += static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decode(s, i).size;
    return n;
}

/// Encodes r into buf (room for 4 bytes); a code point that is no character becomes U+FFFD.
size_t encode(char* buf, char32_t r) {  // NOLINT(readability-non-const-parameter): the sink writes through it
    // Gives appendUtf8 the push_back it writes through while the bytes land in the caller's plain
    // array. There is no bounds check, so buf must have its 4 bytes free.
    struct Sink {
        char* p;
        size_t n = 0;
        void push_back(char c) { p[n++] = c; }
    } sink{buf};
    appendUtf8(sink, r);
    return sink.n;
}

/// Whether the back-quoted form may show s unchanged.
bool canBackquote(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const Decoded r = decode(s, i);
        i += r.size;
        // An invalid byte decodes with size 1, so anything longer is a real character, and only
        // U+FEFF among those is refused. The tests below then see single bytes only.
        if (r.size > 1) {
            if (r.c == 0xFEFF) return false;
            continue;
        }
        if (!r.valid) return false;
        // Between back quotes nothing can be escaped, so a control character other than tab, a DEL
        // or a back quote in the text forces the double-quoted form.
        if ((r.c < ' ' && r.c != '\t') || r.c == '`' || r.c == 0x7F) return false;
    }
    return true;
}

/// Reused buffer for the quoted forms, which quote.h builds in a std::string. Per thread, so
/// renders on different threads never share it; its capacity is kept between calls.
std::string& quoteScratch() {
    // The reference stays usable, but the next call on the same thread empties the string behind
    // it. Finish with one result before asking for another.
    thread_local std::string scratch;
    scratch.clear();
    return scratch;
}

/// A buffer for one formatted number: on the stack unless a huge precision asks for more.
class NumBuf {
  public:
    // `need` is the full capacity, fixed here: push and append do not check it or grow the buffer,
    // so the caller must ask for the longest text it can build. data_ points into the object
    // itself, so hand a NumBuf on by reference, not by copy.
    NumBuf(size_t need, std::pmr::memory_resource* r) : big_(r) {
        if (need <= sizeof small_) {
            data_ = small_;
        } else {
            big_.resize(need);
            data_ = big_.data();
        }
    }
    char* data() { return data_; }
    size_t size() const { return len_; }
    // For text written straight through data(), as std::to_chars does: the length has to be set
    // afterwards or the new characters are not counted.
    void setSize(size_t n) { len_ = n; }
    void push(char c) { data_[len_++] = c; }
    void append(std::string_view s) {
        std::memcpy(data_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    // fmtFloat passes from = 1 to leave out the sign it keeps at index 0.
    std::string_view view(size_t from = 0) const { return {data_ + from, len_ - from}; }
    char& operator[](size_t i) { return data_[i]; }

  private:
    char small_[480];
    std::pmr::string big_;
    char* data_;
    size_t len_ = 0;
};

/// The shortest text form of a finite, non-negative v: exponent form when X < -4 or X >= 6.
void pushShortest(NumBuf& nb, double v, char e) {
    const text::ShortestDigits digits = text::shortestDigits(v);
    // So 100000 (exponent 5) is written plainly, while 1000000 (exponent 6) gets an exponent.
    if (digits.exponent < -4 || digits.exponent >= 6) {
        text::appendExponentForm(nb, digits, e, 2);
    } else {
        text::appendPlain(nb, digits);
    }
}

/// The b form of a finite, non-negative v: decimal mantissa, "p", exponent of two.
void pushBinaryExponent(NumBuf& nb, double v) {
    auto bits = std::bit_cast<uint64_t>(v);
    int exp = static_cast<int>(bits >> 52 & 0x7FF);
    uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
    // A stored exponent of 0 marks zero and the subnormals: they have no implied top bit and share
    // the scale of stored exponent 1. All other values get bit 52 added back.
    if (exp == 0) {
        exp = 1;
    } else {
        mant |= uint64_t{1} << 52;
    }
    // Takes off the bias of 1023, and 52 more because the mantissa is printed as a whole number,
    // not as 1.xxx. For 1.0 the stored exponent 1023 becomes -52 and the text is
    // 4503599627370496p-52.
    exp += -1023 - 52;
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, mant);
    nb.append({tmp, static_cast<size_t>(r.ptr - tmp)});
    nb.push('p');
    // A negative exponent gets its minus from to_chars; only the plus has to be written by hand.
    if (exp >= 0) nb.push('+');
    r = std::to_chars(tmp, tmp + sizeof tmp, exp);
    nb.append({tmp, static_cast<size_t>(r.ptr - tmp)});
}

/// The x and X forms of a finite, non-negative v: hexadecimal mantissa with a leading 1 (or 0
/// for zero), "p", a signed decimal exponent of two with at least two digits. prec < 0: exact.
void pushHexFloat(NumBuf& nb, double v, int prec, bool upper) {
    auto bits = std::bit_cast<uint64_t>(v);
    int exp = static_cast<int>(bits >> 52 & 0x7FF);
    uint64_t mant = bits & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
        exp = 1;
    } else {
        mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
    // Without this, zero would keep the subnormal exponent of -1022 instead of printing p+00.
    if (mant == 0) exp = 0;
    // Moves the leading bit from 52 to 60, which leaves the fraction in bits 0 to 59 as fifteen
    // whole hex digits.
    mant <<= 60 - 52;
    // Subnormals arrive with their top bit below 60; each shift left is paid for by one off the
    // exponent, so the leading digit comes out as 1.
    while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
        mant <<= 1;
        --exp;
    }
    // With 15 digits or more the whole 60-bit fraction is shown and there is nothing to round.
    if (prec >= 0 && prec < 15) {
        unsigned shift = static_cast<unsigned>(prec) * 4;
        // The part that will be cut off, scaled so that exactly half a unit of the last kept digit
        // is 1 << 59. Bits pushed out at the top belong to kept digits and do not matter here.
        uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
        mant >>= 60 - shift;
        // Rounds half to even: above half goes up, and exactly half goes up only when the kept
        // part is odd, because its low bit then tips the comparison. 1.5 with precision 0 keeps 1
        // with exactly half left over, so it becomes 2.
        if ((extra | (mant & 1)) > (uint64_t{1} << 59)) ++mant;
        mant <<= 60 - shift;
        // Rounding carried into the next power of two. Halving the mantissa and raising the
        // exponent keeps the leading digit at 1: the 2 from 1.5 is printed as 0x1p+01.
        if (mant & (uint64_t{1} << 61)) {
            mant >>= 1;
            ++exp;
        }
    }
    std::string_view hex = upper ? kUpperHex : kLowerHex;
    nb.push('0');
    nb.push(upper ? 'X' : 'x');
    nb.push(static_cast<char>('0' + (mant >> 60 & 1)));
    // Pushes the leading digit out of the word, so that the next four fraction bits sit at 60 to
    // 63, where both loops below read them.
    mant <<= 4;
    if (prec < 0 && mant != 0) {
        nb.push('.');
        // Stops as soon as only zero bits remain, so the exact form has no trailing zeros. The
        // fixed-precision loop keeps going and prints them.
        for (; mant != 0; mant <<= 4) nb.push(hex[mant >> 60 & 15]);
    } else if (prec > 0) {
        nb.push('.');
        for (int k = 0; k < prec; ++k, mant <<= 4) nb.push(hex[mant >> 60 & 15]);
    }
    nb.push(upper ? 'P' : 'p');
    nb.push(exp < 0 ? '-' : '+');
    if (exp < 0) exp = -exp;
    char tmp[8];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, exp);
    if (r.ptr - tmp < 2) nb.push('0');
    nb.append({tmp, static_cast<size_t>(r.ptr - tmp)});
}

/// Directive state: flags, width and precision. v moves "#" and "+" into sharpV and plusV.
struct Flags {
    // `minus` and `zero` are never set together: the parser clears `zero` when it meets "-", and
    // does the same for a negative width operand.
    bool plus = false, minus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;
    bool widPresent = false, precPresent = false;
    // Both stay 0 while their present flag is false, so code may pass `wid` to writePadding
    // without testing widPresent first.
    int64_t wid = 0, prec = 0;
};

// A Printer serves one printf call. The formatters read f_ rather than taking options as
// arguments, and one that changes a flag for its own use must put it back before returning,
// because the following elements of a list or record are printed with the same f_.
class Printer {
  public:
    explicit Printer(std::pmr::string& out) : out_(out) {}

    void printf(std::string_view format, std::span<const Value> args);
    void printArg(const Value& v, char32_t verb);

  private:
    void printValue(const Value& v, char32_t verb);
    void badVerb(const Value& v, char32_t verb);
    void pushRune(char32_t r) {
        char buf[4];
        out_.append(buf, encode(buf, r));
    }

    // Padding to the width, counted in characters.
    void writePadding(int64_t n) {
        // The fill character comes from the current `zero` flag, so a formatter that needs spaces
        // clears the flag around its padding. A count of zero or less writes nothing, which lets
        // callers pass a plain difference.
        if (n > 0) out_.append(static_cast<size_t>(n), f_.zero ? '0' : ' ');
    }
    int64_t fill(size_t runes) const {
        return f_.widPresent && f_.wid > static_cast<int64_t>(runes) ? f_.wid - static_cast<int64_t>(runes)
                                                                     : 0;
    }
    void pad(std::string_view s) {
        // Without a width there is nothing to measure, so the text is not scanned for its
        // character count.
        if (!f_.widPresent || f_.wid == 0) {
            out_.append(s);
            return;
        }
        int64_t n = fill(runeCount(s));
        if (!f_.minus) writePadding(n);
        out_.append(s);
        if (f_.minus) writePadding(n);
    }
    /// Pads text that the caller knows holds only ASCII.
    void padAscii(std::string_view s) {
        // Takes the byte count as the character count, which holds for ASCII only; other text has
        // to go through pad.
        int64_t n = fill(s.size());
        if (!f_.minus) writePadding(n);
        out_.append(s);
        if (f_.minus) writePadding(n);
    }

    // The precision counts characters, not bytes, and the cut falls on a character boundary. With
    // precision 2, "héllo" is cut before byte 3 and gives "hé". Precision 0 gives an empty text.
    std::string_view truncate(std::string_view s) const {
        if (!f_.precPresent) return s;
        int64_t n = f_.prec;
        for (size_t i = 0; i < s.size(); i += decode(s, i).size) {
            if (--n < 0) return s.substr(0, i);
        }
        return s;
    }

    void fmtBool(const Value& v, char32_t verb);
    void fmtInteger(const Value& v, uint64_t u, bool isSigned, char32_t verb);
    void fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
    void fmtChar(uint64_t u);
    void fmtQuotedChar(uint64_t u);
    void fmtUnicode(uint64_t u);
    void fmtFloatVerb(const Value& v, double d, char32_t verb);
    void fmtFloat(double d, char verb, int64_t prec);
    void fmtComplex(const Value& v, char32_t verb);
    void fmtString(const Value& v, char32_t verb);
    void fmtQuoted(std::string_view s);
    void fmtHexText(std::string_view s, std::string_view digits);
    void fmtPointer(const Value& v);

    // Operand indexes, width and precision numbers.
    struct Num {
        // The number read, or 0 when there was none or it was refused.
        int64_t n;
        bool ok;
        // The index where parsing goes on: just past the digits, or the end of the range when the
        // number was refused or the range was empty.
        size_t next;
    };
    static Num parseNum(std::string_view s, size_t start, size_t end);
    bool argNumber(size_t& argNum, std::string_view format, size_t& i, size_t numArgs);
    static bool intFromArg(std::span<const Value> args, size_t& argNum, int64_t& num);

    std::pmr::string& out_;
    Flags f_;
    // Reset for every directive. Once false, the operand is not printed and the directive comes
    // out as %!verb(BADINDEX).
    bool goodArgNum_ = true;
    // Holds for the whole format: after any "[" index the count of used operands no longer tells
    // which were left out, so the EXTRA report is dropped.
    bool reordered_ = false;
};

void Printer::printArg(const Value& v, char32_t verb) {
    // Handled before anything else because an absent operand has its own bad-verb form,
    // %!d(<nil>), with no type name or value.
    if (v.isAbsent()) {
        if (verb == 'T' || verb == 'v') {
            padAscii("<nil>");
        } else {
            badVerb(v, verb);
        }
        return;
    }
    // T and p concern the operand as a whole, so they are settled here. Elements inside lists and
    // records go to printValue directly and report these verbs as bad.
    if (verb == 'T') {
        pad(truncate(typeName(v)));
        return;
    }
    if (verb == 'p') {
        fmtPointer(v);
        return;
    }
    printValue(v, verb);
}

// Records and lists recurse with the same verb and flags, so width and precision apply to each
// leaf and not to the brackets: %3d of a list holding 1 and 2 gives "[  1   2]". A verb that does
// not suit one element is reported in that element's place and the rest still print.
void Printer::printValue(const Value& v, char32_t verb) {
    switch (v.kind()) {
        case Kind::Absent:
            if (verb == 'v') {
                padAscii("<nil>");
            } else {
                badVerb(v, verb);
            }
            return;
        case Kind::Bool:
            fmtBool(v, verb);
            return;
        case Kind::Int:
            fmtInteger(v, static_cast<uint64_t>(v.asInt()), true, verb);
            return;
        case Kind::Byte:
            fmtInteger(v, v.asByte(), false, verb);
            return;
        case Kind::Float:
            fmtFloatVerb(v, v.asFloat(), verb);
            return;
        case Kind::Complex:
            fmtComplex(v, verb);
            return;
        case Kind::Text:
            fmtString(v, verb);
            return;
        case Kind::Record: {
            const RecordType* t = v.recordType();
            // The Go-like form of %#v starts with the type's name, separates with commas and uses
            // braces for lists too. %+v only adds the field names.
            if (f_.sharpV) out_.append(t->name);
            out_.push_back('{');
            for (size_t i = 0; i < t->fields.size(); ++i) {
                if (i > 0) out_.append(f_.sharpV ? ", " : " ");
                if (f_.plusV || f_.sharpV) {
                    out_.append(t->fields[i].name);
                    out_.push_back(':');
                }
                printValue(v.field(i), verb);
            }
            out_.push_back('}');
            return;
        }
        case Kind::List: {
            if (f_.sharpV) out_.append(v.listElemType()->listName);
            out_.push_back(f_.sharpV ? '{' : '[');
            for (uint32_t i = 0; i < v.listLength(); ++i) {
                if (i > 0) out_.append(f_.sharpV ? ", " : " ");
                printValue(v.listItem(i), verb);
            }
            out_.push_back(f_.sharpV ? '}' : ']');
            return;
        }
    }
}

void Printer::badVerb(const Value& v, char32_t verb) {
    out_.append("%!");
    pushRune(verb);
    out_.push_back('(');
    if (v.isAbsent()) {
        out_.append("<nil>");
    } else {
        out_.append(typeName(v));
        out_.push_back('=');
        // Cannot loop back here, since v is accepted for every kind. The directive's flags still
        // apply to the value, so %5t of the integer 7 gives "%!t(int=    7)".
        printArg(v, 'v');
    }
    out_.push_back(')');
}

void Printer::fmtBool(const Value& v, char32_t verb) {
    if (verb == 't' || verb == 'v') {
        padAscii(v.asBool() ? "true" : "false");
    } else {
        badVerb(v, verb);
    }
}

void Printer::fmtInteger(const Value& v, uint64_t u, bool isSigned, char32_t verb) {
    switch (verb) {
        case 'v':
            // Unsigned here means a Byte: %#v shows it in hex, as 0x7 for 7, while an Int stays
            // decimal. The parser has moved "#" into sharpV, so `sharp` is raised for this one
            // call to get the prefix.
            if (f_.sharpV && !isSigned) {
                bool sharp = f_.sharp;
                f_.sharp = true;
                fmtIntegerBase(u, 16, false, 'v', kLowerHex);
                f_.sharp = sharp;
            } else {
                fmtIntegerBase(u, 10, isSigned, verb, kLowerHex);
            }
            return;
        case 'd':
            fmtIntegerBase(u, 10, isSigned, verb, kLowerHex);
            return;
        case 'b':
            fmtIntegerBase(u, 2, isSigned, verb, kLowerHex);
            return;
        case 'o':
        case 'O':
            fmtIntegerBase(u, 8, isSigned, verb, kLowerHex);
            return;
        case 'x':
            fmtIntegerBase(u, 16, isSigned, verb, kLowerHex);
            return;
        case 'X':
            fmtIntegerBase(u, 16, isSigned, verb, kUpperHex);
            return;
        case 'c':
            fmtChar(u);
            return;
        case 'q':
            fmtQuotedChar(u);
            return;
        case 'U':
            fmtUnicode(u);
            return;
        default:
            badVerb(v, verb);
    }
}

// Formats the magnitude in u with the sign taken from its top bit when isSigned. Leading zeros are
// counted, not stored, so a huge precision needs no larger buffer; sign and prefix are collected
// apart because they stand before those zeros.
void Printer::fmtIntegerBase(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits) {
    bool negative = isSigned && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic is defined for every value, including the smallest int64,
    // whose magnitude of 2^63 has no signed counterpart.
    if (negative) u = ~u + 1;

    // Two ways to ask for leading zeros: a precision, or the "0" flag with a width. With a
    // precision the "0" flag is ignored and the fill is spaces.
    int64_t prec = 0;
    if (f_.precPresent) {
        prec = f_.prec;
        // An explicit precision of 0 prints the value 0 as no digits at all, without sign or
        // prefix: only the width is filled, with spaces.
        if (prec == 0 && u == 0) {
            bool zero = f_.zero;
            f_.zero = false;
            writePadding(f_.wid);
            f_.zero = zero;
            return;
        }
    } else if (f_.zero && !f_.minus && f_.widPresent) {
        prec = f_.wid;
        // The sign takes one column of the width. %05d of -42 leaves 4 columns for digits, adds
        // two zeros and gives "-0042". A "#" prefix is not deducted and comes on top.
        if (negative || f_.plus || f_.space) --prec;
    }

    // Base 2 is the longest case, with one digit for each of the 64 bits.
    char digitBuf[64];
    char* end = digitBuf + sizeof digitBuf;
    char* p = end;
    // Bases that are powers of two peel digits off with mask and shift; 0 sends base 10 to the
    // division loop. Both loops test at the bottom so that 0 still yields one digit.
    unsigned shift = base == 16 ? 4 : base == 8 ? 3 : base == 2 ? 1 : 0;
    if (shift != 0) {
        uint64_t mask = static_cast<uint64_t>(base) - 1;
        do {
            *--p = digits[u & mask];
            u >>= shift;
        } while (u != 0);
    } else {
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
    }
    int64_t numDigits = end - p;
    int64_t zeros = prec > numDigits ? prec - numDigits : 0;

    // Prefixes, left to right: sign, "0o" of O, the "#" prefix.
    char prefix[6];
    size_t np = 0;
    if (negative) {
        prefix[np++] = '-';
    } else if (f_.plus) {
        prefix[np++] = '+';
    } else if (f_.space) {
        prefix[np++] = ' ';
    }
    if (verb == 'O') {
        prefix[np++] = '0';
        prefix[np++] = 'o';
    }
    if (f_.sharp) {
        if (base == 2) {
            prefix[np++] = '0';
            prefix[np++] = 'b';
        } else if (base == 8) {
            // The octal prefix is a single 0, added only when the number does not already start
            // with one: 8 gives "010", but 0 stays "0".
            if (zeros == 0 && *p != '0') prefix[np++] = '0';
        } else if (base == 16) {
            prefix[np++] = '0';
            prefix[np++] = digits[16];
        }
    }

    bool zero = f_.zero;
    // Zeros wanted by the flag are already counted in `zeros`, so what is left of the width must
    // be filled with spaces.
    f_.zero = false;
    int64_t n = fill(np + static_cast<size_t>(zeros + numDigits));
    if (!f_.minus) writePadding(n);
    out_.append(prefix, np);
    out_.append(static_cast<size_t>(zeros), '0');
    out_.append(p, static_cast<size_t>(numDigits));
    if (f_.minus) writePadding(n);
    f_.zero = zero;
}

void Printer::fmtChar(uint64_t u) {
    char buf[4];
    // A negative Int arrives here as a huge unsigned value, so this one test also turns negative
    // numbers into U+FFFD.
    char32_t r = u > 0x10FFFF ? kReplacement : static_cast<char32_t>(u);
    pad({buf, encode(buf, r)});
}

void Printer::fmtQuotedChar(uint64_t u) {
    char32_t r = u > 0x10FFFF ? kReplacement : static_cast<char32_t>(u);
    if (r >= 0xD800 && r <= 0xDFFF) r = kReplacement;
    char buf[4];
    std::string_view ch(buf, encode(buf, r));
    std::string& q = quoteScratch();
    // A character is quoted as a one-character text, between single quotes instead of double:
    // only the two quote characters are escaped differently.
    if (r == '\'') {
        q = "'\\''";
    } else if (r == '"') {
        q = "'\"'";
    } else {
        appendQuoted(q, ch, f_.plus);
        // The scratch string now holds the text between double quotes, so overwriting its first
        // and last byte is enough to change the quotes.
        q.front() = '\'';
        q.back() = '\'';
    }
    pad(q);
}

void Printer::fmtUnicode(uint64_t u) {
    int64_t prec = 4;
    // Four digits are the minimum; a smaller precision is ignored and a larger one adds zeros. 65
    // has the digits 41 and is shown as U+0041.
    if (f_.precPresent && f_.prec > 4) prec = f_.prec;
    // The digit loop shifts u down to 0, and the "#" form needs the number again afterwards.
    const uint64_t value = u;
    char digitBuf[20];
    char* end = digitBuf + sizeof digitBuf;
    char* p = end;
    do {
        *--p = kUpperHex[u & 15];
        u >>= 4;
    } while (u != 0);
    int64_t numDigits = end - p;
    int64_t zeros = prec > numDigits ? prec - numDigits : 0;

    char tail[8];
    size_t nt = 0;
    if (f_.sharp && value <= 0x10FFFF && isPrintable(static_cast<char32_t>(value))) {
        tail[nt++] = ' ';
        tail[nt++] = '\'';
        nt += encode(tail + nt, static_cast<char32_t>(value));
        tail[nt++] = '\'';
    }
    bool zero = f_.zero;
    f_.zero = false;
    // 2 is for "U+". The tail counts as 4 columns (space, quote, character, quote) however many
    // bytes the character takes, which is why nt is not added itself.
    int64_t n = fill(2 + static_cast<size_t>(zeros + numDigits) + (nt > 0 ? 4 : 0));
    if (!f_.minus) writePadding(n);
    out_.append("U+");
    out_.append(static_cast<size_t>(zeros), '0');
    out_.append(p, static_cast<size_t>(numDigits));
    out_.append(tail, nt);
    if (f_.minus) writePadding(n);
    f_.zero = zero;
}

void Printer::fmtFloatVerb(const Value& v, double d, char32_t verb) {
    switch (verb) {
        case 'v':
            // A precision of -1 asks for the shortest exact text. f and e default to 6 decimals
            // instead. A precision in the directive replaces either default inside fmtFloat.
            fmtFloat(d, 'g', -1);
            return;
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
            fmtFloat(d, static_cast<char>(verb), -1);
            return;
        case 'f':
        case 'e':
        case 'E':
            fmtFloat(d, static_cast<char>(verb), 6);
            return;
        case 'F':
            fmtFloat(d, 'f', 6);
            return;
        default:
            badVerb(v, verb);
    }
}

// Builds the number with its sign in front and no padding, then adjusts the sign, applies "#", and
// pads last. The order matters: the width must be measured on the finished text.
void Printer::fmtFloat(double d, char verb, int64_t prec) {
    if (f_.precPresent) prec = f_.prec;
    // num[0] is the sign slot; the number follows.
    NumBuf num(static_cast<size_t>(prec > 0 ? prec : 0) + 420, out_.get_allocator().resource());
    num.push(std::signbit(d) ? '-' : '+');
    double a = std::fabs(d);
    if (std::isnan(d)) {
        // The sign bit of a NaN is ignored, so it cannot print as "-NaN".
        num[0] = '+';
        num.append("NaN");
    } else if (std::isinf(d)) {
        num.append("Inf");
    } else {
        char* first = num.data() + 1;
        // Stops short of the full capacity, which leaves room for a point added later by "#".
        char* last = num.data() + num.size() + prec + 400;
        int p = static_cast<int>(prec);
        switch (verb) {
            case 'b':
                pushBinaryExponent(num, a);
                break;
            case 'x':
            case 'X':
                pushHexFloat(num, a, p, verb == 'X');
                break;
            case 'g':
            case 'G':
                if (p < 0) {
                    pushShortest(num, a, verb == 'G' ? 'E' : 'e');
                } else {
                    // For g the precision counts significant digits, with 0 taken as 1. This form
                    // drops trailing zeros; the "#" step below puts them back.
                    auto r = std::to_chars(first, last, a, std::chars_format::general, p == 0 ? 1 : p);
                    num.setSize(static_cast<size_t>(r.ptr - num.data()));
                    if (verb == 'G') {
                        // to_chars writes a lower-case exponent letter. Index 0 is the sign, so
                        // the search starts after it.
                        for (size_t i = 1; i < num.size(); ++i) {
                            if (num[i] == 'e') num[i] = 'E';
                        }
                    }
                }
                break;
            case 'e':
            case 'E': {
                auto r = std::to_chars(first, last, a, std::chars_format::scientific, p);
                num.setSize(static_cast<size_t>(r.ptr - num.data()));
                if (verb == 'E') {
                    for (size_t i = 1; i < num.size(); ++i) {
                        if (num[i] == 'e') num[i] = 'E';
                    }
                }
                break;
            }
            default: {  // 'f'
                auto r = std::to_chars(first, last, a, std::chars_format::fixed, p);
                num.setSize(static_cast<size_t>(r.ptr - num.data()));
                break;
            }
        }
    }

    // Besides changing the character, this makes the slot differ from '+', and that is what later
    // causes the sign to be printed.
    if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
    // Infinities and NaN are not numbers to fill with zeros; NaN shows a sign only on request.
    if (num[1] == 'I' || num[1] == 'N') {
        bool zero = f_.zero;
        f_.zero = false;
        size_t from = num[1] == 'N' && !f_.space && !f_.plus ? 1 : 0;
        pad(num.view(from));
        f_.zero = zero;
        return;
    }

    // "#": always a decimal point; g keeps its trailing zeros (as many as the precision asks).
    if (f_.sharp && verb != 'b') {
        int64_t digits = 0;
        // Counts the digits g must still show: 6 by default. For 1.5 the loop takes off two, and
        // four zeros are added to give "1.50000".
        if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec < 0 ? 6 : prec;
        char tail[8];
        size_t nt = 0;
        bool hasPoint = false, sawNonzero = false;
        for (size_t i = 1; i < num.size(); ++i) {
            char c = num[i];
            if (c == '.') {
                hasPoint = true;
                continue;
            }
            // In the hex forms e is a digit, and p starts the exponent. The exponent is set aside
            // in `tail` so that the point and zeros can go before it.
            if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
                nt = num.size() - i;
                std::memcpy(tail, num.data() + i, nt);
                num.setSize(i);
                break;
            }
            if (c != '0') sawNonzero = true;
            // Leading zeros are not significant, so counting starts at the first digit that is not
            // 0.
            if (sawNonzero) --digits;
        }
        if (!hasPoint) {
            // A lone 0 was not counted by the loop, though it does stand for one digit. %#g of 0
            // therefore adds five zeros, giving "0.00000".
            if (num.size() == 2 && num[1] == '0') --digits;
            num.push('.');
        }
        for (; digits > 0; --digits) num.push('0');
        num.append({tail, nt});
    }

    if (f_.plus || num[0] != '+') {
        // With zero fill the sign goes before the zeros.
        if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int64_t>(num.size())) {
            out_.push_back(num[0]);
            writePadding(f_.wid - static_cast<int64_t>(num.size()));
            out_.append(num.view(1));
            return;
        }
        padAscii(num.view());
        return;
    }
    // The plus was only a placeholder here. Zero fill needs no special case now, since no sign
    // stands in front of the digits.
    padAscii(num.view(1));
}

// Width and precision apply to each part, not to the whole: %6.1f of 1+2i gives "(   1.0  +2.0i)".
void Printer::fmtComplex(const Value& v, char32_t verb) {
    switch (verb) {
        case 'v':
        case 'b':
        case 'g':
        case 'G':
        case 'x':
        case 'X':
        case 'f':
        case 'F':
        case 'e':
        case 'E': {
            std::complex<double> c = v.asComplex();
            bool plus = f_.plus;
            out_.push_back('(');
            fmtFloatVerb(v, c.real(), verb);
            f_.plus = true;  // the imaginary part always shows its sign
            fmtFloatVerb(v, c.imag(), verb);
            out_.append("i)");
            f_.plus = plus;
            return;
        }
        default:
            badVerb(v, verb);
    }
}

void Printer::fmtString(const Value& v, char32_t verb) {
    std::string_view s = v.asText();
    switch (verb) {
        case 'v':
            if (f_.sharpV) {
                fmtQuoted(s);
            } else {
                pad(truncate(s));
            }
            return;
        case 's':
            pad(truncate(s));
            return;
        case 'x':
            fmtHexText(s, kLowerHex);
            return;
        case 'X':
            fmtHexText(s, kUpperHex);
            return;
        case 'q':
            fmtQuoted(s);
            return;
        default:
            badVerb(v, verb);
    }
}

void Printer::fmtQuoted(std::string_view s) {
    // Cut before quoting, so the precision counts characters of the text itself and an escape is
    // never split.
    s = truncate(s);
    // %#v does not come this way, because the parser has moved its "#" into sharpV; it gets the
    // double-quoted form.
    if (f_.sharp && canBackquote(s)) {
        int64_t n = fill(runeCount(s) + 2);
        if (!f_.minus) writePadding(n);
        out_.push_back('`');
        out_.append(s);
        out_.push_back('`');
        if (f_.minus) writePadding(n);
        return;
    }
    std::string& q = quoteScratch();
    appendQuoted(q, s, f_.plus);
    pad(q);
    // The buffer lives as long as its thread, so one very long text would hold its memory from
    // then on. Above 64 KiB it is given back, after pad has copied it out.
    if (q.capacity() > 65536) std::string().swap(q);
}

void Printer::fmtHexText(std::string_view s, std::string_view digits) {
    auto length = static_cast<int64_t>(s.size());
    // Here the precision counts bytes of the text, not characters, since each byte is shown as two
    // digits.
    if (f_.precPresent && f_.prec < length) length = f_.prec;
    int64_t width = 2 * length;
    if (width > 0) {
        // With a space between bytes, "#" puts a prefix on each byte; without it there is one for
        // the whole text. "hi" as % #x takes 4 columns per byte plus one gap, 9 in all: "0x68
        // 0x69".
        if (f_.space) {
            if (f_.sharp) width *= 2;
            width += length - 1;
        } else if (f_.sharp) {
            width += 2;
        }
    } else {
        // An empty text prints no prefix, only the fill.
        if (f_.widPresent) writePadding(f_.wid);
        return;
    }
    if (f_.widPresent && f_.wid > width && !f_.minus) writePadding(f_.wid - width);
    if (f_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
    }
    for (int64_t i = 0; i < length; ++i) {
        if (f_.space && i > 0) {
            out_.push_back(' ');
            if (f_.sharp) {
                out_.push_back('0');
                out_.push_back(digits[16]);
            }
        }
        auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
        out_.push_back(digits[c >> 4]);
        out_.push_back(digits[c & 15]);
    }
    if (f_.widPresent && f_.wid > width && f_.minus) writePadding(f_.wid - width);
}

void Printer::fmtPointer(const Value& v) {
    // Only a list has a data address to show.
    if (v.kind() != Kind::List) {
        badVerb(v, 'p');
        return;
    }
    bool sharp = f_.sharp;
    f_.sharp = !sharp;  // "0x" unless "#" asks to leave it out
    fmtIntegerBase(reinterpret_cast<uintptr_t>(v.listData()), 16, false, 'v', kLowerHex);
    f_.sharp = sharp;
}

Printer::Num Printer::parseNum(std::string_view s, size_t start, size_t end) {
    Num r{0, false, start};
    if (start >= end) return {0, false, end};
    for (; r.next < end && s[r.next] >= '0' && s[r.next] <= '9'; ++r.next) {
        // Tested before the digit is added, so n is at most 1000000 when multiplied and cannot
        // overflow. Refusing moves `next` to the end: for a width that consumes the rest of the
        // format, and the directive ends as %!(NOVERB).
        if (tooLarge(r.n)) return {0, false, end};
        r.n = r.n * 10 + (s[r.next] - '0');
        r.ok = true;
    }
    return r;
}

/// Reads an operand index "[n]" at format[i], if there is one. Returns whether a well-formed
/// index was read; a malformed or out-of-range one marks the directive's operand as bad.
bool Printer::argNumber(size_t& argNum, std::string_view format, size_t& i, size_t numArgs) {
    if (i >= format.size() || format[i] != '[') return false;
    reordered_ = true;
    std::string_view s = format.substr(i);
    // Without a closing bracket only the "[" is skipped, and the character after it is then read
    // as part of the directive.
    size_t width = 1;
    bool ok = false;
    int64_t index = 0;
    if (s.size() >= 3) {
        for (size_t j = 1; j < s.size(); ++j) {
            if (s[j] == ']') {
                Num n = parseNum(s, 1, j);
                width = j + 1;
                // The digits must reach the bracket, so "[2x]" is malformed. Indexes are written
                // from 1: "[1]" gives 0, and "[0]" gives -1, which the range test below rejects.
                if (n.ok && n.next == j) {
                    index = n.n - 1;
                    ok = true;
                }
                break;
            }
        }
    }
    i += width;
    if (ok && index >= 0 && static_cast<size_t>(index) < numArgs) {
        argNum = static_cast<size_t>(index);
        return true;
    }
    goodArgNum_ = false;
    // True for a well-formed index that is out of range: it still counts as an index for the
    // grammar, while goodArgNum_ keeps the operand from being used. argNum is left as it was.
    return ok;
}

/// Takes the operand at argNum as a width or precision. Returns false when there is none or it
/// is unusable; the operand is used up either way.
bool Printer::intFromArg(std::span<const Value> args, size_t& argNum, int64_t& num) {
    num = 0;
    if (argNum >= args.size()) return false;
    const Value& v = args[argNum++];
    bool isInt = false;
    if (v.kind() == Kind::Int) {
        num = v.asInt();
        isInt = true;
    } else if (v.kind() == Kind::Byte) {
        num = v.asByte();
        isInt = true;
    }
    if (tooLarge(num)) {
        num = 0;
        isInt = false;
    }
    return isInt;
}

// Copies literal text up to each "%", then reads flags, index, width, precision, index and verb in
// that order. Mistakes in the format are written into the output as %!... notes, not returned.
// argNum moves past each operand used, stars included.
void Printer::printf(std::string_view format, std::span<const Value> args) {
    const size_t end = format.size();
    size_t argNum = 0;
    // Whether an index was read just before the current position. What may follow it is a "*" or
    // the verb; a written-out width or a precision point makes the index bad.
    bool afterIndex = false;
    reordered_ = false;
    for (size_t i = 0; i < end;) {
        goodArgNum_ = true;
        size_t lasti = i;
        i = format.find('%', i);
        if (i == std::string_view::npos) i = end;
        if (i > lasti) out_.append(format.data() + lasti, i - lasti);
        if (i >= end) break;
        ++i;  // the '%'

        f_ = Flags{};
        for (; i < end; ++i) {
            char c = format[i];
            if (c == '#') {
                f_.sharp = true;
            } else if (c == '0') {
                f_.zero = !f_.minus;  // zero fill only on the left
            } else if (c == '+') {
                f_.plus = true;
            } else if (c == '-') {
                f_.minus = true;
                f_.zero = false;
            } else if (c == ' ') {
                f_.space = true;
            } else {
                break;
            }
        }

        // The common case: a lower-case verb right after the flags, with an operand left.
        if (i < end && format[i] >= 'a' && format[i] <= 'z' && argNum < args.size()) {
            char32_t verb = static_cast<unsigned char>(format[i++]);
            afterIndex = false;
            if (verb == 'w') {
                badVerb(args[argNum++], 'w');
                continue;
            }
            if (verb == 'v') {
                // Moves the flags away from the number formatters: %+v of a record shows field
                // names, but its integers do not gain a plus sign. The general path below does the
                // same and must stay in step.
                f_.sharpV = f_.sharp;
                f_.sharp = false;
                f_.plusV = f_.plus;
                f_.plus = false;
            }
            printArg(args[argNum++], verb);
            continue;
        }

        afterIndex = argNumber(argNum, format, i, args.size());

        if (i < end && format[i] == '*') {
            ++i;
            f_.widPresent = intFromArg(args, argNum, f_.wid);
            if (!f_.widPresent) out_.append("%!(BADWIDTH)");
            // A negative width operand means left alignment in the absolute width. intFromArg has
            // limited the size, so the negation cannot overflow.
            if (f_.wid < 0) {
                f_.wid = -f_.wid;
                f_.minus = true;
                f_.zero = false;
            }
            afterIndex = false;
        } else {
            Num n = parseNum(format, i, end);
            f_.wid = n.n;
            f_.widPresent = n.ok;
            i = n.next;
            if (afterIndex && f_.widPresent) goodArgNum_ = false;  // "%[3]2d"
        }

        if (i + 1 < end && format[i] == '.') {
            ++i;
            if (afterIndex) goodArgNum_ = false;  // "%[3].2d"
            afterIndex = argNumber(argNum, format, i, args.size());
            if (i < end && format[i] == '*') {
                ++i;
                f_.precPresent = intFromArg(args, argNum, f_.prec);
                if (f_.precPresent && f_.prec < 0) {
                    // A negative precision operand means no precision at all.
                    f_.prec = 0;
                    f_.precPresent = false;
                } else if (!f_.precPresent) {
                    out_.append("%!(BADPREC)");
                }
                afterIndex = false;
            } else {
                Num n = parseNum(format, i, end);
                // A point with no number after it means precision 0, not the default.
                f_.prec = n.ok ? n.n : 0;
                f_.precPresent = true;
                i = n.next;
            }
        }

        // Allows an index right before the verb, after width and precision, as in "%5[2]d".
        if (!afterIndex) afterIndex = argNumber(argNum, format, i, args.size());

        if (i >= end) {
            out_.append("%!(NOVERB)");
            break;
        }

        // A verb may be any character, not only ASCII, so it is decoded whole and appears intact
        // in an error note.
        const Decoded verb = decode(format, i);
        i += verb.size;

        // Tested first because a percent sign uses no operand and so cannot lack one. Flags and
        // width have no effect on it.
        if (verb.c == '%') {
            out_.push_back('%');
        } else if (!goodArgNum_) {
            out_.append("%!");
            pushRune(verb.c);
            out_.append("(BADINDEX)");
        } else if (argNum >= args.size()) {
            out_.append("%!");
            pushRune(verb.c);
            out_.append("(MISSING)");
        } else if (verb.c == 'w') {
            badVerb(args[argNum++], 'w');
        } else {
            if (verb.c == 'v') {
                f_.sharpV = f_.sharp;
                f_.sharp = false;
                f_.plusV = f_.plus;
                f_.plus = false;
            }
            printArg(args[argNum++], verb.c);
        }
    }

    if (!reordered_ && argNum < args.size()) {
        // Clears the last directive's width and flags, which would otherwise shape the leftovers.
        // "%d" with 1 and "a" gives "1%!(EXTRA string=a)".
        f_ = Flags{};
        out_.append("%!(EXTRA ");
        for (size_t k = argNum; k < args.size(); ++k) {
            if (k > argNum) out_.append(", ");
            if (args[k].isAbsent()) {
                out_.append("<nil>");
            } else {
                out_.append(typeName(args[k]));
                out_.push_back('=');
                printArg(args[k], 'v');
            }
        }
        out_.push_back(')');
    }
}

// Gives the same text as %v without flags: an infinity shows its sign either way, a NaN shows
// none.
void appendFloatText(std::pmr::string& out, double d) {
    if (std::isnan(d)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(d)) {
        out.append(d > 0 ? "+Inf" : "-Inf");
        return;
    }
    // 64 fits the stack buffer, so the null resource is never asked for memory. The longest
    // shortest-form double, with sign and exponent, is well below that.
    NumBuf num(64, std::pmr::null_memory_resource());
    // Unlike a comparison with 0, signbit also sees negative zero.
    if (std::signbit(d)) num.push('-');
    pushShortest(num, std::fabs(d), 'e');
    out.append(num.view());
}

}  // namespace

// The view points at a literal or at a name held by the value's type description, so for records
// and lists it is good only while that type lives. The name of a list type is kept with its
// element type.
std::string_view typeName(const Value& v) {
    switch (v.kind()) {
        case Kind::Absent:
            return "<nil>";
        case Kind::Text:
            return "string";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
            return "int";
        case Kind::Byte:
            return "uint8";
        case Kind::Float:
            return "float64";
        case Kind::Complex:
            return "complex128";
        case Kind::Record:
            return v.recordType()->name;
        case Kind::List:
            return v.listElemType()->listName;
    }
    return "<nil>";
}

// The plain %v text written directly, without a Printer. Lists and records call back into it for
// each element. Any change to the default form has to be made here and in Printer both, or print
// and printf will disagree.
void appendText(std::pmr::string& out, const Value& v) {
    switch (v.kind()) {
        case Kind::Absent:
            out.append("<nil>");
            return;
        case Kind::Text:
            out.append(v.asText());
            return;
        case Kind::Bool:
            out.append(v.asBool() ? "true" : "false");
            return;
        case Kind::Int:
        case Kind::Byte: {
            char buf[24];
            auto r = v.kind() == Kind::Int ? std::to_chars(buf, buf + sizeof buf, v.asInt())
                                           : std::to_chars(buf, buf + sizeof buf, unsigned{v.asByte()});
            out.append(buf, static_cast<size_t>(r.ptr - buf));
            return;
        }
        case Kind::Float:
            appendFloatText(out, v.asFloat());
            return;
        case Kind::Complex: {
            std::complex<double> c = v.asComplex();
            out.push_back('(');
            appendFloatText(out, c.real());
            double im = c.imag();  // always with its sign
            if (std::isnan(im)) {
                out.append("+NaN");
            } else {
                // appendFloatText writes the minus and the sign of an infinity itself, so a plus
                // is added only for the remaining values.
                if (!std::signbit(im) && !std::isinf(im)) out.push_back('+');
                appendFloatText(out, im);
            }
            out.append("i)");
            return;
        }
        case Kind::Record: {
            const RecordType* t = v.recordType();
            out.push_back('{');
            for (size_t i = 0; i < t->fields.size(); ++i) {
                if (i > 0) out.push_back(' ');
                appendText(out, v.field(i));
            }
            out.push_back('}');
            return;
        }
        case Kind::List: {
            out.push_back('[');
            for (uint32_t i = 0; i < v.listLength(); ++i) {
                if (i > 0) out.push_back(' ');
                appendText(out, v.listItem(i));
            }
            out.push_back(']');
            return;
        }
    }
}

// A space goes between two neighbours only when neither is a text: 1, 2, "a", 3 gives "1 2a3".
void appendPrint(std::pmr::string& out, std::span<const Value> args) {
    bool prevText = false;
    for (size_t i = 0; i < args.size(); ++i) {
        bool isText = args[i].kind() == Kind::Text;
        if (i > 0 && !isText && !prevText) out.push_back(' ');
        appendText(out, args[i]);
        prevText = isText;
    }
}

// Unlike appendPrint it separates all operands, texts included, and writes the newline even when
// there are none.
void appendPrintln(std::pmr::string& out, std::span<const Value> args) {
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) out.push_back(' ');
        appendText(out, args[i]);
    }
    out.push_back('\n');
}

// `format` and the texts in `args` must not point into `out`: appending may move its storage while
// they are still being read.
void appendPrintf(std::pmr::string& out, std::string_view format, std::span<const Value> args) {
    Printer(out).printf(format, args);
}

}  // namespace tmpl
