#pragma once
// Real-socket helpers for the vyn publish/subscribe tests: free ports of
// 127.0.0.1 and a plain ZeroMQ SUB socket that sees exactly what a vyn
// subscriber of a topic would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include <tavo/vyn/Frames.hpp>

#include "vyn.pb.h"

namespace pubsubtest {

using Frames = std::vector<std::string>;
using namespace std::chrono_literals;

// Binds 127.0.0.1:port (0: any free port) and returns the port, or 0 when
// it is taken. `keep` leaves the socket open and returns its descriptor.
inline int bindLoopback(int port, int* keep = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // Connections of an earlier test may linger in TIME_WAIT; a listener may not.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return 0;
    }
    if (keep) {
        *keep = fd;
    } else {
        ::close(fd);
    }
    return ntohs(address.sin_port);
}

inline std::string freePort() {
    const int port = bindLoopback(0);
    if (port == 0) throw std::runtime_error("no free port");
    return std::to_string(port);
}

// True once nobody listens on the port any more, that is once the middleware
// has closed the PUB socket of its last publisher there.
inline bool waitUntilReleased(const std::string& port, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        if (bindLoopback(std::stoi(port)) != 0) return true;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Waits until `shared` is its holder's alone. The middleware's poller thread
// holds an entity for as long as it delivers an event to it, and may so be
// the one to destroy it, and with it the middleware instance; a test that
// ended first would leave that thread running into the process's exit.
template <class T>
bool waitUntilSoleOwner(const std::shared_ptr<T>& shared, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (shared.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline quon::tavo::vyn::rr::VynHeader parseHeader(const std::string& bytes) {
    quon::tavo::vyn::rr::VynHeader header;
    if (!header.ParseFromString(bytes)) throw std::runtime_error("header does not parse");
    return header;
}

class RawSubscriber {
public:
    RawSubscriber(const std::string& port, const std::string& topic) : socket_(context_, zmq::socket_type::sub) {
        socket_.set(zmq::sockopt::linger, 0);
        // The publisher's endpoint may be bound only after this connects.
        socket_.set(zmq::sockopt::reconnect_ivl, 10);
        socket_.set(zmq::sockopt::subscribe,
                    quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(topic)));
        socket_.connect("tcp://127.0.0.1:" + port);
    }

    // The next whole message, or none within `timeout`. Generous, since a
    // loaded machine (sanitizers, parallel tests) can hold a sample back
    // for seconds.
    Frames receive(std::chrono::milliseconds timeout = 10s) {
        zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) == 0) return {};
        Frames frames;
        do {
            zmq::message_t part;
            (void)socket_.recv(part);
            frames.push_back(part.to_string());
        } while (socket_.get(zmq::sockopt::rcvmore));
        return frames;
    }

    // Publishes probes until one arrives, so that the subscription has
    // reached the publisher; then drops the probes still on the way.
    void join(const std::function<void()>& publishProbe, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            publishProbe();
            if (!receive(20ms).empty()) {
                while (!receive(50ms).empty()) {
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

}  // namespace pubsubtest
