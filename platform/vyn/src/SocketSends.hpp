#pragma once
// Whole messages on the sockets the poller shares or relays through.
#include <cstddef>
#include <vector>

#include <zmq.hpp>

#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/Interrupted.hpp>

namespace quon::tavo::vyn::detail {

// One whole message, without blocking: false when the socket cannot take it.
inline bool sendNow(zmq::socket_t& socket, zmq::message_t* parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const zmq::send_flags flags =
            i + 1 < count ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
        // ZeroMQ admits a multi-part message whole once its first part is in;
        // a part that a signal kept out goes again, after those that went.
        if (!retryInterrupted([&] { return socket.send(parts[i], flags); })) return false;
    }
    return true;
}

inline std::vector<zmq::message_t> receiveRest(zmq::socket_t& socket, zmq::message_t first) {
    std::vector<zmq::message_t> parts;
    parts.push_back(std::move(first));
    while (util::getSocketHasRcvMore(socket)) {
        parts.emplace_back();
        (void)retryInterrupted([&] { return socket.recv(parts.back()); });
    }
    return parts;
}

}  // namespace quon::tavo::vyn::detail
