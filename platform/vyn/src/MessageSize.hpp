#pragma once
// "vyn.maxMessageSize" between peers. ZeroMQ drops a larger frame where it
// arrives while it reads its length, before the message exists: it tells the
// receiver nothing (neither size nor sender), and closes the connection, so
// that the sender's call waits for a reply that cannot come. So each side
// tells its limit to the other when they connect (ZeroMQ connection
// metadata), and a sender refuses, at once and saying why, what its own limit
// or its peer's would drop.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <zmq.hpp>

#include "Limits.hpp"

namespace quon::tavo::vyn::detail {

// ZMQ_METADATA, a draft option of ZeroMQ 4.3 that its releases honour; a
// build that refuses it leaves the peers with their own limits only.
inline constexpr int METADATA_OPTION = 95;
inline constexpr const char* LIMIT_PROPERTY = "X-Vyn-Max-Message-Size";

inline void announceLimit(zmq::socket_t& socket, std::int64_t limit) {
    const std::string property = std::string(LIMIT_PROPERTY) + ":" + std::to_string(limit);
    (void)zmq_setsockopt(socket.handle(), METADATA_OPTION, property.data(), property.size());
}

// The limit the peer of the connection that `message` came on announced; 0
// when it told none (or nothing usable).
inline std::int64_t announcedLimit(const zmq::message_t& message) {
    const char* text = zmq_msg_gets(message.handle(), LIMIT_PROPERTY);
    if (text == nullptr) return 0;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1) return 0;
    return value;
}

// Why a frame of `bytes` may not go, or nothing: it is larger than `own`,
// this process's limit, or than `peers` (0: unknown), the limit of `peer`.
// "<what> of <bytes> bytes is larger than vyn.maxMessageSize[ of <peer>],
// <limit> bytes: not sent".
inline std::string oversize(const char* what, std::size_t bytes, std::int64_t own, std::int64_t peers,
                            const std::string& peer) {
    const auto size = static_cast<std::uint64_t>(bytes);
    if (size > static_cast<std::uint64_t>(own) && (peers == 0 || own <= peers)) {
        return std::string(what) + " of " + std::to_string(size) + " bytes is larger than " + MAX_MESSAGE_SIZE.key +
               ", " + std::to_string(own) + " bytes: not sent";
    }
    if (peers != 0 && size > static_cast<std::uint64_t>(peers)) {
        return std::string(what) + " of " + std::to_string(size) + " bytes is larger than " + MAX_MESSAGE_SIZE.key +
               " of " + peer + ", " + std::to_string(peers) + " bytes: not sent";
    }
    return std::string();
}

}  // namespace quon::tavo::vyn::detail
