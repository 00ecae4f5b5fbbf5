#pragma once
// The frames of vyn messages and how entities read them. Every message starts
// with a topic frame of 8 bytes: the 32-bit topic id, then the 32-bit protocol
// version, both in network byte order (big-endian). Because the topic id
// comes first, a SUB socket subscribed to a topic frame receives exactly that
// topic's messages of that protocol version.
#include <cstddef>
#include <cstdint>
#include <string>

#include <zmq.hpp>

namespace quon::tavo::util {

constexpr std::size_t FRAME0_SIZE = 8;

// 32-bit FNV-1a of the topic name's bytes: the same in every process and on
// every host, which std::hash does not promise.
uint32_t topicNameHash(const std::string& topicName);

// The topic frame of a topic id with this plug-in's protocol version.
std::string createFrame0(uint32_t topicIdHash);
// With another version, for peers and tests that speak one.
std::string createFrame0(uint32_t topicIdHash, uint32_t version);

// Read from a topic frame of at least FRAME0_SIZE bytes; a shorter one throws
// TavoException. Bytes beyond the eighth are ignored.
uint32_t getFrame0TopicId(const std::string& frame0);
uint32_t getFrame0Version(const std::string& frame0);

// A printable name for the subscribers of a topic frame, for log lines:
// "0x<topic id>/v<version>", or the frame in hex when it is not 8 bytes long.
std::string getSubscriberId(const std::string& topicIdFrame);

// The next frame of the socket's current message, waiting for it when needed.
// Throws zmq::error_t on a socket error and TavoException when the socket's
// receive time-out passes first.
std::string readFrame(zmq::socket_t& socket);
// The same into `frame`, without copying it out of ZeroMQ's buffer.
void readFrame(zmq::socket_t& socket, zmq::message_t& frame);

// True when the frame received last is followed by another of its message.
bool getSocketHasRcvMore(zmq::socket_t& socket);

// Throws TavoException "Malformed message, missing frames" unless another
// frame of the current message follows.
void requireMoreFrames(zmq::socket_t& socket);
// The same for the message that `frame`, the frame received last, belongs to.
void requireMoreFrames(const zmq::message_t& frame);

// Receives and drops the rest of the current message; returns at once at a
// message boundary.
void discardFrames(zmq::socket_t& socket);

// The routing id of a socket: for the DEALERs of VynTavo::createDealer, the
// name under which their owner registers.
std::string getSocketIdentity(zmq::socket_t& socket);

}  // namespace quon::tavo::util
