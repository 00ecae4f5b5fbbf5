#pragma once
// Plain ZeroMQ peers for tests: they send frames exactly as given and show
// exactly what arrived, so that a test can make up or inspect messages no
// middleware entity would send.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace kesh::testing {

using Frames = std::vector<std::string>;

// Sends one multipart message; false when the socket would block (with
// zmq::send_flags::dontwait) on any frame.
inline bool sendFrames(zmq::socket_t& socket, const Frames& frames,
                       zmq::send_flags flags = zmq::send_flags::dontwait) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto more = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (!socket.send(zmq::buffer(frames[i]), flags | more)) return false;
    }
    return true;
}

// The next whole message, waiting for it.
inline Frames receiveFrames(zmq::socket_t& socket) {
    Frames frames;
    do {
        zmq::message_t part;
        (void)socket.recv(part);
        frames.push_back(part.to_string());
    } while (socket.get(zmq::sockopt::rcvmore));
    return frames;
}

// The next whole message when one is there, without waiting for it; none
// (no frames) when the socket holds no message.
inline Frames tryReceiveFrames(zmq::socket_t& socket) {
    zmq::message_t first;
    if (!socket.recv(first, zmq::recv_flags::dontwait)) return {};
    Frames frames{first.to_string()};
    while (socket.get(zmq::sockopt::rcvmore)) {
        zmq::message_t part;
        (void)socket.recv(part);
        frames.push_back(part.to_string());
    }
    return frames;
}

// A SUB socket connected to 127.0.0.1:port, subscribed to the messages whose
// first frame starts with `subscription`.
class RawSubscriber {
public:
    RawSubscriber(const std::string& port, const std::string& subscription)
        : socket_(context_, zmq::socket_type::sub) {
        socket_.set(zmq::sockopt::linger, 0);
        // The publisher's endpoint may be bound only after this connects.
        socket_.set(zmq::sockopt::reconnect_ivl, 10);
        socket_.set(zmq::sockopt::subscribe, subscription);
        socket_.connect("tcp://127.0.0.1:" + port);
    }

    // The next whole message, or none within `timeout`. Generous, since a
    // loaded machine (sanitizers, parallel tests) can hold a sample back
    // for seconds.
    Frames receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) == 0) return {};
        return receiveFrames(socket_);
    }

    // Publishes probes until one arrives, so that the subscription has
    // reached the publisher; then drops the probes still on the way.
    void join(const std::function<void()>& publishProbe,
              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            publishProbe();
            if (!receive(std::chrono::milliseconds(20)).empty()) {
                while (!receive(std::chrono::milliseconds(50)).empty()) {
                }
                return;
            }
        }
        throw std::runtime_error("subscription never reached the publisher");
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// A PUB socket bound to 127.0.0.1 on a free port.
class RawPublisher {
public:
    RawPublisher() : socket_(context_, zmq::socket_type::pub) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.bind("tcp://127.0.0.1:0");
        const std::string endpoint = socket_.get(zmq::sockopt::last_endpoint);
        port_ = endpoint.substr(endpoint.rfind(':') + 1);
    }

    const std::string& port() const { return port_; }

    void send(const Frames& frames) { sendFrames(socket_, frames, zmq::send_flags::none); }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    std::string port_;
};

}  // namespace kesh::testing
