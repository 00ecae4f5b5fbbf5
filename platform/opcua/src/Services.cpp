#include "Services.hpp"

#include <cstdlib>
#include <cstring>
#include <random>

namespace quon::tavo::opcua::detail {

const char* const securityPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";

namespace {

constexpr uint32_t messageSecurityModeNone = 1;
constexpr uint32_t timestampsBoth = 2;
constexpr uint32_t monitoringModeReporting = 2;
constexpr uint32_t userTokenAnonymous = 0;
// Sizes of the secure conversation headers that precede a body.
constexpr std::size_t symmetricHeaderSize = transportHeaderSize + 4 + 4 + 8;

void put32(std::string& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
}

std::string frame(const char* type, char chunkType, Encoder& rest) {
    std::string out(type, 3);
    out.push_back(chunkType);
    out.append(4, '\0');
    out += rest.buffer();
    put32(out, 4, static_cast<uint32_t>(out.size()));
    return out;
}

void requestHeader(Encoder& e, uint32_t typeId, const RequestContext& ctx) {
    e.numericNodeId(typeId);
    if (ctx.authenticationToken.empty()) {
        e.numericNodeId(0);
    } else {
        e.bytes(ctx.authenticationToken);
    }
    e.i64(UA_DateTime_now());
    e.u32(ctx.requestHandle);
    e.u32(0);  // no diagnostics
    e.nullString();
    e.u32(ctx.timeoutHintMs);
    e.nullExtensionObject();
}

UA_ResponseHeader responseHeader(Decoder& d) {
    UA_ResponseHeader header{};
    header.timestamp = d.i64();
    header.requestHandle = d.u32();
    header.serviceResult = d.u32();
    d.skipDiagnosticInfo();
    d.skipStringArray();
    d.skipExtensionObject();
    return header;
}

// Reads the type id and the header. A ServiceFault returns with `fault` set.
UA_ResponseHeader expectResponse(Decoder& d, uint32_t expectedId, bool& fault) {
    const uint32_t typeId = d.numericNodeIdOf();
    fault = typeId == ids::ServiceFault;
    if (!fault && typeId != expectedId) {
        throw DecodeError("unexpected response type " + std::to_string(typeId) + ", expected " +
                          std::to_string(expectedId));
    }
    UA_ResponseHeader header = responseHeader(d);
    // A fault that claims success would let a caller read a body that is
    // not there.
    if (fault && header.serviceResult == UA_STATUSCODE_GOOD) header.serviceResult = UA_STATUSCODE_BADUNEXPECTEDERROR;
    return header;
}

void readValueId(Encoder& e, const UA_ReadValueId& id) {
    e.nodeId(id.nodeId);
    e.u32(id.attributeId);
    e.string(id.indexRange);
    e.u16(id.dataEncoding.namespaceIndex);
    e.string(id.dataEncoding.name);
}

int32_t arrayCount(std::size_t count) {
    if (count > 0x7FFFFFFF) throw std::length_error("too many elements for one OPC UA request");
    return static_cast<int32_t>(count);
}

std::string nonce(std::size_t size) {
    static thread_local std::mt19937 random(std::random_device{}());
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    return bytes;
}

}  // namespace

// ---- Transport ------------------------------------------------------------

TransportHeader decodeTransportHeader(const uint8_t* bytes, uint32_t maxChunkSize) {
    TransportHeader header;
    header.type.assign(reinterpret_cast<const char*>(bytes), 3);
    header.chunkType = static_cast<char>(bytes[3]);
    Decoder d(bytes + 4, 4);
    header.size = d.u32();
    const bool secure = header.type == "MSG" || header.type == "OPN" || header.type == "CLO";
    if (!secure && header.type != "ACK" && header.type != "ERR") {
        throw DecodeError("unknown message type '" + header.type + "'");
    }
    if (header.chunkType != 'F' && header.chunkType != 'C' && header.chunkType != 'A') {
        throw DecodeError("unknown chunk type of " + header.type);
    }
    if (header.type != "MSG" && header.chunkType != 'F') throw DecodeError(header.type + " sent in chunks");
    const uint32_t smallest = secure ? static_cast<uint32_t>(symmetricHeaderSize) : transportHeaderSize + 8;
    if (header.size < smallest) throw DecodeError(header.type + " chunk of " + std::to_string(header.size) + " bytes is too short");
    if (header.size > maxChunkSize) {
        throw DecodeError(header.type + " chunk of " + std::to_string(header.size) + " bytes exceeds the limit of " +
                          std::to_string(maxChunkSize));
    }
    return header;
}

std::string encodeHello(const Limits& ours, const std::string& endpointUrl) {
    Encoder e;
    e.u32(0);
    e.u32(ours.receiveBufferSize);
    e.u32(ours.sendBufferSize);
    e.u32(ours.maxMessageSize);
    e.u32(ours.maxChunkCount);
    e.string(endpointUrl);
    return frame("HEL", 'F', e);
}

Limits decodeAcknowledge(const std::string& body) {
    Decoder d(body);
    d.u32();  // protocol version
    Limits limits{};
    limits.receiveBufferSize = d.u32();
    limits.sendBufferSize = d.u32();
    limits.maxMessageSize = d.u32();
    limits.maxChunkCount = d.u32();
    // The smallest buffer the protocol allows.
    if (limits.receiveBufferSize < 8192 || limits.sendBufferSize < 8192) {
        throw DecodeError("server's buffer sizes are below 8192 bytes");
    }
    return limits;
}

TransportError decodeTransportError(const std::string& body) {
    Decoder d(body);
    TransportError error;
    error.status = d.u32();
    error.reason = d.string();
    return error;
}

SecureChunk decodeSecureChunk(const TransportHeader& header, const std::string& afterHeader) {
    Decoder d(afterHeader);
    SecureChunk chunk;
    chunk.type = header.type;
    chunk.chunkType = header.chunkType;
    chunk.channelId = d.u32();
    chunk.tokenId = 0;
    if (header.type == "OPN") {
        const std::string policy = d.string();
        if (policy != securityPolicyNone) throw DecodeError("secure channel of unsupported policy " + policy);
        d.skipString();  // sender certificate
        d.skipString();  // receiver thumbprint
    } else {
        chunk.tokenId = d.u32();
    }
    chunk.sequenceNumber = d.u32();
    chunk.requestId = d.u32();
    chunk.body.assign(reinterpret_cast<const char*>(d.position()), d.left());
    return chunk;
}

std::vector<std::string> encodeSecureChunks(const std::string& type, uint32_t channelId, uint32_t tokenId,
                                            uint32_t& nextSequence, uint32_t requestId, const std::string& body,
                                            uint32_t maxChunkSize) {
    std::vector<std::string> chunks;
    if (type == "OPN") {
        Encoder e;
        e.u32(channelId);
        e.string(std::string(securityPolicyNone));
        e.nullString();
        e.nullString();
        e.u32(nextSequence++);
        e.u32(requestId);
        e.bytes(body);
        chunks.push_back(frame("OPN", 'F', e));
        return chunks;
    }
    const std::size_t room = maxChunkSize > symmetricHeaderSize ? maxChunkSize - symmetricHeaderSize : 1;
    std::size_t offset = 0;
    do {
        const std::size_t piece = std::min(room, body.size() - offset);
        const bool last = offset + piece == body.size();
        Encoder e;
        e.u32(channelId);
        e.u32(tokenId);
        e.u32(nextSequence++);
        e.u32(requestId);
        e.buffer().append(body, offset, piece);
        chunks.push_back(frame(type.c_str(), last ? 'F' : 'C', e));
        offset += piece;
    } while (offset < body.size());
    return chunks;
}

MessageAssembler::Result MessageAssembler::add(SecureChunk chunk) {
    if (lastSequence_) {
        const uint32_t expected = *lastSequence_ + 1;
        // Sequence numbers wrap to a small number near the top of the range.
        const bool wrapped = *lastSequence_ > 0xFFFFFFFFu - 1024 && chunk.sequenceNumber < 1024;
        if (chunk.sequenceNumber != expected && !wrapped) {
            throw DecodeError("sequence number " + std::to_string(chunk.sequenceNumber) + " follows " +
                              std::to_string(*lastSequence_));
        }
    }
    lastSequence_ = chunk.sequenceNumber;

    Result result;
    if (chunk.chunkType == 'A') {
        partial_.erase(chunk.requestId);
        result.aborted = Aborted{chunk.requestId, decodeTransportError(chunk.body)};
        return result;
    }
    Partial& partial = partial_[chunk.requestId];
    if (maxChunkCount_ != 0 && partial.chunks + 1 > maxChunkCount_) {
        partial_.erase(chunk.requestId);
        throw DecodeError("message of request " + std::to_string(chunk.requestId) + " has more than " +
                          std::to_string(maxChunkCount_) + " chunks");
    }
    if (maxMessageSize_ != 0 && partial.body.size() + chunk.body.size() > maxMessageSize_) {
        partial_.erase(chunk.requestId);
        throw DecodeError("message of request " + std::to_string(chunk.requestId) + " exceeds " +
                          std::to_string(maxMessageSize_) + " bytes");
    }
    ++partial.chunks;
    partial.body += chunk.body;
    if (chunk.chunkType == 'C') return result;
    result.complete = Complete{chunk.type, chunk.requestId, std::move(partial.body)};
    partial_.erase(chunk.requestId);
    return result;
}

// ---- Requests ---------------------------------------------------------------

std::string encodeOpenSecureChannel(const RequestContext& ctx, bool renew, uint32_t requestedLifetimeMs) {
    Encoder e;
    requestHeader(e, ids::OpenSecureChannelRequest, ctx);
    e.u32(0);
    e.u32(renew ? 1 : 0);
    e.u32(messageSecurityModeNone);
    e.string(std::string());
    e.u32(requestedLifetimeMs);
    return e.take();
}

std::string encodeCloseSecureChannel(const RequestContext& ctx) {
    Encoder e;
    requestHeader(e, ids::CloseSecureChannelRequest, ctx);
    return e.take();
}

std::string encodeCreateSession(const RequestContext& ctx, const std::string& endpointUrl,
                                const std::string& sessionName, double sessionTimeoutMs) {
    Encoder e;
    requestHeader(e, ids::CreateSessionRequest, ctx);
    // Client description.
    e.string(std::string("urn:kesh:tavo:opcua:client"));
    e.string(std::string("urn:kesh:tavo"));
    e.u8(0x02);
    e.string(std::string("tavo OPC UA client"));
    e.u32(1);  // client
    e.nullString();
    e.nullString();
    e.i32(-1);
    e.nullString();  // server URI
    e.string(endpointUrl);
    e.string(sessionName);
    e.string(nonce(32));
    e.nullString();  // client certificate
    e.f64(sessionTimeoutMs);
    e.u32(0);  // any response size
    return e.take();
}

std::string encodeActivateSession(const RequestContext& ctx, const std::string& anonymousPolicyId) {
    Encoder e;
    requestHeader(e, ids::ActivateSessionRequest, ctx);
    e.nullString();  // client signature
    e.nullString();
    e.i32(0);        // software certificates
    e.i32(0);        // locales
    Encoder token;
    token.string(anonymousPolicyId);
    e.numericNodeId(ids::AnonymousIdentityToken);
    e.u8(0x01);
    e.string(token.take());
    e.nullString();  // token signature
    e.nullString();
    return e.take();
}

std::string encodeCloseSession(const RequestContext& ctx) {
    Encoder e;
    requestHeader(e, ids::CloseSessionRequest, ctx);
    e.boolean(true);
    return e.take();
}

std::string encodeRead(const RequestContext& ctx, const UA_ReadValueId* ids, std::size_t count) {
    Encoder e;
    requestHeader(e, ids::ReadRequest, ctx);
    e.f64(0);
    e.u32(timestampsBoth);
    e.i32(arrayCount(count));
    for (std::size_t i = 0; i < count; ++i) readValueId(e, ids[i]);
    return e.take();
}

std::string encodeWrite(const RequestContext& ctx, const UA_WriteValue* values, std::size_t count) {
    Encoder e;
    requestHeader(e, ids::WriteRequest, ctx);
    e.i32(arrayCount(count));
    for (std::size_t i = 0; i < count; ++i) {
        e.nodeId(values[i].nodeId);
        e.u32(values[i].attributeId);
        e.string(values[i].indexRange);
        e.dataValue(values[i].value);
    }
    return e.take();
}

std::string encodeCreateSubscription(const RequestContext& ctx, double publishingIntervalMs, uint32_t lifetimeCount,
                                     uint32_t keepAliveCount) {
    Encoder e;
    requestHeader(e, ids::CreateSubscriptionRequest, ctx);
    e.f64(publishingIntervalMs);
    e.u32(lifetimeCount);
    e.u32(keepAliveCount);
    e.u32(0);
    e.boolean(true);
    e.u8(0);
    return e.take();
}

std::string encodeCreateMonitoredItems(const RequestContext& ctx, uint32_t subscriptionId,
                                       const std::vector<MonitoredItemRequest>& items) {
    Encoder e;
    requestHeader(e, ids::CreateMonitoredItemsRequest, ctx);
    e.u32(subscriptionId);
    e.u32(timestampsBoth);
    e.i32(arrayCount(items.size()));
    for (const auto& item : items) {
        e.nodeId(*item.nodeId);
        e.u32(UA_ATTRIBUTEID_VALUE);
        e.nullString();
        e.u16(0);
        e.nullString();
        e.u32(monitoringModeReporting);
        e.u32(item.clientHandle);
        e.f64(item.samplingIntervalMs);
        e.nullExtensionObject();
        e.u32(item.queueSize);
        e.boolean(true);  // discard oldest
    }
    return e.take();
}

std::string encodeDeleteMonitoredItems(const RequestContext& ctx, uint32_t subscriptionId,
                                       const std::vector<uint32_t>& monitoredItemIds) {
    Encoder e;
    requestHeader(e, ids::DeleteMonitoredItemsRequest, ctx);
    e.u32(subscriptionId);
    e.i32(arrayCount(monitoredItemIds.size()));
    for (uint32_t id : monitoredItemIds) e.u32(id);
    return e.take();
}

std::string encodeDeleteSubscriptions(const RequestContext& ctx, const std::vector<uint32_t>& subscriptionIds) {
    Encoder e;
    requestHeader(e, ids::DeleteSubscriptionsRequest, ctx);
    e.i32(arrayCount(subscriptionIds.size()));
    for (uint32_t id : subscriptionIds) e.u32(id);
    return e.take();
}

std::string encodePublish(const RequestContext& ctx, const std::vector<Acknowledgement>& acknowledgements) {
    Encoder e;
    requestHeader(e, ids::PublishRequest, ctx);
    e.i32(arrayCount(acknowledgements.size()));
    for (const auto& ack : acknowledgements) {
        e.u32(ack.subscriptionId);
        e.u32(ack.sequenceNumber);
    }
    return e.take();
}

// ---- Responses --------------------------------------------------------------

OpenSecureChannelResult decodeOpenSecureChannel(const std::string& body) {
    Decoder d(body);
    OpenSecureChannelResult result;
    bool fault = false;
    result.header = expectResponse(d, ids::OpenSecureChannelResponse, fault);
    if (fault) return result;
    d.u32();  // server protocol version
    result.channelId = d.u32();
    result.tokenId = d.u32();
    d.i64();  // created at
    result.revisedLifetimeMs = d.u32();
    d.skipString();  // server nonce
    return result;
}

namespace {

void skipApplicationDescription(Decoder& d) {
    d.skipString();
    d.skipString();
    d.skipLocalizedText();
    d.u32();
    d.skipString();
    d.skipString();
    d.skipStringArray();
}

}  // namespace

CreateSessionResult decodeCreateSession(const std::string& body) {
    Decoder d(body);
    CreateSessionResult result;
    bool fault = false;
    result.header = expectResponse(d, ids::CreateSessionResponse, fault);
    if (fault) return result;
    d.skipNodeId();  // session id
    const uint8_t* tokenStart = d.position();
    d.skipNodeId();
    result.authenticationToken.assign(reinterpret_cast<const char*>(tokenStart),
                                      static_cast<std::size_t>(d.position() - tokenStart));
    result.revisedSessionTimeoutMs = d.f64();
    d.skipString();  // server nonce
    d.skipString();  // server certificate
    const std::size_t endpoints = d.arrayLength(1);
    std::optional<std::string> anyAnonymous;
    for (std::size_t i = 0; i < endpoints; ++i) {
        d.skipString();  // endpoint URL
        skipApplicationDescription(d);
        d.skipString();  // certificate
        const uint32_t mode = d.u32();
        const std::string policy = d.string();
        const std::size_t tokens = d.arrayLength(1);
        for (std::size_t t = 0; t < tokens; ++t) {
            const std::string policyId = d.string();
            const uint32_t tokenType = d.u32();
            d.skipString();
            d.skipString();
            d.skipString();
            if (tokenType != userTokenAnonymous) continue;
            if (mode == messageSecurityModeNone && policy == securityPolicyNone && !result.anonymousPolicyId) {
                result.anonymousPolicyId = policyId;
            }
            if (!anyAnonymous) anyAnonymous = policyId;
        }
        d.skipString();  // transport profile
        d.u8();          // security level
    }
    if (!result.anonymousPolicyId) result.anonymousPolicyId = anyAnonymous;
    const std::size_t certificates = d.arrayLength(8);
    for (std::size_t i = 0; i < certificates; ++i) {
        d.skipString();
        d.skipString();
    }
    d.skipString();  // signature algorithm
    d.skipString();  // signature
    result.maxRequestMessageSize = d.u32();
    return result;
}

UA_ResponseHeader decodeHeaderOnly(const std::string& body, uint32_t expectedId) {
    Decoder d(body);
    bool fault = false;
    return expectResponse(d, expectedId, fault);
}

ReadResponsePtr decodeRead(const std::string& body) {
    Decoder d(body);
    auto* raw = static_cast<UA_ReadResponse*>(std::calloc(1, sizeof(UA_ReadResponse)));
    if (raw == nullptr) throw std::bad_alloc();
    ReadResponsePtr response(raw, UA_ReadResponse_delete);
    bool fault = false;
    response->responseHeader = expectResponse(d, ids::ReadResponse, fault);
    if (fault) return response;
    const std::size_t n = d.arrayLength(1);
    if (n > 0) {
        response->results = static_cast<UA_DataValue*>(std::calloc(n, sizeof(UA_DataValue)));
        if (response->results == nullptr) throw std::bad_alloc();
        // Every element is zero until decoded, so clearing a half-decoded
        // response is safe.
        response->resultsSize = n;
        for (std::size_t i = 0; i < n; ++i) d.dataValue(response->results[i]);
    }
    d.skipDiagnosticInfos();
    return response;
}

WriteResponsePtr decodeWrite(const std::string& body) {
    Decoder d(body);
    auto* raw = static_cast<UA_WriteResponse*>(std::calloc(1, sizeof(UA_WriteResponse)));
    if (raw == nullptr) throw std::bad_alloc();
    WriteResponsePtr response(raw, UA_WriteResponse_delete);
    bool fault = false;
    response->responseHeader = expectResponse(d, ids::WriteResponse, fault);
    if (fault) return response;
    const std::size_t n = d.arrayLength(4);
    if (n > 0) {
        response->results = static_cast<UA_StatusCode*>(std::calloc(n, sizeof(UA_StatusCode)));
        if (response->results == nullptr) throw std::bad_alloc();
        response->resultsSize = n;
        for (std::size_t i = 0; i < n; ++i) response->results[i] = d.u32();
    }
    d.skipDiagnosticInfos();
    return response;
}

CreateSubscriptionResult decodeCreateSubscription(const std::string& body) {
    Decoder d(body);
    CreateSubscriptionResult result;
    bool fault = false;
    result.header = expectResponse(d, ids::CreateSubscriptionResponse, fault);
    if (fault) return result;
    result.subscriptionId = d.u32();
    result.revisedPublishingIntervalMs = d.f64();
    d.u32();
    d.u32();
    return result;
}

CreateMonitoredItemsResult decodeCreateMonitoredItems(const std::string& body) {
    Decoder d(body);
    CreateMonitoredItemsResult result;
    bool fault = false;
    result.header = expectResponse(d, ids::CreateMonitoredItemsResponse, fault);
    if (fault) return result;
    // Status, id, sampling interval, queue size and the smallest extension
    // object (a two-byte node id and its encoding byte): 23 bytes.
    const std::size_t n = d.arrayLength(23);
    result.results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        CreateMonitoredItemsResult::Item item{};
        item.status = d.u32();
        item.monitoredItemId = d.u32();
        d.f64();
        d.u32();
        d.skipExtensionObject();
        result.results.push_back(item);
    }
    d.skipDiagnosticInfos();
    return result;
}

