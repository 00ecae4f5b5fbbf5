#pragma once
// The OPC UA value types that the bindings exchange with the plug-in's client:
// plain structs with C names, laid out so that a binding can point a variant
// at its own storage without copying. Arrays and strings are (length, data)
// pairs; a length of 0 with data UA_EMPTY_ARRAY_SENTINEL is an empty array,
// with data nullptr a null one.
//
// Who frees what: the client owns the responses it hands out and frees them
// with UA_ReadResponse_delete / UA_WriteResponse_delete (UaCpp does that);
// requests are only read by the client. A variant whose storageType is
// UA_VARIANT_DATA_NODELETE is never freed by any function here.
#include <cstddef>
#include <cstdint>

using UA_Boolean = bool;
using UA_SByte = int8_t;
using UA_Byte = uint8_t;
using UA_Int16 = int16_t;
using UA_UInt16 = uint16_t;
using UA_Int32 = int32_t;
using UA_UInt32 = uint32_t;
using UA_Int64 = int64_t;
using UA_UInt64 = uint64_t;
using UA_Float = float;
using UA_Double = double;
// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using UA_DateTime = int64_t;
using UA_StatusCode = uint32_t;

#define UA_EMPTY_ARRAY_SENTINEL ((void*)0x01)

struct UA_String {
    size_t length;
    UA_Byte* data;
};
using UA_ByteString = UA_String;

struct UA_Guid {
    UA_UInt32 data1;
    UA_UInt16 data2;
    UA_UInt16 data3;
    UA_Byte data4[8];
};

// Describes one built-in type; variants are typed by the address of an entry
// of UA_TYPES, and two types are the same exactly when the addresses are.
struct UA_DataType {
    const char* typeName;
    UA_UInt16 typeIndex;  // position in UA_TYPES
    UA_UInt16 memSize;    // size of one value in memory
    UA_Byte builtinId;    // the type's id in the binary encoding
};

// Positions in UA_TYPES: the scalar built-in types, numbered as the binary
// encoding numbers them, less one.
enum : UA_UInt16 {
    UA_TYPES_BOOLEAN = 0,
    UA_TYPES_SBYTE = 1,
    UA_TYPES_BYTE = 2,
    UA_TYPES_INT16 = 3,
    UA_TYPES_UINT16 = 4,
    UA_TYPES_INT32 = 5,
    UA_TYPES_UINT32 = 6,
    UA_TYPES_INT64 = 7,
    UA_TYPES_UINT64 = 8,
    UA_TYPES_FLOAT = 9,
    UA_TYPES_DOUBLE = 10,
    UA_TYPES_STRING = 11,
    UA_TYPES_DATETIME = 12,
    UA_TYPES_COUNT = 13
};

extern const UA_DataType UA_TYPES[UA_TYPES_COUNT];

enum UA_VariantStorageType { UA_VARIANT_DATA = 0, UA_VARIANT_DATA_NODELETE = 1 };

// A scalar when arrayLength is 0 and data is neither null nor the sentinel;
// an array of arrayLength values of `type` otherwise. An empty variant has no
// type.
struct UA_Variant {
    const UA_DataType* type;
    UA_VariantStorageType storageType;
    size_t arrayLength;
    void* data;
    size_t arrayDimensionsSize;
    UA_UInt32* arrayDimensions;
};

// The flags come in the order of the bits of the encoding mask (hasValue is
// 0x01 ... hasServerPicoseconds 0x20).
struct UA_DataValue {
    UA_Variant value;
    UA_DateTime sourceTimestamp;
    UA_DateTime serverTimestamp;
    UA_UInt16 sourcePicoseconds;
    UA_UInt16 serverPicoseconds;
    UA_StatusCode status;
    UA_Boolean hasValue : 1;
    UA_Boolean hasStatus : 1;
    UA_Boolean hasSourceTimestamp : 1;
    UA_Boolean hasServerTimestamp : 1;
    UA_Boolean hasSourcePicoseconds : 1;
    UA_Boolean hasServerPicoseconds : 1;
};

