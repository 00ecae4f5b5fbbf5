#pragma once
// The messages of OPC UA Secure Conversation and the services the client
// calls, in the binary encoding. Pure functions over byte strings, so that the
// decoders can be tested and fuzzed without a socket.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tavo/opcua/UaTypes.hpp>

#include "Binary.hpp"

namespace quon::tavo::opcua::detail {

// Binary encoding ids (namespace 0) of the messages.
namespace ids {
constexpr uint32_t ServiceFault = 397;
constexpr uint32_t GetEndpointsRequest = 428;
constexpr uint32_t OpenSecureChannelRequest = 446;
constexpr uint32_t OpenSecureChannelResponse = 449;
constexpr uint32_t CloseSecureChannelRequest = 452;
constexpr uint32_t CreateSessionRequest = 461;
constexpr uint32_t CreateSessionResponse = 464;
constexpr uint32_t ActivateSessionRequest = 467;
constexpr uint32_t ActivateSessionResponse = 470;
constexpr uint32_t CloseSessionRequest = 473;
constexpr uint32_t CloseSessionResponse = 476;
constexpr uint32_t AnonymousIdentityToken = 321;
constexpr uint32_t ReadRequest = 631;
constexpr uint32_t ReadResponse = 634;
constexpr uint32_t WriteRequest = 673;
constexpr uint32_t WriteResponse = 676;
constexpr uint32_t CreateMonitoredItemsRequest = 751;
constexpr uint32_t CreateMonitoredItemsResponse = 754;
constexpr uint32_t DeleteMonitoredItemsRequest = 781;
constexpr uint32_t DeleteMonitoredItemsResponse = 784;
constexpr uint32_t CreateSubscriptionRequest = 787;
constexpr uint32_t CreateSubscriptionResponse = 790;
constexpr uint32_t DataChangeNotification = 811;
constexpr uint32_t StatusChangeNotification = 820;
constexpr uint32_t PublishRequest = 826;
constexpr uint32_t PublishResponse = 829;
constexpr uint32_t DeleteSubscriptionsRequest = 847;
constexpr uint32_t DeleteSubscriptionsResponse = 850;
// Server_ServerStatus_CurrentTime, read as keep-alive.
constexpr uint32_t ServerCurrentTime = 2258;
}  // namespace ids

extern const char* const securityPolicyNone;

// ---- Transport ------------------------------------------------------------

constexpr std::size_t transportHeaderSize = 8;

struct TransportHeader {
    std::string type;  // "ACK", "ERR", "OPN", "MSG", "CLO"
    char chunkType;    // 'F', 'C' or 'A'
    uint32_t size;     // of the whole chunk, header included
};

// Checks the 8 bytes of a chunk header: a known message type, a known chunk
// type and a size between the smallest possible chunk and `maxChunkSize`.
TransportHeader decodeTransportHeader(const uint8_t* bytes, uint32_t maxChunkSize);

struct Limits {
    uint32_t receiveBufferSize;
    uint32_t sendBufferSize;
    uint32_t maxMessageSize;
    uint32_t maxChunkCount;
};

std::string encodeHello(const Limits& ours, const std::string& endpointUrl);
// The body of an ACK (after the header).
Limits decodeAcknowledge(const std::string& body);

struct TransportError {
    UA_StatusCode status;
    std::string reason;
};
TransportError decodeTransportError(const std::string& body);

// One chunk of a secure channel, the header taken apart.
struct SecureChunk {
    std::string type;
    char chunkType;
    uint32_t channelId;
    uint32_t tokenId;  // symmetric chunks only
    uint32_t sequenceNumber;
    uint32_t requestId;
    std::string body;
};
SecureChunk decodeSecureChunk(const TransportHeader& header, const std::string& afterHeader);

// Splits a message into chunks of at most `maxChunkSize` bytes and frames
// each one; `nextSequence` is advanced once per chunk. An OPN message is never
// split (it carries the asymmetric header).
std::vector<std::string> encodeSecureChunks(const std::string& type, uint32_t channelId, uint32_t tokenId,
                                            uint32_t& nextSequence, uint32_t requestId, const std::string& body,
                                            uint32_t maxChunkSize);

// Puts the chunks of each request back together. Refuses more than
// maxChunkCount chunks (0: no limit) or maxMessageSize bytes (0: no limit)
// for one message, and sequence numbers that do not follow each other.
class MessageAssembler {
public:
    MessageAssembler(uint32_t maxMessageSize, uint32_t maxChunkCount)
        : maxMessageSize_(maxMessageSize), maxChunkCount_(maxChunkCount) {}

    struct Complete {
        std::string type;
        uint32_t requestId;
        std::string body;
    };
    struct Aborted {
        uint32_t requestId;
        TransportError error;
    };
    struct Result {
        std::optional<Complete> complete;
        std::optional<Aborted> aborted;
    };

