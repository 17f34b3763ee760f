// The built-in functions of the layout language and the truth rules.
//
// Every function is a pure function of its arguments. Texts they compute are built with the text
// kernel (template/text.h): printed forms in a stack buffer copied once into the render's arena,
// escaped forms in the arena from the first replacement on; a result that equals an argument is
// returned as a view of it.

#include <array>
#include <cstring>
#include <memory_resource>
#include <string>

#include "template/format.h"
#include "template/function.h"
#include "template/quote.h"
#include "template/text.h"
#include "template/utf8.h"

namespace tmpl {
namespace {

// ---- Texts in the arena ----------------------------------------------------------------------

using text::ScratchText;

// Ends the building of `b` and wraps the outcome as a text value. The callers give `b` the
// render's arena, because the result must outlive the local `b`.
Value finish(const ScratchText& b) {
    return Value::text(b.finish());
}

// A size estimate for the scratch buffer, not a limit: a text counts its own bytes, every other
// kind a flat 16. The operands "ab" and 7 give 2 + 16 = 18.
size_t expectedSize(std::span<const Value> args) {
    size_t n = 0;
    for (const Value& v : args) n += v.kind() == Kind::Text ? v.asText().size() : 16;
    return n;
}

// ---- Failures -------------------------------------------------------------------------------

Status fail(std::string_view what, std::string_view detail = {}) {
    // The message is copied into a string of its own before it moves into the Status, so callers
    // may pass temporaries such as the result of std::to_string.
    std::string m(what);
    m.append(detail);
    return Status::error(std::move(m));
}

// Ends the message with the type name of the offending value, so `what` has to end in the space or
// words that lead up to it.
Status failType(std::string_view what, const Value& v) {
    return fail(what, typeName(v));
}

// Also serves for a count: four indexes given to slice end in "too many slice indexes: 4".
Status failIndex(std::string_view what, int64_t i) {
    return fail(what, std::to_string(i));
}

// ---- Truth, and, or, not --------------------------------------------------------------------

Status callAnd(CallContext&, std::span<const Value> args, Value& result) {
    // Needs at least one argument, since size() - 1 would wrap on an empty span; the table
    // registers `and` with a fixed count of 1. The result is the deciding argument itself, not a
    // boolean: 1, 0, 5 gives 0.
    for (const Value& v : args.first(args.size() - 1)) {
        if (!isTrue(v)) {
            result = v;
            return {};
        }
    }
    // The last argument is returned untested, as it decides the result whether true or false. This
    // also holds for a list cut short after its first false argument, which is then the last.
    result = args.back();
    return {};
}

// The mirror of callAnd, with the same need for one argument: the first true argument wins, else
// the last one whatever it is. The operands 0, "" and "x" give "x".
Status callOr(CallContext&, std::span<const Value> args, Value& result) {
    for (const Value& v : args.first(args.size() - 1)) {
        if (isTrue(v)) {
            result = v;
            return {};
        }
    }
    result = args.back();
    return {};
}

// Unlike `and` and `or`, which hand back an operand, this turns any kind of value into a real
// boolean by the truth rules of isTrue().
Status callNot(CallContext&, std::span<const Value> args, Value& result) {
    result = Value::boolean(!isTrue(args[0]));
    return {};
}

// ---- len, index, slice, call ----------------------------------------------------------------

Status callLen(CallContext&, std::span<const Value> args, Value& result) {
    const Value& v = args[0];
    switch (v.kind()) {
        case Kind::Text:
            // Counts bytes, not characters: a two-byte UTF-8 character adds 2. callIndex and
            // callSlice measure texts the same way, so the three agree on positions.
            result = Value::integer(static_cast<int64_t>(v.asText().size()));
            return {};
        case Kind::List:
            result = Value::integer(v.listLength());
            return {};
        case Kind::Absent:
            return fail("len of nil pointer");
        case Kind::Bool:
        case Kind::Int:
        case Kind::Byte:
        case Kind::Float:
        case Kind::Complex:
        case Kind::Record:
            break;
    }
    return failType("len of type ", v);
}

/// An index operand: an integer or a byte.
bool indexValue(const Value& v, int64_t& i) {
    // Leaves `i` untouched on failure, so callers must test the result before using it. A float is
    // refused even when it is whole, such as 2.0.
    if (v.kind() == Kind::Int) {
        i = v.asInt();
        return true;
    }
    if (v.kind() == Kind::Byte) {
        i = v.asByte();
        return true;
    }
    return false;
}

Status callIndex(CallContext&, std::span<const Value> args, Value& result) {
    // A working copy that each index replaces with the item it selects, so x, 1, 2 means item 2 of
    // item 1 of x. Without any index the loop is skipped and the first argument comes back as it
    // is.
    Value c = args[0];
    if (c.isAbsent()) return fail("index of untyped nil");
    for (const Value& index : args.subspan(1)) {
        // Checked anew at each step, because the item just selected may not be indexable: "abc", 1
        // gives the byte 98, and a further index on that byte fails here.
        if (c.kind() != Kind::Text && c.kind() != Kind::List) return failType("can't index item of type ", c);
        int64_t i = 0;
        if (!indexValue(index, i)) {
            if (index.isAbsent()) return fail("cannot index slice/array with nil");
            return failType("cannot index slice/array with type ", index);
        }
        int64_t length = c.kind() == Kind::Text ? static_cast<int64_t>(c.asText().size()) : c.listLength();
        // Has to come before the casts below, which would turn a negative index into a huge
        // unsigned one. The length itself is out of range: "abc" takes 0 to 2.
        if (i < 0 || i >= length) return failIndex("index out of range: ", i);
        c = c.kind() == Kind::Text ? Value::byte(static_cast<uint8_t>(c.asText()[static_cast<size_t>(i)]))
                                   : c.listItem(static_cast<uint32_t>(i));
    }
    result = c;
    return {};
}

Status callSlice(CallContext&, std::span<const Value> args, Value& result) {
    const Value& x = args[0];
    if (x.isAbsent()) return fail("slice of untyped nil");
    const size_t n = args.size() - 1;
    // Guards `pos`, which has room for three; a fourth index would be stored past its end.
    if (n > 3) return failIndex("too many slice indexes: ", static_cast<int64_t>(n));
    const bool isText = x.kind() == Kind::Text;
    if (!isText && x.kind() != Kind::List) return failType("can't slice item of type ", x);
    if (isText && n == 3) return fail("cannot 3-index slice a string");
    const int64_t length = isText ? static_cast<int64_t>(x.asText().size()) : x.listLength();
    // Indexes are checked against the capacity, not the length, so a list can be sliced out beyond
    // its present length. A text has nothing past its end, so there the two are the same.
    const int64_t capacity = isText ? length : x.listCapacity();

    // Start, end and capacity limit, preset to the whole value; the given indexes overwrite them
    // from the left. With length 5 and capacity 8, the single index 1 leaves {1, 5, 8}: a list of
    // length 4 and capacity 7.
    int64_t pos[3] = {0, length, capacity};
    for (size_t k = 0; k < n; ++k) {
        int64_t i = 0;
        const Value& index = args[k + 1];
        if (!indexValue(index, i)) {
            if (index.isAbsent()) return fail("cannot index slice/array with nil");
            return failType("cannot index slice/array with type ", index);
        }
        // The bound itself is allowed, unlike in callIndex, because a slice position lies between
        // items: "abc" sliced from 3 is the empty text.
        if (i < 0 || i > capacity) return failIndex("index out of range: ", i);
        pos[k] = i;
    }
    // Keeps the unsigned lengths computed below from wrapping. It also catches a lone start that
    // passed the capacity check but lies beyond the length: start 5 in a list of length 3 and
    // capacity 8 fails as 5 > 3.
    if (pos[0] > pos[1])
        return fail("invalid slice index: ", std::to_string(pos[0]) + " > " + std::to_string(pos[1]));
    // Needed only with three indexes; otherwise pos[2] is the capacity, which the loop has already
    // held a given end to.
    if (n == 3 && pos[1] > pos[2]) {
        return fail("invalid slice index: ", std::to_string(pos[1]) + " > " + std::to_string(pos[2]));
    }

    if (isText) {
        // A view into the argument's bytes, with nothing copied. The cut is made at byte positions
        // and may fall inside a multi-byte character.
        result =
            Value::text(x.asText().substr(static_cast<size_t>(pos[0]), static_cast<size_t>(pos[1] - pos[0])));
        return {};
    }
    const RecordType* elem = x.listElemType();
    // The new list shares the storage of the old one. The element type is known only at run time,
    // so the start is found in bytes: position 2 with 24-byte elements lies 48 bytes in.
    const char* first = static_cast<const char*>(x.listData()) + static_cast<size_t>(pos[0]) * elem->size;
    // A third index shortens the capacity of the result, so that slicing it again cannot reach the
    // items behind: 1, 3, 4 gives length 2 and capacity 3.
    const int64_t end = n == 3 ? pos[2] : capacity;
    result =
        Value::list(elem, first, static_cast<uint32_t>(pos[1] - pos[0]), static_cast<uint32_t>(end - pos[0]));
    return {};
}

// Every path is an error, as none of the value kinds is a function; the result parameter is
// therefore left unnamed and unwritten.
Status callCall(CallContext&, std::span<const Value> args, Value&) {
    if (args[0].isAbsent()) return fail("call of nil");
    return failType("non-function of type ", args[0]);
}

// ---- print, println, printf -----------------------------------------------------------------

Status callPrint(CallContext& ctx, std::span<const Value> args, Value& result) {
    ScratchText b(ctx.arena, expectedSize(args));
    appendPrint(b.text(), args);
    result = finish(b);
    return {};
}

Status callPrintln(CallContext& ctx, std::span<const Value> args, Value& result) {
    // One byte more per argument than for print, which is what the separators between n operands
    // and a line end come to.
    ScratchText b(ctx.arena, expectedSize(args) + args.size());
    appendPrintln(b.text(), args);
    result = finish(b);
    return {};
}

Status callPrintf(CallContext& ctx, std::span<const Value> args, Value& result) {
    // Must precede the asText() calls below, which need a text. The fixed count of 1 in the table
    // is what makes args[0] exist.
    if (args[0].kind() != Kind::Text) return failType("printf format of type ", args[0]);
    auto operands = args.subspan(1);
    ScratchText b(ctx.arena, args[0].asText().size() + expectedSize(operands));
    appendPrintf(b.text(), args[0].asText(), operands);
    result = finish(b);
    return {};
}

// ---- html, js, urlquery ---------------------------------------------------------------------

/// An escaping built-in: its operands joined (a lone text as it is; otherwise as print joins them,
/// with every absent operand written as "<no value>"), then escaped by `escape`. A result that is
/// its lone argument unchanged is a view of it; any other lives in the arena.
template <typename Escape>
Value escapeOperands(CallContext& ctx, std::span<const Value> args, Escape escape) {
    // A lone text skips the joining, so its bytes go to `escape` without passing through a scratch
    // buffer.
    if (args.size() == 1 && args[0].kind() == Kind::Text)
        return Value::text(escape(ctx.arena, args[0].asText()));
    ScratchText b(ctx.arena, 0);
    const std::string_view in = text::joinOperands(args, text::Absent::NoValue, b.text());
    const std::string_view out = escape(ctx.arena, in);
    // The same data pointer means that nothing was replaced and `out` still lies in the buffer of
    // `b`, which ends with this call; finish() brings it out first. With any other pointer the
    // text does not start in that buffer and can be returned as a view.
    if (out.data() == b.text().data()) return finish(b);
    return Value::text(out);
}

// Bytes without an entry are kept. Both quote marks are replaced as well, so that the result can
// stand in an attribute value quoted either way.
constexpr text::ByteTable kHtmlTable = [] {
    text::ByteTable t{};
    t['\0'] = "\xEF\xBF\xBD";
    t['"'] = "&#34;";
    t['\''] = "&#39;";
    t['&'] = "&amp;";
    t['<'] = "&lt;";
    t['>'] = "&gt;";
    return t;
}();
// Derived from the table at compile time, so that a replacement added there cannot be missed by
// the scan; the script and query stops follow the same pattern.
constexpr text::StopTable kHtmlStops = text::stopsOf(kHtmlTable);

/// Script-string escapes of the ASCII bytes; bytes from 0x80 up are decided per character.
constexpr text::AsciiTable kJsTable = [] {
    text::AsciiTable t{};
    constexpr std::string_view kControls[32] = {
        "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
        "\\u0008", "\\u0009", "\\u000A", "\\u000B", "\\u000C", "\\u000D", "\\u000E", "\\u000F",
        "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
        "\\u0018", "\\u0019", "\\u001A", "\\u001B", "\\u001C", "\\u001D", "\\u001E", "\\u001F",
    };
    for (int c = 0; c < 32; ++c) t[c] = kControls[c];
    t['\\'] = "\\\\";
    t['\''] = "\\'";
    t['"'] = "\\\"";
    // These four have no special meaning inside a script string, but they do in the HTML around
    // it. A script reads the escape back as the same character, while an HTML parser sees neither
    // a tag nor a character reference.
    t['<'] = "\\u003C";
    t['>'] = "\\u003E";
    t['&'] = "\\u0026";
    t['='] = "\\u003D";
    return t;
}();
// Bytes from 0x80 up have no entry in the table, yet the scan must stop at them so that `above` in
// callJs can decide. The other two tables cover all 256 byte values and do without the flag.
constexpr text::StopTable kJsStops = text::stopsOf(kJsTable, true);

/// The query escaper: unreserved bytes kept, a space as "+", every other byte as "%XX".
constexpr text::PercentForms kPercentForms = text::percentForms("0123456789ABCDEF");
constexpr text::ByteTable kQueryTable = [] {
    text::ByteTable t{};
    for (int c = 0; c < 256; ++c) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.' || c == '~';
        // The entry is a view into kPercentForms, which must therefore have static storage.
        // Multi-byte characters are escaped byte by byte, so one of two bytes turns into two %XX
        // groups.
        if (!keep) t[c] = std::string_view(kPercentForms[c].data(), 3);
    }
    // Has to follow the loop, which has just given the space its "%20" form. A literal plus sign
    // is not among the kept bytes and becomes "%2B", so the two stay distinct.
    t[' '] = "+";
    return t;
}();
constexpr text::StopTable kQueryStops = text::stopsOf(kQueryTable);

Status callHtml(CallContext& ctx, std::span<const Value> args, Value& result) {
    result = escapeOperands(ctx, args, [](std::pmr::memory_resource* arena, std::string_view in) {
        return text::escapeBytes(arena, in, kHtmlTable, kHtmlStops);
    });
    return {};
}

/// Writes the "\uXXXX" form of r, at least four digits, into out (room for 10 bytes); returns
/// its length.
size_t jsUnicodeEscape(char32_t r, char* out) {
    // Eight hexadecimal digits hold any 32-bit value. They come out lowest first and are written
    // back in reverse; the do-while gives even 0 one digit.
    char digits[8];
    size_t n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[r & 15];
        r >>= 4;
    } while (r != 0);
    const size_t width = n < 4 ? 4 : n;
    *out++ = '\\';
    *out++ = 'u';
    for (size_t k = n; k < width; ++k) *out++ = '0';
    while (n > 0) *out++ = digits[--n];
    return 2 + width;
}

