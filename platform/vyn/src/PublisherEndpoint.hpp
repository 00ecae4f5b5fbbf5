#pragma once
// The PUB socket of a publishing endpoint, shared by the process's publishers
// of that endpoint, and each registered publisher's link onto it.
#include <atomic>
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
// one at a time under `mutex`; the poller closes it when its last publisher
// leaves, so that the endpoint is free at once, whoever still holds a link.
struct Poller::PubEndpoint {
    PubEndpoint(zmq::socket_t pubSocket, std::string at, std::shared_ptr<Drops> sharedDrops)
        : socket(std::make_unique<zmq::socket_t>(std::move(pubSocket))),
          endpoint(std::move(at)),
          boundAddress(socket->get(zmq::sockopt::last_endpoint)),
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
    // once its first frame is in.
    void publish(zmq::message_t* parts, std::size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!socket || sendNow(*socket, parts, count)) return;
            sendDropping(parts, count);
        }
        const std::uint64_t dropped = ++drops->count;
        std::string note;
        if (drops->log.admit(note)) {
            TAVO_LOG_WARN(drops->logger, "A subscriber of " << endpoint << " does not keep up: samples are dropped "
                                          "for it alone until it has taken most of its queue ("
                                                             << dropped << " times in all)" << note);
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

    // The address whose listener this closed, or an empty one when the
    // socket was closed already.
    std::string close() {
        std::lock_guard<std::mutex> lock(mutex);
        if (!socket) return std::string();
        socket.reset();
        return boundAddress;
    }

    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
    const std::string endpoint;
    // What the socket is bound to, as ZeroMQ resolved it.
    const std::string boundAddress;
    const std::shared_ptr<Drops> drops;
    int users = 0;  // poller thread only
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