    // Throws DecodeError for a chunk that breaks the rules: the channel
    // cannot be trusted any more.
    Result add(SecureChunk chunk);

private:
    struct Partial {
        std::string body;
        uint32_t chunks = 0;
    };
    uint32_t maxMessageSize_;
    uint32_t maxChunkCount_;
    std::optional<uint32_t> lastSequence_;
    std::map<uint32_t, Partial> partial_;
};

// ---- Services ---------------------------------------------------------------

struct RequestContext {
    std::string authenticationToken;  // encoded node id; empty before a session
    uint32_t requestHandle = 0;
    uint32_t timeoutHintMs = 0;
};

// Each request encoder writes the type id, the request header and the body.
std::string encodeOpenSecureChannel(const RequestContext& ctx, bool renew, uint32_t requestedLifetimeMs);
std::string encodeCloseSecureChannel(const RequestContext& ctx);
std::string encodeCreateSession(const RequestContext& ctx, const std::string& endpointUrl,
                                const std::string& sessionName, double sessionTimeoutMs);
std::string encodeActivateSession(const RequestContext& ctx, const std::string& anonymousPolicyId);
std::string encodeCloseSession(const RequestContext& ctx);
std::string encodeRead(const RequestContext& ctx, const UA_ReadValueId* ids, std::size_t count);
std::string encodeWrite(const RequestContext& ctx, const UA_WriteValue* values, std::size_t count);
std::string encodeCreateSubscription(const RequestContext& ctx, double publishingIntervalMs, uint32_t lifetimeCount,
                                     uint32_t keepAliveCount);
struct MonitoredItemRequest {
    const UA_NodeId* nodeId;
    uint32_t clientHandle;
    double samplingIntervalMs;
    // Changes kept between two publish cycles; the oldest goes first.
    uint32_t queueSize;
};
std::string encodeCreateMonitoredItems(const RequestContext& ctx, uint32_t subscriptionId,
                                       const std::vector<MonitoredItemRequest>& items);
std::string encodeDeleteMonitoredItems(const RequestContext& ctx, uint32_t subscriptionId,
                                       const std::vector<uint32_t>& monitoredItemIds);
std::string encodeDeleteSubscriptions(const RequestContext& ctx, const std::vector<uint32_t>& subscriptionIds);
struct Acknowledgement {
    uint32_t subscriptionId;
    uint32_t sequenceNumber;
};
std::string encodePublish(const RequestContext& ctx, const std::vector<Acknowledgement>& acknowledgements);

// Every response decoder accepts a ServiceFault in place of its response:
// the header then carries the fault's status and the rest is empty.
// Anything else that is not the expected response throws DecodeError.
struct OpenSecureChannelResult {
    UA_ResponseHeader header{};
    uint32_t channelId = 0;
    uint32_t tokenId = 0;
    uint32_t revisedLifetimeMs = 0;
};
OpenSecureChannelResult decodeOpenSecureChannel(const std::string& body);

struct CreateSessionResult {
    UA_ResponseHeader header{};
    std::string authenticationToken;  // encoded node id
    double revisedSessionTimeoutMs = 0;
    // The policy id of the anonymous token of an endpoint without security;
    // empty when the server offers none.
    std::optional<std::string> anonymousPolicyId;
    uint32_t maxRequestMessageSize = 0;
};
CreateSessionResult decodeCreateSession(const std::string& body);

// Responses whose header is all the client looks at (ActivateSession,
// CloseSession, DeleteMonitoredItems, DeleteSubscriptions).
UA_ResponseHeader decodeHeaderOnly(const std::string& body, uint32_t expectedId);

using ReadResponsePtr = std::unique_ptr<UA_ReadResponse, void (*)(UA_ReadResponse*)>;
using WriteResponsePtr = std::unique_ptr<UA_WriteResponse, void (*)(UA_WriteResponse*)>;
ReadResponsePtr decodeRead(const std::string& body);
WriteResponsePtr decodeWrite(const std::string& body);

struct CreateSubscriptionResult {
    UA_ResponseHeader header{};
    uint32_t subscriptionId = 0;
    double revisedPublishingIntervalMs = 0;
};
CreateSubscriptionResult decodeCreateSubscription(const std::string& body);

struct CreateMonitoredItemsResult {
    UA_ResponseHeader header{};
    struct Item {
        UA_StatusCode status;
        uint32_t monitoredItemId;
    };
    std::vector<Item> results;
};
CreateMonitoredItemsResult decodeCreateMonitoredItems(const std::string& body);

struct PublishResult {
    UA_ResponseHeader header{};
    uint32_t subscriptionId = 0;
    uint32_t sequenceNumber = 0;
    bool hasNotifications = false;  // a keep-alive has none
    struct Change {
        uint32_t clientHandle;
        std::shared_ptr<UA_DataValue> value;
    };
    std::vector<Change> changes;
    std::optional<UA_StatusCode> subscriptionStatus;  // from a StatusChangeNotification
};
PublishResult decodePublish(const std::string& body);

}  // namespace quon::tavo::opcua::detail
