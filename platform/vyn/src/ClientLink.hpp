#pragma once
// A registered client's connection to its server (see vyn::ServerLink).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/Interrupted.hpp>

#include "MessageSize.hpp"
#include "Poller.hpp"
#include "SocketSends.hpp"
#include "WakeUp.hpp"

namespace quon::tavo::vyn::detail {

// Messages a client's link keeps while its server has not answered: ZeroMQ's
// own default queue length.
inline constexpr std::size_t LINK_WAITING_LIMIT = 1000;
// While a client's link has no connection it is probed after 1, 2, 4 ... ms,
// up to the heartbeat interval: a server that is up is found at once, one
// that is down costs little.
inline constexpr std::chrono::milliseconds FIRST_PROBE_DELAY{1};

struct Poller::Link : vyn::ServerLink {
    Link(std::shared_ptr<WakeUp> pollerWake, std::int64_t maxMessageSize, std::string serverEndpoint)
        : wake(std::move(pollerWake)), ownLimit(maxMessageSize), endpoint(std::move(serverEndpoint)) {}

    // The client may hold its link longer than the registration lasts.
    ~Link() override {
        std::lock_guard<std::mutex> lock(mutex);
        release();
    }

    Sent send(zmq::message_t* parts, std::size_t count, bool keep, std::int64_t tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!socket) return Sent::NO;
        try {
            // The connection the server answered on may be gone, and ZeroMQ
            // may have made a new one by itself, to a server that has not
            // answered.
            if (answered) readMonitor();
            // Nothing overtakes what waits.
            if (answered) flush();
            Sent sent = Sent::NO;
            if (!lossToTell && waiting.empty() && (answered || !keep) && sendOnSocket(parts, count)) {
                sent = Sent::NOW;
                if (keep) lastSent = tag;
            } else {
                // Refused by a connection lost since the monitor was read:
                // the message waits for the next one.
                if (answered) readMonitor();
                if (keep && !answered && waiting.size() < LINK_WAITING_LIMIT) {
                    waiting.push_back(Waiting{tag, std::vector<zmq::message_t>(std::make_move_iterator(parts),
                                                                               std::make_move_iterator(parts + count))});
                    sent = Sent::KEPT;
                }
            }
            lookForInput();
            return sent;
        } catch (const zmq::error_t&) {
            return Sent::NO;
        }
    }

    void withdraw(std::int64_t tag) override {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = std::find_if(waiting.begin(), waiting.end(), [tag](const Waiting& w) { return w.tag == tag; });
        if (it != waiting.end()) waiting.erase(it);
    }

    void withdrawAll() override {
        std::lock_guard<std::mutex> lock(mutex);
        waiting.clear();
    }

    bool everReached() override {
        std::lock_guard<std::mutex> lock(mutex);
        readMonitor();
        return reached;
    }

    std::optional<std::int64_t> lostThrough() override {
        std::lock_guard<std::mutex> lock(mutex);
        return lost;
    }

    // The poller's: the monitor's descriptor tells of an event.
    void readEvents() {
        std::lock_guard<std::mutex> lock(mutex);
        readMonitor();
    }

    // At a heartbeat: the connection's events, and what still waits for
    // room in the socket's queue. Whether the server has answered on the
    // connection ZeroMQ holds now.
    bool service() {
        std::lock_guard<std::mutex> lock(mutex);
        readMonitor();
        if (socket && answered) flush();
        return answered;
    }

    std::string refusal(std::size_t bytes) const override {
        const std::int64_t server = serverLimit.load(std::memory_order_relaxed);
        const auto size = static_cast<std::uint64_t>(bytes);
        if (size <= static_cast<std::uint64_t>(ownLimit) && (server == 0 || size <= static_cast<std::uint64_t>(server))) {
            return std::string();
        }
        return oversize("Request", bytes, ownLimit, server, "the server at " + endpoint);
    }

    // ZeroMQ holds a connection to the server that answers its own
    // heartbeats, whatever the server's threads are busy with.
    bool transportUp() {
        std::lock_guard<std::mutex> lock(mutex);
        readMonitor();
        return socket && peerConnected;
    }

    // The members below, and the sockets, are used with `mutex` held.

