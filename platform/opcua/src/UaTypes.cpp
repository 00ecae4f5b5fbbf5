/*
 * Gives the plain C value structs their type table, status names and the operations on the memory
 * they own: clear, delete, copy and compare. A clear frees what a struct points to and zeroes it,
 * a delete also frees the struct itself, and a copy builds its own heap blocks that a later clear
 * releases. They share two conventions: UA_EMPTY_ARRAY_SENTINEL marks an empty value that is not
 * null and must not be freed, and a variant's type is recognised by the address of its UA_TYPES
 * entry.
 */
#include <tavo/opcua/UaTypes.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Rows must stand in the order of the UA_TYPES_ index constants, because other code picks a row by
// index and then compares its address. A row in the wrong place would give a value the wrong name
// and memSize, and variant copies allocate by memSize.
const UA_DataType UA_TYPES[UA_TYPES_COUNT] = {
    {"Boolean", UA_TYPES_BOOLEAN, sizeof(UA_Boolean), 1},
    {"SByte", UA_TYPES_SBYTE, sizeof(UA_SByte), 2},
    {"Byte", UA_TYPES_BYTE, sizeof(UA_Byte), 3},
    {"Int16", UA_TYPES_INT16, sizeof(UA_Int16), 4},
    {"UInt16", UA_TYPES_UINT16, sizeof(UA_UInt16), 5},
    {"Int32", UA_TYPES_INT32, sizeof(UA_Int32), 6},
    {"UInt32", UA_TYPES_UINT32, sizeof(UA_UInt32), 7},
    {"Int64", UA_TYPES_INT64, sizeof(UA_Int64), 8},
    {"UInt64", UA_TYPES_UINT64, sizeof(UA_UInt64), 9},
    {"Float", UA_TYPES_FLOAT, sizeof(UA_Float), 10},
    {"Double", UA_TYPES_DOUBLE, sizeof(UA_Double), 11},
    {"String", UA_TYPES_STRING, sizeof(UA_String), 12},
    {"DateTime", UA_TYPES_DATETIME, sizeof(UA_DateTime), 13},
};

namespace {

// An entry's code must have its low 16 bits zero, since the lookup masks them off before
// comparing.
struct StatusName {
    UA_StatusCode code;
    const char* name;
};

// Every code of the OPC UA standard's status-code table, sorted by code.
constexpr StatusName statusNames[] = {
#include "StatusCodeNames.inc"
};

// The sentinel is a marker and not a heap block, so passing it to free would be undefined. A null
// pointer needs no check, as free ignores it.
void freeArray(void* data) {
    if (data != UA_EMPTY_ARRAY_SENTINEL) std::free(data);
}

}  // namespace

const char* UA_StatusCode_name(UA_StatusCode code) {
    // The low 16 bits are flags and info bits, not part of the code.
    const UA_StatusCode key = code & 0xFFFF0000u;
    const auto* end = std::end(statusNames);
    // The binary search finds the first entry not below the key. A code missing from the table
    // lands on its next larger neighbour or on the end, hence both checks below. For example
    // 0x80030400 is looked up as 0x80030000.
    const auto* found = std::lower_bound(std::begin(statusNames), end, key,
                                         [](const StatusName& entry, UA_StatusCode c) { return entry.code < c; });
    return found != end && found->code == key ? found->name : "Unknown StatusCode";
}

void UA_String_clear(UA_String* string) {
    if (string == nullptr) return;
    freeArray(string->data);
    *string = UA_String{};
}

// Only the two string kinds own heap memory. The identifier type has to be read before the memset
// wipes it.
void UA_NodeId_clear(UA_NodeId* nodeId) {
    if (nodeId == nullptr) return;
    if (nodeId->identifierType == UA_NODEIDTYPE_STRING) UA_String_clear(&nodeId->identifier.string);
    if (nodeId->identifierType == UA_NODEIDTYPE_BYTESTRING) UA_String_clear(&nodeId->identifier.byteString);
    std::memset(nodeId, 0, sizeof *nodeId);
}

void UA_Variant_clear(UA_Variant* variant) {
    if (variant == nullptr) return;
    // Borrowed data (UA_VARIANT_DATA_NODELETE) belongs to the caller, so for such a variant only
    // the struct is zeroed.
    if (variant->storageType == UA_VARIANT_DATA && variant->data != nullptr &&
        variant->data != UA_EMPTY_ARRAY_SENTINEL) {
        if (variant->type == &UA_TYPES[UA_TYPES_STRING]) {
            // Length 0 with real data means a scalar, so there is still one string to clear. An
            // empty array has the sentinel as data and never gets here.
            const size_t count = variant->arrayLength == 0 ? 1 : variant->arrayLength;
            auto* strings = static_cast<UA_String*>(variant->data);
            for (size_t i = 0; i < count; ++i) UA_String_clear(&strings[i]);
        }
        std::free(variant->data);
    }
    if (variant->storageType == UA_VARIANT_DATA) freeArray(variant->arrayDimensions);
    std::memset(variant, 0, sizeof *variant);
}

void UA_DataValue_clear(UA_DataValue* value) {
    if (value == nullptr) return;
    UA_Variant_clear(&value->value);
    std::memset(value, 0, sizeof *value);
}

