#pragma once
// The PUB socket of a publishing endpoint, shared by the process's publishers
// of that endpoint, and each registered publisher's link onto it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>
#include <zmq.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/util/LogThrottle.hpp>

#include "Listener.hpp"
#include "Poller.hpp"
#include "SocketSends.hpp"

namespace quon::tavo::vyn::detail {

// What the PUB endpoints drop: samples for subscribers that do not keep up
// (as far as ZeroMQ tells, see PubEndpoint::publish), and messages of
// publishers whose registration has ended.
struct Poller::Drops {
    explicit Drops(log4cplus::Logger logger) : logger(std::move(logger)) {}
    std::atomic<std::uint64_t> count{0};
    util::LogThrottle log;
    util::LogThrottle strayLog;
    log4cplus::Logger logger;
};

// The PUB socket bound at one endpoint. Its publishers' threads (through
// their links) and the poller (relaying what came on a DEALER) send on it,
// one at a time under `mutex`. It closes when its last publisher leaves, so
// that the endpoint is free at once, whoever still holds a link: that
// publisher's own thread closes it as it unregisters (takeIfLast), else the
// poller as the registration ends.
struct Poller::PubEndpoint {
    // Binds the socket at `at` (Listener), or throws zmq::error_t.
    PubEndpoint(zmq::socket_t pubSocket, std::string at, std::shared_ptr<Drops> sharedDrops)
        : socket(std::make_unique<zmq::socket_t>(std::move(pubSocket))),
          listener(std::make_unique<Listener>(*socket, at)),
          endpoint(std::move(at)),
          drops(std::move(sharedDrops)) {}

    // One whole message to every subscriber that has room for it, or none
    // when the socket has been closed. The socket refuses with ZMQ_XPUB_NODROP
    // when one subscriber's queue is full: that refusal is all ZeroMQ tells of
    // a subscriber that does not keep up, and it is counted and logged; the
    // message then goes again without it, to the subscribers that have room,
    // and is dropped for the full one alone. ZeroMQ then leaves that
    // subscriber out, without a word, until its connection has taken most
    // of what was queued for it (all but 1,024 messages, or half of a mark
    // of 2,048 or less), so the next refusal comes only once it has filled
    // again. ZeroMQ takes a multi-part message whole, for each subscriber,
    // once its first frame is in. The count, VynTavo::droppedSamples, grows
    // by one for each refused send, however many subscribers' queues were
    // full.
    void publish(zmq::message_t* parts, std::size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!socket || sendNow(*socket, parts, count)) return;
            sendDropping(parts, count);
        }
        const std::uint64_t dropped = ++drops->count;
        std::string note;
        if (drops->log.admit(note)) {
            TAVO_LOG_WARN(drops->logger, "A subscriber of "
                                             << endpoint
                                             << " does not keep up: its queue is full, and samples are dropped for it "
                                                "alone, without telling it, until it has taken most of its queue ("
                                             << dropped << " samples in all found one or more subscribers' queues full)"
                                             << note);
        }
    }

    // Under `mutex`. A PUB that drops never refuses a send.
    void sendDropping(zmq::message_t* parts, std::size_t count) {
        socket->set(zmq::sockopt::xpub_nodrop, 0);
        try {
            (void)sendNow(*socket, parts, count);
        } catch (...) {
            socket->set(zmq::sockopt::xpub_nodrop, 1);
            throw;
        }
        socket->set(zmq::sockopt::xpub_nodrop, 1);
    }

    // Poller thread: a publisher that sends here, unless the endpoint is
    // closing; false then.
    bool join(const std::string& identity) {
        std::lock_guard<std::mutex> lock(mutex);
        if (released) return false;
        identities.push_back(identity);
        return true;
    }

    // Poller thread, as a publisher's registration ends: true when it was
    // the last.
    bool leave(const std::string& identity) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = std::find(identities.begin(), identities.end(), identity);
        if (found != identities.end()) identities.erase(found);
        return identities.empty();
    }

    // The socket and its listener, taken out of the endpoint to be closed.
    struct Closing {
        std::unique_ptr<zmq::socket_t> socket;
        std::unique_ptr<Listener> listener;
        // Returns once ZeroMQ has closed the listener: the port is free.
        void close() {
            if (listener) listener->close();
            listener.reset();
            socket.reset();
        }
    };

    // The thread of the publisher `identity` as it unregisters: when it is
    // the endpoint's last, takes the socket out, for the caller to close.
    // Nothing is sent there any more, and a make at the endpoint meanwhile
    // waits for the listener (Listener).
    Closing takeIfLast(const std::string& identity) {
        std::lock_guard<std::mutex> lock(mutex);
        if (released || identities.size() != 1 || identities.front() != identity) return Closing{};
        if (listener) listener->announceClose();
        return takeLocked();
    }

    // Closes the socket, once ZeroMQ has closed its listener; nothing when it
    // was taken already.
    void close() {
        Closing closing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = takeLocked();
        }
        // Outside the lock: what still sends here finds no socket, rather
        // than wait for the listener.
        closing.close();
    }

    Closing takeLocked() {
        released = true;
        return Closing{std::move(socket), std::move(listener)};
    }

    // Poller thread: the refusal that keeps a peer from connecting now, or 0
    // (Listener::acceptRefusal).
    int acceptRefusal() {
        std::lock_guard<std::mutex> lock(mutex);
        return listener ? listener->acceptRefusal() : 0;
    }

    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
    // Destroyed before the socket, which it needs to close.
    std::unique_ptr<Listener> listener;
    const std::string endpoint;
    const std::shared_ptr<Drops> drops;
    // Under `mutex`: the identities of the publishers registered here, and
    // whether the endpoint is closing, which no publisher joins any more.
    std::vector<std::string> identities;
    bool released = false;
    // When a peer could not connect here (poller thread).
    util::LogThrottle refusalLog{1, std::chrono::seconds(10)};
};

