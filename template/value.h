#pragma once
// Values of the layout language: nine kinds, all trivially copyable views. A value never owns
// memory: texts point into the parsed layout, into the data record or into the render's arena;
// records and lists point at the caller's data and describe it through a RecordType.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace tmpl {

enum class Kind : uint8_t { Absent, Text, Bool, Int, Byte, Float, Complex, Record, List };

class Value;
struct RecordType;

/// How a field lies in its record, so that reading it needs no call. A field of a stored kind is
/// read in place: its type must also give `get`, which returns what the place holds.
enum class FieldKind : uint8_t {
    Computed,  ///< only `get` knows the value
    Text,      ///< a std::string_view at `offset`
    Bool,      ///< a bool at `offset`
    List,      ///< a pointer to the first item at `offset` and a uint32_t length at `lengthOffset`
               ///< (the capacity is the length); the items are of type `elem`
};

/// One field of a record type: its name as the layout writes it and how to read it.
struct FieldType {
    std::string_view name;
    Value (*get)(const void* record);
    FieldKind kind = FieldKind::Computed;
    uint32_t offset = 0;               ///< Text, Bool, List: the field's place in the record
    uint32_t lengthOffset = 0;         ///< List: the place of its length
    const RecordType* elem = nullptr;  ///< List: the item type

    /// The value of type T that lies at `place` in `record` (copied out, as a load does: the
    /// place may hold another trivially copyable type of the same representation, such as a
    /// typed pointer read as const void*). REQUIRES: such a value lies there.
    template <typename T>
    static T at(const void* record, uint32_t place) {
        T v;
        std::memcpy(&v, static_cast<const char*>(record) + place, sizeof v);
        return v;
    }
};

/// Describes a record type of the data, in field order. The data lives elsewhere; a record value
/// is a (type, pointer) pair and a list value is (element type, first item, length, capacity).
struct RecordType {
    std::string_view name;      ///< type name, as printf's %T shows it: "main.Todo"
    std::string_view listName;  ///< type name of a list of these: "[]main.Todo"
    std::span<const FieldType> fields;
    size_t size;     ///< distance in bytes between two items of a list of this type
    bool holdsList;  ///< some field is a list: the type has no equality
};

/// A value of the layout language. 32 bytes, trivially copyable; copying never allocates.
class Value {
  public:
    Value() = default;  // absent

    static Value text(std::string_view s) {
        Value v(Kind::Text);
        v.u_.text = {s.data(), s.size()};
        return v;
    }
    static Value boolean(bool b) {
        Value v(Kind::Bool);
        v.u_.boolean = b;
        return v;
    }
    static Value integer(int64_t i) {
        Value v(Kind::Int);
        v.u_.integer = i;
        return v;
    }
    static Value byte(uint8_t b) {
        Value v(Kind::Byte);
        v.u_.byte = b;
        return v;
    }
    static Value floating(double f) {
        Value v(Kind::Float);
        v.u_.floating = f;
        return v;
    }
    static Value complex(std::complex<double> c) {
        Value v(Kind::Complex);
        v.u_.complex = {c.real(), c.imag()};
        return v;
    }
    static Value record(const RecordType* type, const void* data) {
        Value v(Kind::Record);
        v.u_.record = {type, data};
        return v;
    }
    /// A list of `length` items of type `elem` starting at `first`, with room for `capacity`.
    static Value list(const RecordType* elem, const void* first, uint32_t length, uint32_t capacity) {
        Value v(Kind::List);
        v.u_.list = {elem, first, length, capacity};
        return v;
    }

    /// Make this value Value::record(type, data), or Value::integer(i), in place: a store per
    /// field, so that the loop that reads the fields back soon after never waits on a store of
    /// another size (as it does reading a value built elsewhere and copied in whole).
    void setRecord(const RecordType* type, const void* data) {
        kind_ = Kind::Record;
        u_.record.type = type;
        u_.record.data = data;
    }
    void setInteger(int64_t i) {
        kind_ = Kind::Int;
        u_.integer = i;
    }

    Kind kind() const { return kind_; }
    bool isAbsent() const { return kind_ == Kind::Absent; }

    // Accessors. REQUIRES: kind() is the accessor's kind.
    std::string_view asText() const { return {u_.text.data, u_.text.size}; }
    bool asBool() const { return u_.boolean; }
    int64_t asInt() const { return u_.integer; }
    uint8_t asByte() const { return u_.byte; }
    double asFloat() const { return u_.floating; }
    std::complex<double> asComplex() const { return {u_.complex.re, u_.complex.im}; }
    const RecordType* recordType() const { return u_.record.type; }
    const void* recordData() const { return u_.record.data; }
    const RecordType* listElemType() const { return u_.list.elem; }
    const void* listData() const { return u_.list.first; }
    uint32_t listLength() const { return u_.list.length; }
    uint32_t listCapacity() const { return u_.list.capacity; }
    /// Item i of a list. REQUIRES: kind() == Kind::List and i < listCapacity().
    Value listItem(uint32_t i) const {
        return record(u_.list.elem, static_cast<const char*>(u_.list.first) + size_t{i} * u_.list.elem->size);
    }
    /// Field i of a record, read in place when its type says where it lies. REQUIRES:
    /// kind() == Kind::Record and i < its type's field count.
    Value field(size_t i) const { return readField(u_.record.type->fields[i], u_.record.data); }

    /// The field `f` of `record`, whose type `f` belongs to.
    static Value readField(const FieldType& f, const void* record) {
        switch (f.kind) {
            case FieldKind::Text:
                return text(FieldType::at<std::string_view>(record, f.offset));
            case FieldKind::Bool:
                return boolean(FieldType::at<bool>(record, f.offset));
            case FieldKind::List: {
                const auto length = FieldType::at<uint32_t>(record, f.lengthOffset);
                return list(f.elem, FieldType::at<const void*>(record, f.offset), length, length);
            }
            case FieldKind::Computed:
                break;
        }
        return f.get(record);
    }

  private:
    explicit Value(Kind k) : kind_(k) {}

    struct TextRep {
        const char* data;
        size_t size;
    };
    struct ComplexRep {
        double re, im;
    };
    struct RecordRep {
        const RecordType* type;
        const void* data;
    };
    struct ListRep {
        const RecordType* elem;
        const void* first;
        uint32_t length, capacity;
    };
    union Rep {
        TextRep text;
        bool boolean;
        int64_t integer;
        uint8_t byte;
        double floating;
        ComplexRep complex;
        RecordRep record;
        ListRep list;
    };

    Kind kind_ = Kind::Absent;
    Rep u_{};
};

static_assert(sizeof(Value) <= 32);

}  // namespace tmpl
