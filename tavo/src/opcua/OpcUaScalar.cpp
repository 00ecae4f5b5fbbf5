/*
 * Carries values between OPC UA variants and typed fields. On the way in, a record's variant
 * passes a type check and then a check that an element is present, before its raw pointer is cast
 * and read; a failure throws with the field's name in the text. On the way out, a double or bool
 * scalar hands itself to presentScalar together with its OPC UA type.
 */
#include <tavo/icd/opcua/OpcUaScalar.hpp>

#include <stdexcept>

namespace quon {
namespace tavo {
namespace icd {
namespace opcua {

namespace {

const char* typeName(const UA_DataType* type) { return type == nullptr ? "no type (empty variant)" : type->typeName; }

}  // namespace

void ensureCorrectType(const char* fieldName, const UA_Variant& value, const UA_DataType* expected) {
    // Types are compared by descriptor address, not by name or layout. An empty variant has a null
    // type and so fails here too.
    if (value.type == expected) return;
    throw std::runtime_error(std::string("field ") + fieldName + ": expected data type " + typeName(expected) +
                             ", received " + typeName(value.type));
}

const void* elementOf(const char* fieldName, const UA_Variant& value, const UA_DataType* expected) {
    ensureCorrectType(fieldName, value, expected);
    // A zero-length array still carries its element type, so it passes the type check; its pointer
    // is null or the sentinel and must not be read.
    if (value.data == nullptr || value.data == UA_EMPTY_ARRAY_SENTINEL) {
        throw std::runtime_error(std::string("field ") + fieldName + ": received " + typeName(expected) +
                                 " without a value (empty array)");
    }
    return value.data;
}

template <>
UA_DataValue* Scalar<double>::assignToDataValue(UA_DataValue* target) const {
    return presentScalar(target, uaTypeOf<double>(), this);
}

template <>
UA_DataValue* Scalar<bool>::assignToDataValue(UA_DataValue* target) const {
    return presentScalar(target, uaTypeOf<bool>(), this);
}

void StringField::assignFromDataValue(const char* fieldName, const UA_DataValue& record) {
    const auto* string = static_cast<const UA_String*>(elementOf(fieldName, record.value, uaTypeOf<std::string>()));
    // Length is tested before the pointer, since an empty string may rightly have null or sentinel
    // data.
    if (string->length == 0) {
        text.clear();
    } else if (string->data == nullptr || string->data == UA_EMPTY_ARRAY_SENTINEL) {
        throw std::logic_error("basic_string: construction from null is not valid");
    } else {
        text.assign(reinterpret_cast<const char*>(string->data), string->length);
    }
    refresh();
}

}  // namespace opcua
}  // namespace icd
}  // namespace tavo
}  // namespace quon
