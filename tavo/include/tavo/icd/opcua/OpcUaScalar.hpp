#pragma once
// The field holders of the OPC UA entities. Each keeps its value in place, so
// that a UA_DataValue can point at it without copying (a view), and takes a
// value back from a record after checking its OPC UA type. The views are
// stored UA_VARIANT_DATA_NODELETE: nothing that clears a record frees the
// entity's storage.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <tavo/opcua/UaTypes.hpp>

namespace quon {
namespace tavo {
namespace icd {
namespace opcua {

// The OPC UA built-in type of a value type, as its position in UA_TYPES.
template <class V>
struct UaTypeOf;
template <> struct UaTypeOf<bool> { static constexpr UA_UInt16 index = UA_TYPES_BOOLEAN; };
template <> struct UaTypeOf<std::int8_t> { static constexpr UA_UInt16 index = UA_TYPES_SBYTE; };
template <> struct UaTypeOf<std::uint8_t> { static constexpr UA_UInt16 index = UA_TYPES_BYTE; };
template <> struct UaTypeOf<std::int16_t> { static constexpr UA_UInt16 index = UA_TYPES_INT16; };
template <> struct UaTypeOf<std::uint16_t> { static constexpr UA_UInt16 index = UA_TYPES_UINT16; };
template <> struct UaTypeOf<std::int32_t> { static constexpr UA_UInt16 index = UA_TYPES_INT32; };
template <> struct UaTypeOf<std::uint32_t> { static constexpr UA_UInt16 index = UA_TYPES_UINT32; };
template <> struct UaTypeOf<std::int64_t> { static constexpr UA_UInt16 index = UA_TYPES_INT64; };
template <> struct UaTypeOf<std::uint64_t> { static constexpr UA_UInt16 index = UA_TYPES_UINT64; };
template <> struct UaTypeOf<float> { static constexpr UA_UInt16 index = UA_TYPES_FLOAT; };
template <> struct UaTypeOf<double> { static constexpr UA_UInt16 index = UA_TYPES_DOUBLE; };
template <> struct UaTypeOf<std::string> { static constexpr UA_UInt16 index = UA_TYPES_STRING; };

template <class V>
const UA_DataType* uaTypeOf() {
    return &UA_TYPES[UaTypeOf<V>::index];
}

// Returns when the record's variant is of type `expected` (the same
// UA_TYPES entry; no conversion is tried), else throws std::runtime_error
// "field <fieldName>: expected data type <name>, received <name>".
void ensureCorrectType(const char* fieldName, const UA_Variant& value, const UA_DataType* expected);

// The first element that a variant of type `expected` carries. Refuses
// (std::runtime_error) a variant of another type, and one without an element
// (a null or empty array), before anything is read through its data.
const void* elementOf(const char* fieldName, const UA_Variant& value, const UA_DataType* expected);

// Rewrites the whole record as a view of one value of `type` at `data`:
// no-delete storage, a scalar, hasValue alone, status Good, no timestamps.
inline UA_DataValue* presentScalar(UA_DataValue* target, const UA_DataType* type, const void* data) {
    *target = UA_DataValue{};
    target->value.type = type;
    target->value.storageType = UA_VARIANT_DATA_NODELETE;
    target->value.data = const_cast<void*>(data);
    target->hasValue = true;
    return target + 1;
}

// Record i of an array whose records lie `stride` bytes apart (a plain array
// of UA_DataValue, or the values inside an array of UA_WriteValue).
inline UA_DataValue* nth(UA_DataValue* first, std::size_t stride, std::size_t i) {
    return reinterpret_cast<UA_DataValue*>(reinterpret_cast<char*>(first) + stride * i);
}

// A numeric or boolean field: the value itself, so that the holder's address
// is the value's, in its native form.
template <class V, class Enable = void>
class Scalar {
    static_assert(std::is_arithmetic<V>::value, "Scalar holds numbers and booleans");

public:
    Scalar() noexcept : value() {}
    Scalar(V v) noexcept : value(v) {}  // NOLINT: a holder converts from its value
    Scalar& operator=(V v) noexcept {
        value = v;
        return *this;
    }
    operator V() const noexcept { return value; }  // NOLINT
    V get() const noexcept { return value; }

    // Writes the view of the value into *target; returns target + 1.
    UA_DataValue* assignToDataValue(UA_DataValue* target) const {
        return presentScalar(target, uaTypeOf<V>(), this);
    }

    // Takes the value of a record of this field's type (its first element
    // when it holds an array); the type check's exception leaves it as it was.
    void assignFromDataValue(const char* fieldName, const UA_DataValue& record) {
        const void* element = elementOf(fieldName, record.value, uaTypeOf<V>());
        if constexpr (std::is_same<V, bool>::value) {
            // Any byte but 0 is true: a bool read from a stray byte would be undefined.
            unsigned char byte;
            std::memcpy(&byte, element, 1);
            value = byte != 0;
        } else {
            std::memcpy(&value, element, sizeof value);
        }
    }

private:
    V value;
};

// The two most common field types are presented out of line.
template <>
UA_DataValue* Scalar<double>::assignToDataValue(UA_DataValue* target) const;
template <>
UA_DataValue* Scalar<bool>::assignToDataValue(UA_DataValue* target) const;

// A string field: the string, followed by the UA_String view of its
// characters (UA_EMPTY_ARRAY_SENTINEL when empty). The view is kept in step
// by every change, so presenting the field writes nothing of the entity and
// several threads may present one entity at once.
class StringField {
public:
    StringField() noexcept { refresh(); }
    StringField(const StringField& other) : text(other.text) { refresh(); }
    StringField& operator=(const StringField& other) {
        text = other.text;
        refresh();
        return *this;
    }
    StringField& operator=(const std::string& value) {
        text = value;
        refresh();
        return *this;
    }

    const std::string& get() const noexcept { return text; }

    UA_DataValue* assignToDataValue(UA_DataValue* target) const {
        return presentScalar(target, uaTypeOf<std::string>(), &view);
    }

    // A String record's characters; length 0 gives the empty string without
    // reading its data. Characters at a null (or sentinel) address are
    // refused with std::logic_error. On any exception the text stays.
    void assignFromDataValue(const char* fieldName, const UA_DataValue& record);

private:
    void refresh() noexcept {
        view.length = text.size();
        view.data = text.empty() ? static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL)
                                 : reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()));
    }

    std::string text;
    UA_String view;
};

}  // namespace opcua
}  // namespace icd
}  // namespace tavo
}  // namespace quon