Status callJs(CallContext& ctx, std::span<const Value> args, Value& result) {
    // A character from U+0080 up stays when printable, and so does a byte that is not valid UTF-8.
    const auto above = [](std::string_view s, size_t i, text::Rewriter& r) -> size_t {
        const Decoded d = decodeUtf8(s.substr(i));
        if (d.valid && !isPrintable(d.c)) {
            char buf[12];
            r.replace(i, d.size, std::string_view(buf, jsUnicodeEscape(d.c, buf)));
        }
        // The length of the whole character, kept or replaced, so that the scan goes on behind it
        // rather than at one of its continuation bytes.
        return d.size;
    };
    result = escapeOperands(ctx, args, [&](std::pmr::memory_resource* arena, std::string_view in) {
        return text::escapeAscii(arena, in, kJsTable, kJsStops, above);
    });
    return {};
}

Status callUrlquery(CallContext& ctx, std::span<const Value> args, Value& result) {
    result = escapeOperands(ctx, args, [](std::pmr::memory_resource* arena, std::string_view in) {
        return text::escapeBytes(arena, in, kQueryTable, kQueryStops);
    });
    return {};
}

// ---- Comparisons ----------------------------------------------------------------------------

/// Comparison classes. Records, lists and the absent value are not basic.
enum class Cls : uint8_t { Bool, Int, Uint, Float, Complex, Text, NonBasic };