    // ZeroMQ tells of a connection made or lost on the monitor as soon as it
    // knows; its events are rare, and read here as its descriptor tells of
    // them, and before a message goes straight to the server. The server has
    // not answered on a connection ZeroMQ has made again by itself: the
    // server there may be another one (restarted on the same port, and
    // busy), and what goes to it waits for its answer, as on a new link.
    // What went out on the lost one is gone with it, as ZeroMQ sends nothing
    // again: once the poller has read what the lost connection brought, its
    // client fails the calls that are still unanswered.
    void readMonitor() {
        if (!monitor) return;
        try {
            zmq::message_t event;
            while (retryInterrupted([&] { return monitor->recv(event, zmq::recv_flags::dontwait); })) {
                std::uint16_t code = 0;
                if (event.size() >= sizeof code) std::memcpy(&code, event.data(), sizeof code);
                if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
                    peerConnected = reached = true;
                    if (leftovers == Leftovers::UNTIL_REMADE) {
                        // The poller reads the socket empty of what the lost
                        // connection brought, then probes the new one.
                        leftovers = Leftovers::UNTIL_DRAINED;
                        inputPending = true;
                        wake->signal();
                    }
                }
                if (code == ZMQ_EVENT_DISCONNECTED) {
                    peerConnected = false;
                    leftovers = Leftovers::UNTIL_REMADE;
                    if (answered) {
                        answered = false;
                        lossToTell = true;
                        inputPending = true;
                        reprobe = true;
                        wake->signal();
                    }
                }
                while (util::getSocketHasRcvMore(*monitor)) {
                    (void)retryInterrupted([&] { return monitor->recv(event); });
                }
            }
        } catch (const zmq::error_t&) {
            // The context is ending: nothing is sent any more either.
        }
    }

    // The socket and its monitor go, the monitor stopped first: ZeroMQ would
    // otherwise wait for ever to hand an event to a reader that is gone.
    void release() {
        if (socket && monitor) zmq_socket_monitor(socket->handle(), nullptr, 0);
        socket.reset();
        monitor.reset();
        peerConnected = false;
    }

    bool sendOnSocket(zmq::message_t* parts, std::size_t count) { return sendNow(*socket, parts, count); }

    // Whether a message of the server's version, just read, is the server's
    // first answer on the connection ZeroMQ holds now: not while what a lost
    // connection brought may still be read, nor when the monitor tells of a
    // loss that the message may belong to.
    bool answers() {
        if (answered || leftovers != Leftovers::NONE) return false;
        readMonitor();
        return leftovers == Leftovers::NONE;
    }

    // The server has answered on this connection: what waited for it leaves.
    void answer() {
        answered = true;
        flush();
    }

    // A heartbeat that is not kept: the server echoes it once its thread
    // reads, on whichever connection ZeroMQ holds; none while what a lost
    // connection brought is still to be read (lossToTell).
    bool probe(const std::string& topicIdFrame) {
        if (lossToTell) return false;
        zmq::message_t parts[2];
        parts[0].rebuild(topicIdFrame.data(), topicIdFrame.size());
        const bool sent = sendOnSocket(parts, 2);
        lookForInput();
        return sent;
    }

    // What waits leaves, oldest first, while the socket takes it.
    void flush() {
        while (!waiting.empty() && sendOnSocket(waiting.front().parts.data(), waiting.front().parts.size())) {
            lastSent = waiting.front().tag;
            waiting.pop_front();
        }
    }

    // After a use of the socket: its descriptor may no longer tell of input
    // that this use has taken notice of. Not while what a lost connection
    // brought is still to be read: the poller was woken for it.
    void lookForInput() {
        if (!lossToTell && !inputPending.load() &&
            (retryInterrupted([this] { return socket->get(zmq::sockopt::events); }) & ZMQ_POLLIN)) {
            inputPending = true;
            wake->signal();
        }
    }

    const std::shared_ptr<WakeUp> wake;
    // This instance's "vyn.maxMessageSize", and the server's as its
    // connection told it (0 until then).
    const std::int64_t ownLimit;
    std::atomic<std::int64_t> serverLimit{0};
    const std::string endpoint;
    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
    // Reads the connection events of `socket`.
    std::unique_ptr<zmq::socket_t> monitor;
    // The server has answered on the connection the socket holds: messages
    // go straight to it, and what cannot go now is not kept.
    bool answered = false;
    // ZeroMQ puts all that a connection brought into the socket's queue
    // before it tells of the connection's loss, and makes the next one only
    // after that. What is read after a loss was told may still be the lost
    // connection's, until the next connection has been told and the socket
    // then read empty; it answers nothing.
    enum class Leftovers { NONE, UNTIL_REMADE, UNTIL_DRAINED };
    Leftovers leftovers = Leftovers::NONE;
    // ZeroMQ holds a connection to the server (as far as the monitor has
    // been read).
    bool peerConnected = false;
    // The tag of the last message with `keep` that left, and that of the
    // last one that had left when a connection the server had answered on
    // was lost (lostThrough()). Messages with `keep` leave in the order they
    // were handed to send(), so one tag tells which are gone.
    std::optional<std::int64_t> lastSent;
    std::optional<std::int64_t> lost;
    // Such a connection was lost: the poller tells its client once it has
    // read what the connection brought. Until then the socket is only read:
    // ZeroMQ drops what it still holds of a lost connection as soon as any
    // other use of the socket (a send, a look at its events) lets it take
    // notice of the end.
    bool lossToTell = false;
    // ZeroMQ has completed a connection to the server, on this socket or an
    // earlier one of the link.
    bool reached = false;
    struct Waiting {
        std::int64_t tag;
        std::vector<zmq::message_t> parts;
    };
    std::deque<Waiting> waiting;
    // Input may be waiting although the descriptor does not tell.
    std::atomic<bool> inputPending{false};
    // The server's answer went with its connection: the poller probes the
    // link again, from its first delay.
    std::atomic<bool> reprobe{false};
    // The descriptors of `socket` and `monitor`; poller thread only.
    int fd = -1;
    int monitorFd = -1;
};

}  // namespace quon::tavo::vyn::detail