PublishResult decodePublish(const std::string& body) {
    Decoder d(body);
    PublishResult result;
    bool fault = false;
    result.header = expectResponse(d, ids::PublishResponse, fault);
    if (fault) return result;
    result.subscriptionId = d.u32();
    const std::size_t available = d.arrayLength(4);
    d.skip(available * 4);
    d.boolean();  // more notifications
    result.sequenceNumber = d.u32();
    d.i64();  // publish time
    const std::size_t notifications = d.arrayLength(3);
    result.hasNotifications = notifications > 0;
    for (std::size_t i = 0; i < notifications; ++i) {
        const uint32_t typeId = d.numericNodeIdOf();
        const uint8_t encoding = d.u8();
        if (encoding == 0x00) continue;
        if (encoding != 0x01 && encoding != 0x02) throw DecodeError("notification of unknown encoding");
        const int32_t length = d.i32();
        if (length < 0 || static_cast<std::size_t>(length) > d.left()) {
            throw DecodeError("notification length " + std::to_string(length) + " exceeds the " +
                              std::to_string(d.left()) + " bytes left");
        }
        Decoder inner(d.position(), static_cast<std::size_t>(length));
        d.skip(static_cast<std::size_t>(length));
        if (encoding != 0x01) continue;
        if (typeId == ids::DataChangeNotification) {
            const std::size_t items = inner.arrayLength(5);
            for (std::size_t k = 0; k < items; ++k) {
                PublishResult::Change change;
                change.clientHandle = inner.u32();
                auto* value = static_cast<UA_DataValue*>(std::calloc(1, sizeof(UA_DataValue)));
                if (value == nullptr) throw std::bad_alloc();
                change.value.reset(value, [](UA_DataValue* v) {
                    UA_DataValue_clear(v);
                    std::free(v);
                });
                inner.dataValue(*value);
                result.changes.push_back(std::move(change));
            }
            inner.skipDiagnosticInfos();
        } else if (typeId == ids::StatusChangeNotification) {
            result.subscriptionStatus = inner.u32();
        }
    }
    const std::size_t results = d.arrayLength(4);
    d.skip(results * 4);
    d.skipDiagnosticInfos();
    return result;
}

}  // namespace quon::tavo::opcua::detail