// Int and Byte get classes of their own, so that a mixed pair takes the branches that deal with
// the sign instead of failing as incompatible.
Cls classOf(const Value& v) {
    switch (v.kind()) {
        case Kind::Bool:
            return Cls::Bool;
        case Kind::Int:
            return Cls::Int;
        case Kind::Byte:
            return Cls::Uint;
        case Kind::Float:
            return Cls::Float;
        case Kind::Complex:
            return Cls::Complex;
        case Kind::Text:
            return Cls::Text;
        case Kind::Absent:
        case Kind::Record:
        case Kind::List:
            break;
    }
    return Cls::NonBasic;
}

Status errBadComparison(const Value& a, const Value& b) {
    // Besides the message, the Status carries a problem code and the two kinds as one byte each,
    // in operand order, so the swapped call would report them the other way round.
    return Status::error("incompatible types for comparison",
                         static_cast<uint8_t>(EvalProblem::IncompatibleTypes),
                         {static_cast<char>(a.kind()), static_cast<char>(b.kind())});
}

/// Whether a equals b by the comparison rules; fails where they cannot be compared.
Status equalValues(const Value& a, const Value& b, bool& equal) {
    const Cls ca = classOf(a), cb = classOf(b);
    // Set first, so that each early return with an ok status below reads as "not equal".
    equal = false;
    if (ca != cb) {
        if (ca == Cls::Int && cb == Cls::Uint) {
            // A negative integer equals no byte: -1 and the byte 255 are unequal although their
            // low bits agree.
            equal = a.asInt() >= 0 && a.asInt() == b.asByte();
        } else if (ca == Cls::Uint && cb == Cls::Int) {
            // An absent value may be compared with anything of a basic class and is simply
            // unequal. Other mixed pairs are errors: 1 against "1" fails rather than giving false.
            equal = b.asInt() >= 0 && b.asInt() == a.asByte();
        } else if (!a.isAbsent() && !b.isAbsent()) {
            return errBadComparison(a, b);
        }
        return {};
    }
    switch (ca) {
        case Cls::Bool:
            equal = a.asBool() == b.asBool();
            return {};
        case Cls::Int:
            equal = a.asInt() == b.asInt();
            return {};
        case Cls::Uint:
            equal = a.asByte() == b.asByte();
            return {};
        case Cls::Float:
            equal = a.asFloat() == b.asFloat();
            return {};
        case Cls::Complex:
            equal = a.asComplex() == b.asComplex();
            return {};
        case Cls::Text:
            equal = a.asText() == b.asText();
            return {};
        case Cls::NonBasic:
            break;
    }
    const bool aRecord = a.kind() == Kind::Record, bRecord = b.kind() == Kind::Record;
    if ((aRecord && b.kind() == Kind::List) || (a.kind() == Kind::List && bRecord)) {
        return fail("non-comparable types ", std::string(typeName(a)) + ", " + std::string(typeName(b)));
    }
    // At least one side is absent here, so the field and type access below is not reached without
    // a record. Two absent values are equal; one beside a record or list is not.
    if (a.isAbsent() || b.isAbsent()) {
        equal = a.isAbsent() && b.isAbsent();
        return {};
    }
    // Two lists end here, as lists cannot be compared. `b` is judged before the types are matched,
    // so a record that holds a list fails as `b` even against a record of another type.
    if (!bRecord || b.recordType()->holdsList) return failType("non-comparable type ", b);
    // Types are compared by address, and different ones are unequal without an error. The loop
    // below relies on this, since it uses the field count of `a` for both.
    if (a.recordType() != b.recordType()) return {};
    for (size_t i = 0; i < a.recordType()->fields.size(); ++i) {
        bool fieldEqual = false;
        // Fields follow the same rules recursively, in order. The first difference ends the
        // comparison, so a later field is not looked at; a record type without fields gives equal.
        if (Status s = equalValues(a.field(i), b.field(i), fieldEqual); !s.ok()) return s;
        if (!fieldEqual) return {};
    }
    equal = true;
    return {};
}