void UA_ReadResponse_clear(UA_ReadResponse* response) {
    if (response == nullptr) return;
    if (response->results != nullptr && response->results != UA_EMPTY_ARRAY_SENTINEL) {
        // Each value may own a variant of its own, so these go before the array that holds them.
        for (size_t i = 0; i < response->resultsSize; ++i) UA_DataValue_clear(&response->results[i]);
    }
    freeArray(response->results);
    *response = UA_ReadResponse{};
}

void UA_WriteResponse_clear(UA_WriteResponse* response) {
    if (response == nullptr) return;
    freeArray(response->results);
    *response = UA_WriteResponse{};
}

// The struct itself must come from malloc or calloc. Null is accepted, as both calls ignore it.
void UA_ReadResponse_delete(UA_ReadResponse* response) {
    UA_ReadResponse_clear(response);
    std::free(response);
}

void UA_WriteResponse_delete(UA_WriteResponse* response) {
    UA_WriteResponse_clear(response);
    std::free(response);
}

namespace {

// Keeps null and empty apart: a null source gives a null target, an empty one gives the sentinel,
// and 5 bytes give a new block of 5. The target is reset first, so after a failed allocation it is
// a null string and can be cleared.
UA_StatusCode copyBytes(const UA_String* source, UA_String* target) {
    *target = UA_String{};
    if (source->data == nullptr) return UA_STATUSCODE_GOOD;
    if (source->length == 0) {
        target->data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
        return UA_STATUSCODE_GOOD;
    }
    target->data = static_cast<UA_Byte*>(std::malloc(source->length));
    if (target->data == nullptr) return 0x80030000;  // BadOutOfMemory
    std::memcpy(target->data, source->data, source->length);
    target->length = source->length;
    return UA_STATUSCODE_GOOD;
}

}  // namespace

// The assignment settles numeric and GUID ids. For the string kinds it leaves the source's pointer
// in the target until copyBytes replaces it. Old contents of the target are overwritten without
// being freed.
UA_StatusCode UA_NodeId_copy(const UA_NodeId* source, UA_NodeId* target) {
    *target = *source;
    if (source->identifierType == UA_NODEIDTYPE_STRING)
        return copyBytes(&source->identifier.string, &target->identifier.string);
    if (source->identifierType == UA_NODEIDTYPE_BYTESTRING)
        return copyBytes(&source->identifier.byteString, &target->identifier.byteString);
    return UA_STATUSCODE_GOOD;
}

UA_StatusCode UA_Variant_copy(const UA_Variant* source, UA_Variant* target) {
    *target = UA_Variant{};
    target->type = source->type;
    // The copy owns its data even when the source only borrowed it, so it can outlive the source's
    // storage.
    target->storageType = UA_VARIANT_DATA;
    if (source->type == nullptr || source->data == nullptr) return UA_STATUSCODE_GOOD;
    if (source->data == UA_EMPTY_ARRAY_SENTINEL) {
        target->data = UA_EMPTY_ARRAY_SENTINEL;
        return UA_STATUSCODE_GOOD;
    }
    const size_t count = source->arrayLength == 0 ? 1 : source->arrayLength;
    // Zeroed memory matters for strings: if copying element 1 of 3 fails, element 2 is still null
    // and the clear below can walk the whole array. The length must be set before the loop,
    // because that clear reads it.
    target->data = std::calloc(count, source->type->memSize);
    if (target->data == nullptr) return 0x80030000;
    target->arrayLength = source->arrayLength;
    if (source->type == &UA_TYPES[UA_TYPES_STRING]) {
        const auto* from = static_cast<const UA_String*>(source->data);
        auto* to = static_cast<UA_String*>(target->data);
        for (size_t i = 0; i < count; ++i) {
            if (copyBytes(&from[i], &to[i]) != UA_STATUSCODE_GOOD) {
                UA_Variant_clear(target);
                return 0x80030000;
            }
        }
    } else {
        std::memcpy(target->data, source->data, count * source->type->memSize);
    }
    return UA_STATUSCODE_GOOD;
}

// The flags, status and timestamps come with the assignment, which also copies the source's
// variant pointers. The variant is therefore emptied and copied deeply, or both values would free
// the same block.
UA_StatusCode UA_DataValue_copy(const UA_DataValue* source, UA_DataValue* target) {
    *target = *source;
    target->value = UA_Variant{};
    return UA_Variant_copy(&source->value, &target->value);
}

bool UA_NodeId_equal(const UA_NodeId* a, const UA_NodeId* b) {
    if (a->namespaceIndex != b->namespaceIndex || a->identifierType != b->identifierType) return false;
    switch (a->identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            return a->identifier.numeric == b->identifier.numeric;
        case UA_NODEIDTYPE_GUID:
            return std::memcmp(&a->identifier.guid, &b->identifier.guid, sizeof(UA_Guid)) == 0;
        case UA_NODEIDTYPE_STRING:
        case UA_NODEIDTYPE_BYTESTRING: {
            const UA_String& x = a->identifier.string;
            const UA_String& y = b->identifier.string;
            // Null and empty strings count as equal here, as both have length 0. The length test
            // also keeps memcmp away from null or sentinel pointers.
            return x.length == y.length && (x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0);
        }
    }
    return false;
}

UA_DateTime UA_DateTime_now() {
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    // A UA_DateTime counts steps of 100 ns, so one second after the Unix epoch adds 1,000,000,000
    // / 100 = 10,000,000.
    return UA_DATETIME_UNIX_EPOCH + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}
