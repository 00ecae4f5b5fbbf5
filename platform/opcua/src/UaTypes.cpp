#include <tavo/opcua/UaTypes.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>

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

struct StatusName {
    UA_StatusCode code;
    const char* name;
};

constexpr StatusName statusNames[] = {
    {0x00000000, "Good"},
    {0x002D0000, "GoodSubscriptionTransferred"},
    {0x002E0000, "GoodCompletesAsynchronously"},
    {0x002F0000, "GoodOverload"},
    {0x00300000, "GoodClamped"},
    {0x40000000, "Uncertain"},
    {0x40920000, "UncertainInitialValue"},
    {0x80000000, "Bad"},
    {0x80010000, "BadUnexpectedError"},
    {0x80020000, "BadInternalError"},
    {0x80030000, "BadOutOfMemory"},
    {0x80040000, "BadResourceUnavailable"},
    {0x80050000, "BadCommunicationError"},
    {0x80060000, "BadEncodingError"},
    {0x80070000, "BadDecodingError"},
    {0x80080000, "BadEncodingLimitsExceeded"},
    {0x80090000, "BadUnknownResponse"},
    {0x800A0000, "BadTimeout"},
    {0x800B0000, "BadServiceUnsupported"},
    {0x800C0000, "BadShutdown"},
    {0x800D0000, "BadServerNotConnected"},
    {0x800E0000, "BadServerHalted"},
    {0x800F0000, "BadNothingToDo"},
    {0x80100000, "BadTooManyOperations"},
    {0x80120000, "BadCertificateInvalid"},
    {0x80130000, "BadSecurityChecksFailed"},
    {0x801F0000, "BadUserAccessDenied"},
    {0x80200000, "BadIdentityTokenInvalid"},
    {0x80210000, "BadIdentityTokenRejected"},
    {0x80220000, "BadSecureChannelIdInvalid"},
    {0x80240000, "BadNonceInvalid"},
    {0x80250000, "BadSessionIdInvalid"},
    {0x80260000, "BadSessionClosed"},
    {0x80270000, "BadSessionNotActivated"},
    {0x80280000, "BadSubscriptionIdInvalid"},
    {0x802B0000, "BadTimestampsToReturnInvalid"},
    {0x80310000, "BadNoCommunication"},
    {0x80320000, "BadWaitingForInitialData"},
    {0x80330000, "BadNodeIdInvalid"},
    {0x80340000, "BadNodeIdUnknown"},
    {0x80350000, "BadAttributeIdInvalid"},
    {0x80360000, "BadIndexRangeInvalid"},
    {0x80380000, "BadDataEncodingInvalid"},
    {0x803A0000, "BadNotReadable"},
    {0x803B0000, "BadNotWritable"},
    {0x803C0000, "BadOutOfRange"},
    {0x80410000, "BadMonitoringModeInvalid"},
    {0x80420000, "BadMonitoredItemIdInvalid"},
    {0x80450000, "BadFilterNotAllowed"},
    {0x80550000, "BadSecurityPolicyRejected"},
    {0x80560000, "BadTooManySessions"},
    {0x80700000, "BadMaxAgeInvalid"},
    {0x80730000, "BadWriteNotSupported"},
    {0x80740000, "BadTypeMismatch"},
    {0x80770000, "BadTooManySubscriptions"},
    {0x80780000, "BadTooManyPublishRequests"},
    {0x80790000, "BadNoSubscription"},
    {0x807A0000, "BadSequenceNumberUnknown"},
    {0x807B0000, "BadMessageNotAvailable"},
    {0x807E0000, "BadTcpMessageTypeInvalid"},
    {0x807F0000, "BadTcpSecureChannelUnknown"},
    {0x80800000, "BadTcpMessageTooLarge"},
    {0x80820000, "BadTcpInternalError"},
    {0x80860000, "BadSecureChannelClosed"},
    {0x808D0000, "BadOutOfService"},
    {0x80AB0000, "BadInvalidArgument"},
    {0x80AE0000, "BadConnectionClosed"},
    {0x80B80000, "BadRequestTooLarge"},
    {0x80B90000, "BadResponseTooLarge"},
};

void freeArray(void* data) {
    if (data != UA_EMPTY_ARRAY_SENTINEL) std::free(data);
}

}  // namespace

const char* UA_StatusCode_name(UA_StatusCode code) {
    const UA_StatusCode key = code & 0xFFFF0000u;
    for (const auto& entry : statusNames) {
        if (entry.code == key) return entry.name;
    }
    return "Unknown StatusCode";
}

void UA_String_clear(UA_String* string) {
    if (string == nullptr) return;
    freeArray(string->data);
    *string = UA_String{};
}

void UA_NodeId_clear(UA_NodeId* nodeId) {
    if (nodeId == nullptr) return;
    if (nodeId->identifierType == UA_NODEIDTYPE_STRING) UA_String_clear(&nodeId->identifier.string);
    if (nodeId->identifierType == UA_NODEIDTYPE_BYTESTRING) UA_String_clear(&nodeId->identifier.byteString);
    std::memset(nodeId, 0, sizeof *nodeId);
}

void UA_Variant_clear(UA_Variant* variant) {
    if (variant == nullptr) return;
    if (variant->storageType == UA_VARIANT_DATA && variant->data != nullptr &&
        variant->data != UA_EMPTY_ARRAY_SENTINEL) {
        if (variant->type == &UA_TYPES[UA_TYPES_STRING]) {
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

void UA_ReadResponse_delete(UA_ReadResponse* response) {
    UA_ReadResponse_clear(response);
    std::free(response);
}

void UA_WriteResponse_delete(UA_WriteResponse* response) {
    UA_WriteResponse_clear(response);
    std::free(response);
}

namespace {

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
    target->storageType = UA_VARIANT_DATA;
    if (source->type == nullptr || source->data == nullptr) return UA_STATUSCODE_GOOD;
    if (source->data == UA_EMPTY_ARRAY_SENTINEL) {
        target->data = UA_EMPTY_ARRAY_SENTINEL;
        return UA_STATUSCODE_GOOD;
    }
    const size_t count = source->arrayLength == 0 ? 1 : source->arrayLength;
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
            return x.length == y.length && (x.length == 0 || std::memcmp(x.data, y.data, x.length) == 0);
        }
    }
    return false;
}

UA_DateTime UA_DateTime_now() {
    const auto sinceUnix = std::chrono::system_clock::now().time_since_epoch();
    return UA_DATETIME_UNIX_EPOCH + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceUnix).count() / 100;
}