/// Whether a orders before b; fails for values that have no order.
Status lessValues(const Value& a, const Value& b, bool& less) {
    const Cls ca = classOf(a), cb = classOf(b);
    less = false;
    // Stricter than equalValues(): an absent value is an error here, not merely a false result.
    if (ca == Cls::NonBasic || cb == Cls::NonBasic) return fail("invalid type for comparison");
    if (ca != cb) {
        if (ca == Cls::Int && cb == Cls::Uint) {
            // A negative integer lies below every byte; the branch for the swapped pair needs a
            // non-negative integer for the same reason.
            less = a.asInt() < 0 || a.asInt() < b.asByte();
        } else if (ca == Cls::Uint && cb == Cls::Int) {
            less = b.asInt() >= 0 && a.asByte() < b.asInt();
        } else {
            return errBadComparison(a, b);
        }
        return {};
    }
    switch (ca) {
        case Cls::Int:
            less = a.asInt() < b.asInt();
            return {};
        case Cls::Uint:
            less = a.asByte() < b.asByte();
            return {};
        case Cls::Float:
            less = a.asFloat() < b.asFloat();
            return {};
        case Cls::Text:
            // Plain byte order with no regard to language or case: "Z" comes before "a".
            less = a.asText() < b.asText();
            return {};
        case Cls::Bool:
        case Cls::Complex:
        case Cls::NonBasic:
            break;
    }
    return fail("invalid type for comparison");
}

