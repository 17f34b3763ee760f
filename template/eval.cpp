#include "template/eval.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "template/format.h"
#include "template/function.h"
#include "template/own_stack.h"
#include "template/program.h"
#include "template/quote.h"

// How this file works
//
// One loop runs the ops of a compiled template (template/program.h), one op at a time, on three
// lists of its own: the value stack of operands, the variable slots, and the frames. A frame is a
// with body (it keeps the dot to go back to), a range (its list, the next item, the dot before
// it) or a template call (the caller, where to go on, its base and dot). Template calls, nested
// bodies and nested pipelines never recurse natively, so a small stack suffices at any nesting.
//
// Variables of a template call live in the slots from `base_` on; the compiler numbered them. A
// call moves `base_` past the caller's variables in scope at the call site and restores it on
// return.
//
// Inside the loop a step that fails keeps its failure in `failure_` and the loop returns it.

namespace tmpl {
namespace {

// EndWith, RangeNext and Return use the top frame without checking its kind, so the ops have to
// close frames in the reverse order of opening.
enum class FrameKind : uint8_t { With, Range, Call };

struct Frame {
    FrameKind kind = FrameKind::With;
    uint32_t next = 0;    ///< Range: the index of the next item
    uint32_t length = 0;  ///< Range: the number of items
    uint32_t pc = 0;      ///< Call: the caller's next op
    uint32_t base = 0;    ///< Call: the caller's base
    uint32_t stride = 0;  ///< Range: the distance in bytes between two items
    union {
        const CompiledTemplate* caller = nullptr;  ///< Call
        const RecordType* elem;                    ///< Range: the item type
    };
    const char* item = nullptr;  ///< Range: the next item
    Value dot;                   ///< the dot to go back to when the frame ends
};

/// The growable state of one evaluation, pooled per thread so its capacity is reused.
struct Scratch {
    std::vector<Frame> frames;
    std::vector<Value> vars;
    std::vector<uint8_t> set;  ///< per slot: whether a variable that may stay unset was set
    std::vector<Value> stack;
    std::vector<char> pieceRoom;  ///< the results of the pieces of a large text (see printByPieces)

    /// Empties the lists; lets go of memory that a rare deep render made them grow to.
    void reset() {
        // Counts elements, not bytes. clear() keeps the capacity; swapping with an empty vector is
        // what frees it.
        constexpr size_t kKeep = 4096;
        frames.clear();
        vars.clear();
        set.clear();
        stack.clear();
        if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
        if (vars.capacity() > kKeep) std::vector<Value>().swap(vars);
        if (set.capacity() > kKeep) std::vector<uint8_t>().swap(set);
        if (stack.capacity() > kKeep) std::vector<Value>().swap(stack);
    }
};

/// The scratch records of one thread that no evaluation holds at the moment.
class ScratchPool {
  public:
    std::unique_ptr<Scratch> take() {
        // A record in use is absent from the list, so an evaluation started by a function during
        // another one on this thread gets a record of its own.
        if (free_.empty()) return std::make_unique<Scratch>();
        std::unique_ptr<Scratch> s = std::move(free_.back());
        free_.pop_back();
        return s;
    }
    void give(std::unique_ptr<Scratch> s) {
        s->reset();
        free_.push_back(std::move(s));
    }

  private:
    std::vector<std::unique_ptr<Scratch>> free_;
};

thread_local ScratchPool tPool;

/// Holds a scratch record for the life of one evaluation.
class ScratchLease {
  public:
    ScratchLease() : s_(tPool.take()) {}
    ~ScratchLease() { tPool.give(std::move(s_)); }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    Scratch& operator*() const { return *s_; }