struct Poller::PubLink : vyn::PublisherLink {
    PubLink(std::shared_ptr<PubEndpoint> endpoint, std::string dealer)
        : pub(std::move(endpoint)), identity(std::move(dealer)) {}

    void send(zmq::message_t& frame, bool more) override {
        if (stopped.load()) {
            // The libraries' last exit work has stopped the poller, after the
            // program's own: a thread of the program that publishes still is
            // told, rather than left to believe it was sent.
            staged.clear();
            throw TavoException("The program is ending: the vyn middleware has stopped, nothing more is sent at " +
                                pub->endpoint);
        }
        staged.push_back(std::move(frame));
        if (more) return;
        if (ended.load()) {
            // Published while its publisher closed on another thread (the
            // end of a Python program closes what is left open, under the
            // publishes of its daemon threads), once the end of the program
            // has stopped the poller, or by whoever kept the link: the
            // program's own doing, worth no warning.
            staged.clear();
            std::string note;
            if (pub->drops->strayLog.admit(note)) {
                TAVO_LOG_DEBUG(pub->drops->logger, "Dropping a message from DEALER "
                                                        << identity << " of this process: its registration has ended"
                                                        << note);
            }
            return;
        }
        try {
            pub->publish(staged.data(), staged.size());
        } catch (...) {
            // The last frame goes back to the caller, who may offer it again.
            frame = std::move(staged.back());
            staged.pop_back();
            throw;
        }
        staged.clear();
    }

    void restart() override { staged.clear(); }

    const std::shared_ptr<PubEndpoint> pub;
    const std::string identity;
    // Set by the poller when the registration ends, and with `stopped` when
    // the poller itself does.
    std::atomic<bool> ended{false};
    std::atomic<bool> stopped{false};
    // The publisher's thread only; kept, with its capacity, between messages.
    std::vector<zmq::message_t> staged;
};

}  // namespace quon::tavo::vyn::detail