Status callEq(CallContext&, std::span<const Value> args, Value& result) {
    // The table asks for only one argument, so the missing second one has to be caught here;
    // otherwise the loop would not run and the answer would be false.
    if (args.size() < 2) return fail("missing argument for comparison");
    for (const Value& b : args.subspan(1)) {
        bool equal = false;
        // The first argument is compared with the others from left to right, and the first match
        // ends the call. So 1, 1, "a" is true, while 1, "a", 1 fails at the text.
        if (Status s = equalValues(args[0], b, equal); !s.ok()) return s;
        if (equal) {
            result = Value::boolean(true);
            return {};
        }
    }
    result = Value::boolean(false);
    return {};
}

Status callNe(CallContext&, std::span<const Value> args, Value& result) {
    bool equal = false;
    if (Status s = equalValues(args[0], args[1], equal); !s.ok()) return s;
    result = Value::boolean(!equal);
    return {};
}

Status lessOrEqual(const Value& a, const Value& b, bool& le) {
    // Returns early on an error and also when `le` is already true, the status then being ok. Only
    // values that have an order reach the equality test, so two booleans fail here although they
    // can be compared for equality.
    if (Status s = lessValues(a, b, le); !s.ok() || le) return s;
    return equalValues(a, b, le);
}

Status callLt(CallContext&, std::span<const Value> args, Value& result) {
    bool less = false;
    if (Status s = lessValues(args[0], args[1], less); !s.ok()) return s;
    result = Value::boolean(less);
    return {};
}

