/*
 * Builds and reads the frame that opens a message, and receives frames from ZeroMQ sockets. That
 * frame holds a topic name's hash and then a version, four bytes each, most significant first, so
 * the host's byte order does not matter. A frame that is too short or missing ends in a
 * TavoException, while an error of the socket itself is passed on.
 */
#include <tavo/vyn/Frames.hpp>

#include <cstdio>

#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Interrupted.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon::tavo::util {
namespace {

constexpr const char* MISSING_FRAMES = "Malformed message, missing frames";

void putBigEndian(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

uint32_t getBigEndian(const std::string& bytes, std::size_t offset) {
    uint32_t value = 0;
    // Without the cast a byte such as 0xff could widen to a negative number and overwrite the
    // bytes already gathered.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

void requireFrame0(const std::string& frame0) {
    if (frame0.size() < FRAME0_SIZE) {
        throw TavoException("Topic frame of " + std::to_string(frame0.size()) + " bytes, expected at least " +
                            std::to_string(FRAME0_SIZE));
    }
}

}  // namespace

// FNV-1a, 32 bits: XOR, then multiply, wrapping at 2^32. An empty name gives 2166136261. Changing
// it would break matching with peers that still use the old hash.
uint32_t topicNameHash(const std::string& topicName) {
    uint32_t hash = 2166136261u;
    for (unsigned char byte : topicName) {
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}

std::string createFrame0(uint32_t topicIdHash) { return createFrame0(topicIdHash, VynTavo::VYN_VERSION); }

std::string createFrame0(uint32_t topicIdHash, uint32_t version) {
    std::string frame;
    frame.reserve(FRAME0_SIZE);
    putBigEndian(frame, topicIdHash);
    putBigEndian(frame, version);
    return frame;
}

uint32_t getFrame0TopicId(const std::string& frame0) {
    requireFrame0(frame0);
    return getBigEndian(frame0, 0);
}

uint32_t getFrame0Version(const std::string& frame0) {
    requireFrame0(frame0);
    return getBigEndian(frame0, 4);
}

// Hash 0x1234 with version 2 gives "0x00001234/v2"; a frame of another length is shown in hex, not
// refused.
std::string getSubscriberId(const std::string& topicIdFrame) {
    if (topicIdFrame.size() != FRAME0_SIZE) return hexStr(topicIdFrame);
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x/v%u", getFrame0TopicId(topicIdFrame), getFrame0Version(topicIdFrame));
    return text;
}

std::string readFrame(zmq::socket_t& socket) {
    zmq::message_t frame;
    readFrame(socket, frame);
    return frame.to_string();
}

void readFrame(zmq::socket_t& socket, zmq::message_t& frame) {
    // An empty result means that the receive time-out passed; other failures throw.
    if (!vyn::retryInterrupted([&] { return socket.recv(frame); })) {
        throw TavoException("No frame received within the socket's receive time-out");
    }
}

bool getSocketHasRcvMore(zmq::socket_t& socket) { return socket.get(zmq::sockopt::rcvmore) != 0; }

void requireMoreFrames(zmq::socket_t& socket) {
    if (!getSocketHasRcvMore(socket)) throw TavoException(MISSING_FRAMES);
}

// Asks the frame, not the socket, so it holds even after the socket has read on.
void requireMoreFrames(const zmq::message_t& frame) {
    if (!frame.more()) throw TavoException(MISSING_FRAMES);
}

// Stops at the current message's last frame, so the next message stays unread.
void discardFrames(zmq::socket_t& socket) {
    while (getSocketHasRcvMore(socket)) {
        zmq::message_t frame;
        // The rest of a message arrives with its first frame, so this does
        // not wait; a failure is the socket's and is passed on.
        (void)vyn::retryInterrupted([&] { return socket.recv(frame); });
    }
}

std::string getSocketIdentity(zmq::socket_t& socket) { return socket.get(zmq::sockopt::routing_id); }

}  // namespace quon::tavo::util