enum UA_NodeIdType {
    UA_NODEIDTYPE_NUMERIC = 0,
    UA_NODEIDTYPE_STRING = 3,
    UA_NODEIDTYPE_GUID = 4,
    UA_NODEIDTYPE_BYTESTRING = 5
};

struct UA_NodeId {
    UA_UInt16 namespaceIndex;
    UA_NodeIdType identifierType;
    union {
        UA_UInt32 numeric;
        UA_String string;
        UA_Guid guid;
        UA_ByteString byteString;
    } identifier;
};

struct UA_QualifiedName {
    UA_UInt16 namespaceIndex;
    UA_String name;
};

enum : UA_UInt32 { UA_ATTRIBUTEID_VALUE = 13 };

struct UA_ReadValueId {
    UA_NodeId nodeId;
    UA_UInt32 attributeId;
    UA_String indexRange;
    UA_QualifiedName dataEncoding;
};

struct UA_WriteValue {
    UA_NodeId nodeId;
    UA_UInt32 attributeId;
    UA_String indexRange;
    UA_DataValue value;
};

struct UA_ResponseHeader {
    UA_DateTime timestamp;
    UA_UInt32 requestHandle;
    UA_StatusCode serviceResult;
};

struct UA_ReadResponse {
    UA_ResponseHeader responseHeader;
    size_t resultsSize;
    UA_DataValue* results;
};

struct UA_WriteResponse {
    UA_ResponseHeader responseHeader;
    size_t resultsSize;
    UA_StatusCode* results;
};

// Status codes the plug-in itself produces or tests for.
enum : UA_StatusCode {
    UA_STATUSCODE_GOOD = 0x00000000,
    UA_STATUSCODE_BADUNEXPECTEDERROR = 0x80010000,
    UA_STATUSCODE_BADINTERNALERROR = 0x80020000,
    UA_STATUSCODE_BADDECODINGERROR = 0x80070000,
    UA_STATUSCODE_BADTIMEOUT = 0x800A0000,
    UA_STATUSCODE_BADSERVICEUNSUPPORTED = 0x800B0000,
    UA_STATUSCODE_BADNOSUBSCRIPTION = 0x80790000,
    UA_STATUSCODE_BADTOOMANYPUBLISHREQUESTS = 0x80780000,
    UA_STATUSCODE_BADCONNECTIONCLOSED = 0x80AE0000,
    UA_STATUSCODE_BADNODEIDUNKNOWN = 0x80340000,
    UA_STATUSCODE_BADTYPEMISMATCH = 0x80740000,
};

// The symbolic name of a status code ("Good", "BadNodeIdUnknown", ...);
// "Unknown StatusCode" for a code this table does not know. Looks at the
// code and its severity bits only, never at the info bits.
const char* UA_StatusCode_name(UA_StatusCode code);

// Freeing. Each clears what its argument owns and zeroes it; clearing a
// variant stored UA_VARIANT_DATA_NODELETE only forgets it.
void UA_String_clear(UA_String* string);
void UA_NodeId_clear(UA_NodeId* nodeId);
void UA_Variant_clear(UA_Variant* variant);
void UA_DataValue_clear(UA_DataValue* value);
void UA_ReadResponse_clear(UA_ReadResponse* response);
void UA_WriteResponse_clear(UA_WriteResponse* response);
// Clears and frees a response allocated by the client.
void UA_ReadResponse_delete(UA_ReadResponse* response);
void UA_WriteResponse_delete(UA_WriteResponse* response);

// Deep copies; the copy owns its memory (storage UA_VARIANT_DATA).
UA_StatusCode UA_NodeId_copy(const UA_NodeId* source, UA_NodeId* target);
UA_StatusCode UA_Variant_copy(const UA_Variant* source, UA_Variant* target);
UA_StatusCode UA_DataValue_copy(const UA_DataValue* source, UA_DataValue* target);

bool UA_NodeId_equal(const UA_NodeId* a, const UA_NodeId* b);

// Time.
constexpr UA_DateTime UA_DATETIME_UNIX_EPOCH = 116444736000000000LL;
constexpr UA_DateTime UA_DATETIME_SEC = 10000000LL;
UA_DateTime UA_DateTime_now();