Status callLe(CallContext&, std::span<const Value> args, Value& result) {
    bool le = false;
    if (Status s = lessOrEqual(args[0], args[1], le); !s.ok()) return s;
    result = Value::boolean(le);
    return {};
}

Status callGt(CallContext&, std::span<const Value> args, Value& result) {
    bool le = false;
    if (Status s = lessOrEqual(args[0], args[1], le); !s.ok()) return s;
    // Greater is computed as the negation of less-or-equal. The status must be checked first,
    // since `le` holds no answer after a failure.
    result = Value::boolean(!le);
    return {};
}

Status callGe(CallContext&, std::span<const Value> args, Value& result) {
    bool less = false;
    if (Status s = lessValues(args[0], args[1], less); !s.ok()) return s;
    result = Value::boolean(!less);
    return {};
}

// ---- The table ------------------------------------------------------------------------------

constexpr Function variadic(std::string_view name, uint8_t fixed, decltype(Function::call) call,
                            Param first = Param::Any, Lazy lazy = Lazy::No) {
    // The values are matched to the members of Function by position. `fixed` counts the leading
    // arguments and `true` allows more after them; exact() passes false there.
    return Function{name, fixed, true, first, lazy, call};
}
constexpr Function exact(std::string_view name, uint8_t fixed, decltype(Function::call) call) {
    return Function{name, fixed, false, Param::Any, Lazy::No, call};
}
// Works on its own copy and returns it, so it can wrap an entry inside the constexpr table.
constexpr Function escaping(Function f, Escaper e) {
    f.escaper = e;
    return f;
}