  private:
    std::unique_ptr<Scratch> s_;
};

constexpr std::string_view kNoValue = "<no value>";
/// The printed forms of false and true, by the boolean.
constexpr std::array<std::string_view, 2> kBoolText = {"false", "true"};

/// A printed text longer than kStreamAbove (eval.h) is mapped in pieces of about kPiece bytes
/// when its step allows it (Function::byPieces); kPieceRoom holds what one piece's mapping
/// allocates, which the steps bound at a few times the piece.
constexpr size_t kPiece = 1024;
constexpr size_t kPieceRoom = size_t{32} << 10;
/// A width or precision larger than any printf accepts: where reading one for the guess stops.
constexpr size_t kMaxWidthGuess = 100'000'000;

/// Where a cut before s[i] keeps every UTF-8 character whole: s[i] starts a character, or is a
/// continuation byte that no lead byte within reach before it claims.
bool cutsCleanly(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    if ((byte(i) & 0xC0) != 0x80) return true;
    for (size_t k = 1; k <= 3 && k <= i; ++k) {
        if ((byte(i - k) & 0xC0) == 0xC0) return false;
        if (byte(i - k) < 0x80) break;
    }
    return true;
}

/// The end of the piece of s that starts at `from`.
size_t pieceEnd(std::string_view s, size_t from) {
    size_t end = std::min(s.size(), from + kPiece);
    while (end < s.size() && !cutsCleanly(s, end)) ++end;
    return end;
}

/// The widths and precisions that the directives of a printf format write out: the bulk of
/// what the format adds to its operands.
size_t widthsIn(std::string_view format) {
    size_t total = 0;
    auto number = [&](size_t& i) {
        size_t n = 0;
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9' && n <= kMaxWidthGuess; ++i)
            n = n * 10 + static_cast<size_t>(format[i] - '0');
        total += n;
    };
    for (size_t i = format.find('%'); i < format.size(); i = format.find('%', i)) {
        ++i;
        while (i < format.size() && std::string_view("+-# 0").find(format[i]) != std::string_view::npos) ++i;
        number(i);
        if (i < format.size() && format[i] == '.') number(++i);
    }
    return total;
}

/// The built-ins whose text the machine formats itself.
enum class Formatter : uint8_t { None, Print, Printf, Println };

Formatter formatterOf(const Function& f) {
    static const Function* const kPrint = findBuiltin("print");
    static const Function* const kPrintf = findBuiltin("printf");
    static const Function* const kPrintln = findBuiltin("println");
    if (&f == kPrint) return Formatter::Print;
    if (&f == kPrintf) return Formatter::Printf;
    if (&f == kPrintln) return Formatter::Println;
    return Formatter::None;
}

/// Calls f; an exception it throws becomes a failure like any other.
[[gnu::noinline]] Status invoke(const Function& f, CallContext& ctx, std::span<const Value> args,
                                Value& result) {
    try {
        return f.call(ctx, args, result);
    } catch (const std::exception& e) {
        return Status::error(e.what());
    } catch (...) {
        return Status::error("unknown exception");
    }
}

/// The truth of a value as if and with decide it.
bool truth(const Value& v) {
    return v.kind() == Kind::Bool ? v.asBool() : isTrue(v);
}

/// Texts of 1 to kShortText bytes are checked inline against the steps' stops (Head::stops).
constexpr size_t kShortText = 16;

/// Whether no byte of s stops: one table load per byte or-ed together, without a loop, as the
/// first and last four (or eight) bytes, which overlap in a shorter text. REQUIRES: 1 <= s.size()
/// <= kShortText, where this beats the call to a block scan.
[[gnu::always_inline]] inline bool keepsAll(const text::StopTable& stops, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    auto at = [&](size_t i) { return stops[p[i]]; };
    if (n < 4) return (at(0) | at(n / 2) | at(n - 1)) == 0;
    const auto four = [&](size_t i) { return at(i) | at(i + 1) | at(i + 2) | at(i + 3); };
    if (n <= 8) return (four(0) | four(n - 4)) == 0;
    return (four(0) | four(4) | four(n - 8) | four(n - 4)) == 0;
}
static_assert(kShortText <= 16, "keepsAll reads the first and the last eight bytes");

bool isListOrAbsent(const Value& v) {
    return v.isAbsent() || v.kind() == Kind::List;
}

/// Copies a text of an op to `to`, which has room for kPaddedText bytes past the text's end: a
/// short one as one block of kPaddedText bytes, whose bytes past the text are of no account.
[[gnu::always_inline]] inline void copyOpText(char* to, std::string_view text) {
    if (text.size() <= kPaddedText) [[likely]] {
        std::memcpy(to, text.data(), kPaddedText);
    } else {
        std::memcpy(to, text.data(), text.size());
    }
}

/// The longest printed integer: "-9223372036854775808".
constexpr size_t kMaxIntText = 20;

/// "00" to "99": the two digits of every number below 100.
constexpr std::array<char, 200> kTwoDigits = [] {
    std::array<char, 200> t{};
    for (size_t i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}();

/// Writes the decimal form of i at `to`, which has room for kMaxIntText bytes; returns its length.
/// Indexes and counts, the commonest printed integers, take one or two digits from a table.
[[gnu::always_inline]] inline size_t formatInt(char* to, int64_t i) {
    const auto u = static_cast<uint64_t>(i);
    if (u < 10) {
        to[0] = static_cast<char>('0' + u);
        return 1;
    }
    if (u < 100) {
        std::memcpy(to, kTwoDigits.data() + 2 * u, 2);
        return 2;
    }
    return static_cast<size_t>(std::to_chars(to, to + kMaxIntText, i).ptr - to);
}

/// The printed form of an integer or boolean, in `buf`; false for any other kind.
[[gnu::always_inline]] inline bool scalarText(const Value& v, char (&buf)[24], std::string_view& text) {
    static_assert(sizeof buf >= kMaxIntText);
    if (v.kind() == Kind::Int) {
        text = std::string_view(buf, formatInt(buf, v.asInt()));
        return true;
    }
    if (v.kind() == Kind::Bool) {
        text = v.asBool() ? "true" : "false";
        return true;
    }
    return false;
}

class Machine {
  public:
    Machine(const Program& program, Output& out, std::pmr::memory_resource* arena, Scratch& scratch)
        : set_(program.set()), out_(out), ctx_{arena}, s_(scratch), formatted_(arena) {}

    Status run(const CompiledTemplate& t, const Value& data);

  private:
    [[nodiscard, gnu::always_inline]] bool write(std::string_view bytes) {
        if (out_.fill(bytes)) [[likely]]
            return true;
        return writeOut(bytes);
    }
    /// write() past the lent room: out of line, so that each write in the loop stays a check and
    /// a copy.
    [[nodiscard, gnu::always_inline]] bool writeOut(std::string_view bytes) {
        Status st = out_.write(bytes);
        if (st.ok()) [[likely]]
            return true;
        failure_ = std::move(st);
        return false;
    }
    /// Writes a text of an op (see kPaddedText), as write() does.
    [[nodiscard, gnu::always_inline]] bool writeOpText(std::string_view text) {
        if (char* room = out_.roomFor(text.size() + kPaddedText)) [[likely]] {
            copyOpText(room, text);
            out_.took(text.size());
            return true;
        }
        return write(text);
    }
    /// Writes `prefix`, a text of an op (which may be empty: then nothing), and then `bytes`, as
    /// two write() calls would; copied into the lent room after one check of its size when both fit.
    [[nodiscard, gnu::always_inline]] bool writeAfter(std::string_view prefix, std::string_view bytes) {
        const size_t n = prefix.size() + bytes.size();
        if (char* room = out_.roomFor(n + kPaddedText)) [[likely]] {
            copyOpText(room, prefix);
            copyShort(room + prefix.size(), bytes.data(), bytes.size());
            out_.took(n);
            return true;
        }
        return writeApart(prefix, bytes);
    }
    /// writeAfter when the two do not fit the room together.
    [[nodiscard, gnu::always_inline]] bool writeApart(std::string_view prefix, std::string_view bytes) {
        return (prefix.empty() || write(prefix)) && write(bytes);
    }
    /// writeAfter(prefix, the printed form of i), with i formatted straight into the lent room.
    [[nodiscard, gnu::always_inline]] bool writeIntAfter(std::string_view prefix, int64_t i) {
        if (char* room = out_.roomFor(prefix.size() + kPaddedText + kMaxIntText)) [[likely]] {
            copyOpText(room, prefix);
            out_.took(prefix.size() + formatInt(room + prefix.size(), i));
            return true;
        }
        return writeIntApart(prefix, i);
    }
    [[nodiscard, gnu::always_inline]] bool writeIntApart(std::string_view prefix, int64_t i) {
        char buf[kMaxIntText];
        return (prefix.empty() || write(prefix)) && write(std::string_view(buf, formatInt(buf, i)));
    }
    /// Keeps a failure the output reported; true when there was none.
    [[nodiscard]] bool outcome(Status st) {
        if (st.ok()) [[likely]]
            return true;
        failure_ = std::move(st);
        return false;
    }
    /// The checkpoint due after kCheckpointSteps steps; starts counting them again in `left`.
    [[nodiscard, gnu::cold, gnu::noinline]] bool checkpoint(uint32_t& left) {
        left = kCheckpointSteps;
        Status st = out_.checkpoint();
        if (st.ok()) return true;
        failure_ = std::move(st);
        return false;
    }
    [[nodiscard]] bool print(const Value& v);
    [[nodiscard, gnu::always_inline]] inline bool printStep(const Op& op, const Value& v);
    /// Prints v through the op's steps after the head's prefix. The common values take no step:
    /// a short text that none of the steps would rewrite (it holds no byte of head->stops: most
    /// printed values are short and clean), and an integer or a boolean when the steps keep every
    /// one (head->plainScalars). Those are written as they are, with the prefix; the rest goes
    /// the long way.
    [[nodiscard, gnu::always_inline]] bool printValue(const Op& op, const Value& v) {
        const Head& h = *op.head;
        if (v.kind() == Kind::Text) {
            if (keepsShort(h, v.asText())) return writeAfter(h.prefix, v.asText());
        } else if (h.plainScalars) {
            if (v.kind() == Kind::Int) return writeIntAfter(h.prefix, v.asInt());
            if (v.kind() == Kind::Bool) return writeAfter(h.prefix, kBoolText[v.asBool() ? 1 : 0]);
        }
        return printLongWay(op, v);
    }
    /// printValue of a text.
    [[nodiscard, gnu::always_inline]] bool printValue(const Op& op, std::string_view text) {
        const Head& h = *op.head;
        if (keepsShort(h, text)) return writeAfter(h.prefix, text);
        return printLongWay(op, text);
    }
    /// Whether the steps of the head keep `text` as it is, by the inline test of a short one.
    [[gnu::always_inline]] static bool keepsShort(const Head& h, std::string_view text) {
        return h.stops != nullptr && text.size() - 1 < kShortText && keepsAll(*h.stops, text);
    }
    /// The rest of printValue: the prefix, then the value through the steps. Out of line, so that
    /// the ops that print stay short.
    [[nodiscard, gnu::noinline]] bool printLongWay(const Op& op, const Value& v) {
        const std::string_view prefix = op.head->prefix;
        return (prefix.empty() || write(prefix)) && printStep(op, v);
    }
    [[nodiscard, gnu::noinline]] bool printLongWay(const Op& op, std::string_view text) {
        const std::string_view prefix = op.head->prefix;
        return (prefix.empty() || write(prefix)) && printText(op, text);
    }
    [[nodiscard]] bool printStepFrom(const Op& op, const Value& v, uint8_t from);
    [[nodiscard]] bool fields(const Op& op, Value v, Value& result);
    [[nodiscard, gnu::always_inline]] bool field(const Head& h, const Value& of, Value& v) {
        // guard is the record type that the index belongs to; on a match the field is read without
        // a search. Another record type or kind goes to fields, which looks the name up or fails.
        if (of.kind() == Kind::Record && of.recordType() == h.field.guard) [[likely]] {
            v = of.field(h.field.index);
            return true;
        }
        Op at{};
        at.pos = h.pos;
        at.line = h.line;
        at.fields = &h.field;
        at.n = 1;
        return fields(at, of, v);
    }
    /// printValue of the field head->field of `of`. A text or boolean field of the record type
    /// the compiler met is read in place and escaped without building a value.
    [[nodiscard, gnu::always_inline]] bool printField(const Op& op, const Value& of) {
        const Head& h = *op.head;
        if (of.kind() == Kind::Record && of.recordType() == h.field.guard) [[likely]] {
            const void* record = of.recordData();
            switch (h.field.kind) {
                case FieldKind::Text:
                    return printValue(op, FieldType::at<std::string_view>(record, h.field.offset));
                case FieldKind::Bool: {
                    const std::string_view text =
                        kBoolText[FieldType::at<bool>(record, h.field.offset) ? 1 : 0];
                    return h.plainScalars ? writeAfter(h.prefix, text) : printLongWay(op, text);
                }
                case FieldKind::List:
                case FieldKind::Computed:
                    break;
            }
            return printValue(op, of.field(h.field.index));
        }
        return printFieldLongWay(op, of);
    }
    /// printField of a field not read in place: the prefix, then the field found by name (which
    /// may fail), through the steps.
    [[nodiscard, gnu::noinline]] bool printFieldLongWay(const Op& op, const Value& of) {
        const Head& h = *op.head;
        if (!h.prefix.empty() && !write(h.prefix)) return false;
        Value v;
        return field(h, of, v) && printStep(op, v);
    }
    /// The truth of the field head->field of `of`, read in place where the record type allows.
    [[nodiscard, gnu::always_inline]] bool fieldTruth(const Head& h, const Value& of, bool& yes) {
        if (of.kind() == Kind::Record && of.recordType() == h.field.guard) [[likely]] {
            const void* record = of.recordData();
            switch (h.field.kind) {
                case FieldKind::Text:
                    yes = !FieldType::at<std::string_view>(record, h.field.offset).empty();
                    return true;
                case FieldKind::Bool:
                    yes = FieldType::at<bool>(record, h.field.offset);
                    return true;
                case FieldKind::List:
                case FieldKind::Computed:
                    break;
            }
            yes = truth(of.field(h.field.index));
            return true;
        }
        Value v;
        if (!field(h, of, v)) return false;
        yes = truth(v);
        return true;
    }
    /// Maps `text` with the head's steps before its own from `from` on, then with its own, and
    /// writes the result.
    [[nodiscard, gnu::always_inline]] bool printText(const Op& op, std::string_view text, uint8_t from = 0) {
        const Head& h = *op.head;
        if (from != h.beforeCount) return printTextBefore(op, text, from);
        const Function& f = *h.f;
        if (text.size() > kStreamAbove && f.byPieces) [[unlikely]]
            return printByPieces(op, f, text);
        std::string_view escaped;
        return mapText(op, f, text, escaped) && write(escaped);
    }
    /// printText for a head with steps before its own: out of line, so that a print with one step
    /// stays as short as it was.
    [[nodiscard, gnu::noinline]] bool printTextBefore(const Op& op, std::string_view text, uint8_t from) {
        const Head& h = *op.head;
        for (uint8_t i = from; i < h.beforeCount; ++i) {
            if (!mapTextBefore(h.before[i], text, text)) return false;
        }
        return printText(op, text, h.beforeCount);
    }
    [[nodiscard]] bool mapTextBefore(const StepBefore& s, std::string_view in, std::string_view& out);
    [[nodiscard, gnu::cold, gnu::noinline]] bool failBefore(const StepBefore& s, std::string_view why) {
        failure_ = failAt(s.pos, s.line, "calling ", s.f->name, ": ", why);
        return false;
    }
    [[nodiscard, gnu::cold, gnu::noinline]] bool failBefore(const StepBefore& s, const Status& why) {
        failure_ = withKind(failAt(s.pos, s.line, "calling ", s.f->name, ": ", why.message()), why.code(),
                            why.detail());
        return false;
    }
    [[nodiscard, gnu::noinline]] bool printByPieces(const Op& op, const Function& f, std::string_view text);
    [[nodiscard]] bool callFunction(const Op& op);
    [[nodiscard]] bool formatForPrint(const Op& op, Formatter how, std::span<const Value> args);
    [[nodiscard, gnu::always_inline]] inline bool mapText(const Op& op, const Function& f,
                                                          std::string_view in, std::string_view& out);
    const Value* checked(const CheckedVariable& var);

    Value pop() {
        Value v = s_.stack.back();
        s_.stack.pop_back();
        return v;
    }

    template <typename... Parts>
    bool fail(const Op& at, const Parts&... parts) {
        failure_ = failAt(at.pos, at.line, std::string_view(parts)...);
        return false;
    }
    [[gnu::cold, gnu::noinline]] Status failAt(uint32_t pos, uint32_t line, std::string_view a,
                                               std::string_view b = {}, std::string_view c = {},
                                               std::string_view d = {}, std::string_view e = {}) const;
    [[gnu::cold, gnu::noinline]] bool failCall(const Op& at, const Function& f, std::string_view why) {
        return fail(at, "calling ", f.name, ": ", why);
    }
    /// A failed call, keeping the kind and detail of the function's own failure.
    [[gnu::cold, gnu::noinline]] bool failCall(const Op& at, const Function& f, const Status& why) {
        failure_ = withKind(failAt(at.pos, at.line, "calling ", f.name, ": ", why.message()), why.code(),
                            why.detail());
        return false;
    }
    /// `s` again, of the kind `code` with `detail`.
    static Status withKind(const Status& s, uint8_t code, std::string_view detail) {
        return Status::at(s.templateName(), s.line(), s.column(), s.description(), code, detail);
    }
    template <typename... Parts>
    bool failOfKind(const Op& at, EvalProblem kind, std::string_view detail, const Parts&... parts) {
        failure_ =
            withKind(failAt(at.pos, at.line, std::string_view(parts)...), static_cast<uint8_t>(kind), detail);
        return false;
    }
    /// The call at `at` (a CallDepth op) would nest deeper than kMaxCallDepth.
    [[gnu::cold, gnu::noinline]] bool failCallDepth(const Op& at) {
        const std::string limit = std::to_string(kMaxCallDepth) + " nested template calls";
        return fail(at, "calling \"", std::string_view(at.text, at.len), "\" exceeds the limit of ", limit);
    }

    const Set& set_;
    Output& out_;
    CallContext ctx_;
    Scratch& s_;
    const CompiledTemplate* template_ = nullptr;  ///< the template whose ops run
    uint32_t base_ = 0;                           ///< first variable of the current template call
    uint32_t depth_ = 0;                          ///< nesting of template calls
    Status failure_;                              ///< what stopped the evaluation
    std::pmr::string formatted_;                  ///< the text of the last Invoke marked kInvokePrinted
};

// The dispatch: with the compiler's label addresses, each op's code ends in a jump of its own to
// the next op's code (one indirect jump per op, which the branch predictor tells apart per op);
// elsewhere, or built with TMPL_SWITCH_DISPATCH, one switch in a loop. Both run the same bodies:
// OP(name) starts the code of an op, NEXT() goes on with the next one.
#if defined(__GNUC__) && !defined(TMPL_SWITCH_DISPATCH)
#define TMPL_THREADED_DISPATCH 1
#else
#define TMPL_THREADED_DISPATCH 0
#endif

Status Machine::run(const CompiledTemplate& t, const Value& data) {
    template_ = &t;
    if (!t.hasBody) return Status::error("template: " + quoted(t.name) + " has no body to evaluate");
    std::vector<Value>& stack = s_.stack;
    std::vector<Value>& vars = s_.vars;
    vars.resize(t.slots);
    s_.set.resize(t.slots);
    vars[0] = data;
    Value dot = data;
    Value* frame = vars.data();  // the variables of the current template call: vars from base_ on
    const Op* ops = t.ops.data();
    const Op* next = ops;                  // the next op to run
    const Op* op = nullptr;                // the op running
    uint32_t left = kCheckpointSteps + 1;  // steps before the next checkpoint, plus one

// Counts the step, checks a checkpoint when one is due, and takes the next op.
#define TMPL_TAKE_OP()                                 \
    if (--left == 0 && !checkpoint(left)) [[unlikely]] \
        return std::move(failure_);                    \
    op = next++

    // NOLINTBEGIN(cppcoreguidelines-avoid-goto): the threaded dispatch jumps from op to op
#if TMPL_THREADED_DISPATCH
#define TMPL_OP_LABEL(name) &&op_##name,
    static constexpr void* kCode[] = {TMPL_OPS(TMPL_OP_LABEL)};
#undef TMPL_OP_LABEL
    static_assert(std::size(kCode) == kOpCount);
#define OP(name) op_##name:
#define NEXT()                                       \
    do {                                             \
        TMPL_TAKE_OP();                              \
        goto* kCode[static_cast<uint8_t>(op->code)]; \
    } while (false)
    NEXT();
#else
#define OP(name) case OpCode::name:
#define NEXT() continue
    for (;;) {
        TMPL_TAKE_OP();
        switch (op->code) {
#endif
    OP(Text) {
        if (!writeOpText(std::string_view(op->text, op->len))) return std::move(failure_);
        NEXT();
    }
    OP(Print) {
        if (!print(stack.back())) return std::move(failure_);
        stack.pop_back();
        NEXT();
    }
    OP(PrintStep) {
        if (!printValue(*op, pop())) return std::move(failure_);
        NEXT();
    }
    OP(PrintStepDot) {
        if (!printValue(*op, dot)) return std::move(failure_);
        NEXT();
    }
    OP(PrintStepDotField) {
        if (!printField(*op, dot)) return std::move(failure_);
        NEXT();
    }
    OP(PrintStepSlot) {
        if (!printValue(*op, frame[op->head->slot])) return std::move(failure_);
        NEXT();
    }
    OP(PrintStepSlotField) {
        if (!printField(*op, frame[op->head->slot])) return std::move(failure_);
        NEXT();
    }
    OP(Pop) {
        stack.pop_back();
        NEXT();
    }
    OP(JumpIfFalse) {
        if (!truth(pop())) next = ops + op->a;
        NEXT();
    }
    OP(JumpIfFalseDot) {
        if (op->flag && !writeOpText(op->head->prefix)) return std::move(failure_);
        if (!truth(dot)) next = ops + op->a;
        NEXT();
    }
    OP(JumpIfFalseDotField) {
        if (op->flag && !writeOpText(op->head->prefix)) return std::move(failure_);
        bool yes = false;
        if (!fieldTruth(*op->head, dot, yes)) return std::move(failure_);
        if (!yes) next = ops + op->a;
        NEXT();
    }
    OP(JumpIfFalseSlot) {
        if (op->flag && !writeOpText(op->head->prefix)) return std::move(failure_);
        if (!truth(frame[op->head->slot])) next = ops + op->a;
        NEXT();
    }
    OP(JumpIfFalseSlotField) {
        if (op->flag && !writeOpText(op->head->prefix)) return std::move(failure_);
        bool yes = false;
        if (!fieldTruth(*op->head, frame[op->head->slot], yes)) return std::move(failure_);
        if (!yes) next = ops + op->a;
        NEXT();
    }
    OP(With) {
        Value v = pop();
        if (!isTrue(v)) {
            next = ops + op->a;
            NEXT();
        }
        Frame f;
        f.kind = FrameKind::With;
        f.dot = dot;
        s_.frames.push_back(f);
        dot = v;
        NEXT();
    }
    OP(EndWith) {
        dot = s_.frames.back().dot;
        s_.frames.pop_back();
        NEXT();
    }
    OP(Jump) {
        next = ops + op->a;
        NEXT();
    }
    OP(RangeStart) {
        Value v = pop();
        if (!isListOrAbsent(v)) {
            fail(*op, "range over a value of type ", typeName(v));
            return std::move(failure_);
        }
        uint32_t length = v.isAbsent() ? 0 : v.listLength();
        if (length == 0 && op->len == 0) {
            next = ops + op->a;
            NEXT();
        }
        Frame& f = s_.frames.emplace_back();  // built in place: see Value::setRecord
        f.kind = FrameKind::Range;
        f.length = length;
        f.dot = dot;
        if (length > 0) {
            f.elem = v.listElemType();
            f.stride = static_cast<uint32_t>(f.elem->size);
            f.item = static_cast<const char*>(v.listData());
        }
        if (length == 0) next = ops + op->len;  // the else body, inside the range
        NEXT();
    }
    OP(RangeNext) {
        Frame& r = s_.frames.back();
        if (r.next >= r.length) {
            dot = r.dot;
            s_.frames.pop_back();
            next = ops + op->a;
            NEXT();
        }
        const uint32_t i = r.next++;
        dot.setRecord(r.elem, r.item);
        if (op->n > 0) {
            Value* top = frame + op->len;
            top[-1].setRecord(r.elem, r.item);
            if (op->n == 2) top[-2].setInteger(i);
        }
        r.item += r.stride;
        NEXT();
    }
    OP(RangeIndex) {
        stack.push_back(Value::integer(s_.frames.back().next - 1));
        NEXT();
    }
    OP(Break) {
        while (s_.frames.back().kind == FrameKind::With) s_.frames.pop_back();
        dot = s_.frames.back().dot;
        s_.frames.pop_back();
        next = ops + op->a;
        NEXT();
    }
    OP(Continue) {
        while (s_.frames.back().kind == FrameKind::With) s_.frames.pop_back();
        next = ops + op->a;
        NEXT();
    }
    OP(CallDepth) {
        if (depth_ == kMaxCallDepth) {
            failCallDepth(*op);
            return std::move(failure_);
        }
        NEXT();
    }
    OP(Call) {
        Frame f;
        f.kind = FrameKind::Call;
        f.pc = static_cast<uint32_t>(next - ops);
        f.base = base_;
        f.caller = template_;
        f.dot = dot;
        s_.frames.push_back(f);
        const CompiledTemplate& callee = *op->callee;
        base_ += op->a;
        size_t need = size_t{base_} + callee.slots;
        if (vars.size() < need) {
            vars.resize(need);
            s_.set.resize(need);
        }
        frame = vars.data() + base_;
        dot = pop();
        frame[0] = dot;
        template_ = &callee;
        ops = callee.ops.data();
        next = ops;
        ++depth_;
        NEXT();
    }
    OP(Return) {
        if (s_.frames.empty()) return Status();
        const Frame& f = s_.frames.back();
        base_ = f.base;
        frame = vars.data() + base_;
        template_ = f.caller;
        ops = template_->ops.data();
        next = ops + f.pc;
        dot = f.dot;
        --depth_;
        s_.frames.pop_back();
        NEXT();
    }
    OP(Fail) {
        fail(*op, std::string_view(op->text, op->len));
        return std::move(failure_);
    }
    OP(Dot) {
        stack.push_back(dot);
        NEXT();
    }
    OP(Const) {
        stack.push_back(*op->value);
        NEXT();
    }
    OP(Slot) {
        stack.push_back(frame[op->a]);
        NEXT();
    }
    OP(Checked) {
        const Value* v = checked(*op->variable);
        if (v == nullptr) {
            fail(*op, "undefined variable ", op->variable->name);
            return std::move(failure_);
        }
        stack.push_back(*v);
        NEXT();
    }
    OP(Declare) {
        frame[op->a] = stack.back();
        if (op->flag) s_.set[base_ + op->a] = 1;
        NEXT();
    }
    OP(Store) {
        frame[op->a] = stack.back();
        NEXT();
    }
    OP(StoreChecked) {
        auto* v = const_cast<Value*>(checked(*op->variable));
        if (v == nullptr) {
            fail(*op, "assignment to undeclared variable ", op->variable->name);
            return std::move(failure_);
        }
        *v = stack.back();
        NEXT();
    }
    OP(Clear) {
        std::fill_n(s_.set.begin() + base_ + op->a, op->n, uint8_t{0});
        NEXT();
    }
    OP(DotFields) {
        Value v;
        const FieldStep& s = op->fields[0];
        if (op->n == 1 && dot.kind() == Kind::Record && dot.recordType() == s.guard && !op->flag) {
            v = dot.field(s.index);
        } else if (!fields(*op, dot, v)) {
            return std::move(failure_);
        }
        stack.push_back(v);
        NEXT();
    }
    OP(Fields) {
        Value& v = stack.back();
        const FieldStep& s = op->fields[0];
        if (op->n == 1 && v.kind() == Kind::Record && v.recordType() == s.guard && !op->flag) {
            v = v.field(s.index);
        } else if (!fields(*op, v, v)) {
            return std::move(failure_);
        }
        NEXT();
    }
    OP(Nip) {
        stack[stack.size() - 2] = stack.back();
        stack.pop_back();
        NEXT();
    }
    OP(CheckText)
    OP(CheckPiped) {
        if (stack.back().kind() != Kind::Text) {
            fail(*op, op->code == OpCode::CheckText ? "argument of type " : "piped value of type ",
                 typeName(stack.back()), " given to ", op->f->name, " where a text is needed");
            return std::move(failure_);
        }
        NEXT();
    }
    OP(Invoke) {
        if (!callFunction(*op)) return std::move(failure_);
        NEXT();
    }
    OP(Lazy) {
        const bool isAnd = (op->flag & kLazyAnd) != 0;
        if (isTrue(stack.back()) != isAnd) {  // decided: this operand is the result
            if (op->flag & kLazyPiped) {
                stack[stack.size() - 2] = stack.back();
                stack.pop_back();
            }
            next = ops + op->a;
        } else {
            stack.pop_back();
        }
        NEXT();
    }
#if !TMPL_THREADED_DISPATCH
}
}
#endif
// NOLINTEND(cppcoreguidelines-avoid-goto)
#undef OP
#undef NEXT
#undef TMPL_TAKE_OP
}

bool Machine::print(const Value& v) {
    switch (v.kind()) {
        case Kind::Text:
            return write(v.asText());
        case Kind::Absent:
            return write(kNoValue);
        case Kind::Bool:
        case Kind::Int:
        case Kind::Byte:
        case Kind::Float:
        case Kind::Complex:
        case Kind::Record:
        case Kind::List:
            break;
    }
    char buf[24];
    std::string_view text;
    if (scalarText(v, buf, text)) return write(text);
    std::pmr::string printed(ctx_.arena);
    appendText(printed, v);
    return write(printed);
}

bool Machine::mapText(const Op& op, const Function& f, std::string_view in, std::string_view& out) {
    try {  // costs nothing until something throws; then it fails as a throw from `call` does
        out = f.onText(ctx_.arena, in);
    } catch (const std::exception& e) {
        return failCall(op, f, e.what());
    } catch (...) {
        return failCall(op, f, "unknown exception");
    }
    return true;
}

bool Machine::mapTextBefore(const StepBefore& s, std::string_view in, std::string_view& out) {
    try {
        out = s.f->onText(ctx_.arena, in);
    } catch (const std::exception& e) {
        return failBefore(s, e.what());
    } catch (...) {
        return failBefore(s, "unknown exception");
    }
    return true;
}

bool Machine::printStep(const Op& op, const Value& v) {
    std::string_view text;
    char buf[24];
    if (v.kind() == Kind::Text) return printText(op, v.asText());
    if (scalarText(v, buf, text)) return printText(op, text);
    return printStepFrom(op, v, 0);
}

// printStep from the step before[from] on (f after the last one), for a value that is neither a
// text nor a scalar: the step takes it as a call does, and what it returns goes on as any value.
bool Machine::printStepFrom(const Op& op, const Value& v, uint8_t from) {
    const Head& h = *op.head;
    std::string_view text;
    char buf[24];
    if (v.kind() == Kind::Text) return printText(op, v.asText(), from);
    if (scalarText(v, buf, text)) return printText(op, text, from);
    Value result;
    if (from == h.beforeCount) {
        Status st = invoke(*h.f, ctx_, std::span<const Value>(&v, 1), result);
        if (!st.ok()) return failCall(op, *h.f, st);
        return print(result);
    }
    const StepBefore& s = h.before[from];
    Status st = invoke(*s.f, ctx_, std::span<const Value>(&v, 1), result);
    if (!st.ok()) return failBefore(s, st);
    return printStepFrom(op, result, static_cast<uint8_t>(from + 1));
}

bool Machine::callFunction(const Op& op) {
    std::vector<Value>& stack = s_.stack;
    const Function& f = *op.f;
    Value* args = stack.data() + (stack.size() - op.n);
    if (op.flag & kInvokePiped) std::rotate(args, args + 1, args + op.n);  // the piped value goes last
    Value result;
    if (op.flag & kInvokePrinted) [[unlikely]] {
        const Formatter how = formatterOf(f);
        if (how != Formatter::Printf || args[0].kind() == Kind::Text) {
            if (!formatForPrint(op, how, std::span<const Value>(args, op.n))) return false;
            stack.resize(stack.size() - op.n);
            stack.push_back(Value::text(formatted_));
            return true;
        }
    }
    if (op.n == 1 && f.onText != nullptr && args[0].kind() == Kind::Text) {
        std::string_view text;
        if (!mapText(op, f, args[0].asText(), text)) return false;
        result = Value::text(text);
    } else {
        Status st = invoke(f, ctx_, std::span<const Value>(args, op.n), result);
        if (!st.ok()) return failCall(op, f, st);
    }
    stack.resize(stack.size() - op.n);
    stack.push_back(result);
    return true;
}

// The text print, printf or println would return, in formatted_ (whose capacity the render keeps
// for the next one) rather than built and then copied: a large text is held once, at its size.
bool Machine::formatForPrint(const Op& op, Formatter how, std::span<const Value> args) {
    formatted_.clear();
    // Room for the whole text at once: growing by doubling would hold up to twice a large one.
    size_t expected = args.size();
    for (const Value& v : args) expected += v.kind() == Kind::Text ? v.asText().size() : 24;
    if (how == Formatter::Printf) expected += widthsIn(args[0].asText());
    formatted_.reserve(expected);
    try {
        switch (how) {
            case Formatter::Print:
                appendPrint(formatted_, args);
                break;
            case Formatter::Printf:
                appendPrintf(formatted_, args[0].asText(), args.subspan(1));
                break;
            case Formatter::Println:
                appendPrintln(formatted_, args);
                break;
            case Formatter::None:
                break;
        }
    } catch (const std::exception& e) {
        return failCall(op, *op.f, e.what());
    } catch (...) {
        return failCall(op, *op.f, "unknown exception");
    }
    return true;
}

// Maps a large text piece by piece, twice: first only to count the bytes of its result, then to
// write them, as one write of that many bytes announced to the output (Output::beginWrite). Pieces
// the step keeps as they are join the clean stretch that is written whole, as a view of the text;
// a piece it rewrites is written from the piece room, which is emptied after each piece. So
// neither the escaped text nor a copy of the clean one is ever held. The text cannot change
// between the passes, and the steps keep no state, so both see the same results.
bool Machine::printByPieces(const Op& op, const Function& f, std::string_view text) {
    if (s_.pieceRoom.size() < kPieceRoom) s_.pieceRoom.resize(kPieceRoom);
    std::pmr::monotonic_buffer_resource room(s_.pieceRoom.data(), s_.pieceRoom.size(), ctx_.arena);
    auto map = [&](std::string_view piece, std::string_view& mapped) {
        try {
            mapped = f.onText(&room, piece);
            return true;
        } catch (const std::exception& e) {
            return failCall(op, f, e.what());
        } catch (...) {
            return failCall(op, f, "unknown exception");
        }
    };
    size_t total = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = pieceEnd(text, at);
        std::string_view mapped;
        if (!map(text.substr(at, end - at), mapped)) return false;
        total += mapped.size();
        room.release();
        at = end;
    }
    if (!outcome(out_.beginWrite(total))) return false;
    // A piece goes straight to the output: no fill() while the write is under way.
    auto piece = [&](std::string_view bytes) { return bytes.empty() || outcome(out_.write(bytes)); };
    size_t clean = 0;  // where the stretch not yet written starts
    for (size_t at = 0; at < text.size();) {
        const size_t end = pieceEnd(text, at);
        const std::string_view in = text.substr(at, end - at);
        std::string_view mapped;
        if (!map(in, mapped)) {
            (void)out_.endWrite();  // short of the total: the output breaks the write off
            return false;
        }
        if (mapped.data() != in.data() || mapped.size() != in.size()) {
            if (at > clean && !piece(text.substr(clean, at - clean))) return false;
            if (!piece(mapped)) return false;
            clean = end;
        }
        room.release();
        at = end;
    }
    if (clean != text.size() && !piece(text.substr(clean))) return false;
    return outcome(out_.endWrite());
}

const Value* Machine::checked(const CheckedVariable& var) {
    // Candidates are tried in the order listed and the first that has a value wins. The
    // kMaybeUnset bit is carried in the slot number and has to be masked off before indexing;
    // without the bit the slot counts as set.
    for (uint32_t slot : var.slots) {
        uint32_t k = base_ + (slot & ~kMaybeUnset);
        if ((slot & kMaybeUnset) == 0 || s_.set[k]) return &s_.vars[k];
    }
    return nullptr;
}

bool Machine::fields(const Op& op, Value v, Value& result) {
    const bool extra = op.flag != 0;
    for (uint32_t i = 0; i < op.n; ++i) {
        const FieldStep& step = op.fields[i];
        if (v.isAbsent()) break;  // a field of nothing is nothing
        if (v.kind() != Kind::Record) {
            return failOfKind(op, EvalProblem::FieldOfNonRecord, typeName(v), "field ", step.name,
                              " asked of a value of type ", typeName(v));
        }
        const RecordType* type = v.recordType();
        size_t k = step.index;
        if (type != step.guard) {
            k = 0;
            while (k < type->fields.size() && type->fields[k].name != step.name) ++k;
            if (k == type->fields.size()) {
                return failOfKind(op, EvalProblem::NoField,
                                  std::string(type->name) + '\n' + std::string(step.name), "type ",
                                  type->name, " has no field ", step.name);
            }
        }
        if (extra && i + 1 == op.n) {
            return fail(op, "field ", step.name, " is no function and takes no arguments");
        }
        v = v.field(k);
    }
    result = v;
    return true;
}

// template_ names the template running at the time, so a failure has to be built before a call or
// return changes it.
Status Machine::failAt(uint32_t pos, uint32_t line, std::string_view a, std::string_view b,
                       std::string_view c, std::string_view d, std::string_view e) const {
    std::string description;
    for (std::string_view part : {a, b, c, d, e}) description += part;
    // Positions point into the set's source; one beyond it has no column.
    return Status::at(template_->name, line, columnOf(set_.source(), pos), description);
}

}  // namespace

bool formatsItself(const Function& f) {
    return formatterOf(f) != Formatter::None;
}

Status run(const Program& program, const CompiledTemplate& t, Output& out, const Value& data,
           std::pmr::memory_resource* arena) {
    ScratchLease scratch;
    Machine m(program, out, arena, *scratch);
    return m.run(t, data);
}

Status execute(const Set& set, const Template& t, Output& out, const Value& data,
               std::pmr::memory_resource* arena) {
    // The compiler recurses as deep as the layout nests, and the caller may run on a small stack.
    std::unique_ptr<Program> program;
    if (Status started =
            runDeepWork("template compilation", [&] { program = Program::compile(set, t.name, data); });
        !started.ok()) {
        return started;
    }
    const CompiledTemplate* compiled = program->find(t.name);
    if (compiled == nullptr) {
        return Status::error("template: " + quoted(t.name) + " has no body to evaluate");
    }
    return run(*program, *compiled, out, data, arena);
}

}  // namespace tmpl