/// In the order of kBuiltinNames.
constexpr std::array<Function, kBuiltinNames.size()> kBuiltins = {
    variadic("and", 1, callAnd, Param::Any, Lazy::UntilFalse),
    variadic("call", 1, callCall),
    escaping(variadic("html", 0, callHtml), Escaper::Html),
    variadic("index", 1, callIndex),
    variadic("slice", 1, callSlice),
    variadic("js", 0, callJs),
    exact("len", 1, callLen),
    exact("not", 1, callNot),
    variadic("or", 1, callOr, Param::Any, Lazy::UntilTrue),
    variadic("print", 0, callPrint),
    variadic("printf", 1, callPrintf, Param::Text),
    variadic("println", 0, callPrintln),
    escaping(variadic("urlquery", 0, callUrlquery), Escaper::Url),
    variadic("eq", 1, callEq),
    exact("ge", 2, callGe),
    exact("gt", 2, callGt),
    exact("le", 2, callLe),
    exact("lt", 2, callLt),
    exact("ne", 2, callNe),
};

static_assert(kBuiltins.size() == kBuiltinNames.size());
// Stops the build when an entry is out of place. A forgotten entry is caught too: it shifts the
// names after it, or leaves a default entry at the end of the array.
static_assert([] {
    for (size_t i = 0; i < kBuiltins.size(); ++i) {
        if (kBuiltins[i].name != kBuiltinNames[i]) return false;
    }
    return true;
}());

}  // namespace

bool isTrue(const Value& v) {
    switch (v.kind()) {
        case Kind::Absent:
            return false;
        case Kind::Bool:
            return v.asBool();
        case Kind::Int:
            return v.asInt() != 0;
        case Kind::Byte:
            return v.asByte() != 0;
        case Kind::Float:
            // Both zeros are false, the negative one included, as they compare equal to 0.
            return v.asFloat() != 0;
        case Kind::Complex:
            return v.asComplex() != std::complex<double>{};
        case Kind::Text:
            // Only emptiness counts, not content: the text "0" is true.
            return !v.asText().empty();
        case Kind::List:
            return v.listLength() != 0;
        case Kind::Record:
            // A record is true even when all its fields are zero or empty.
            return true;
    }
    return false;
}

// The pointer refers to the static table, so it stays valid for the whole run and nobody frees it.
// The match is exact and case-sensitive, and an unknown name gives nullptr.
const Function* findBuiltin(std::string_view name) {
    for (const Function& f : kBuiltins) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

}  // namespace tmpl
