// Publishers: the PUB socket of each publishing endpoint and the
// registrations of the publishers that send there.
#include <future>
#include <iterator>

#include <tavo/LogMacros.hpp>

#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>

#include "Limits.hpp"
#include "ListenerRelease.hpp"
#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// How long an unregistration waits at most for the poller to come to it:
// as long as an entity's close waits for its answer.
constexpr std::chrono::milliseconds UNREGISTRATION_WAIT{5000};

}  // namespace

void Poller::registerPublisher(const std::string& endpoint, const std::string& identity,
                               const std::weak_ptr<EventsHandler>& handler) {
    call([this, endpoint, identity, handler] {
        if (auto previous = findByIdentity(identity)) {
            TAVO_LOG_WARN(logger_, "DEALER " << identity << " registered again; its earlier registration ends");
            drop(previous);
        }
        std::shared_ptr<PubEndpoint> pub;
        if (const auto found = pubs_.find(endpoint); found != pubs_.end()) pub = found->second;
        // The clients' connections still to come keep their room, which a
        // publisher's socket would otherwise take.
        const std::size_t kept = descriptorsKeptForClients();
        if (pub) requireDescriptors(logger_, "Cannot make another publisher at " + endpoint, kept);
        if (!pub) {
            try {
                zmq::socket_t socket(context_, zmq::socket_type::pub);
                socket.set(zmq::sockopt::linger, static_cast<int>(PUB_LINGER_MS.count()));
                // A PUB drops silently past a subscriber's high-water mark.
                // With no-drop it refuses the send instead: all that tells
                // the publisher that a subscriber does not keep up
                // (PubEndpoint::publish then sends to the others).
                socket.set(zmq::sockopt::sndhwm, sendHighWaterMark_);
                socket.set(zmq::sockopt::xpub_nodrop, 1);
                socket.set(zmq::sockopt::ipv6, 1);
                // ZeroMQ ends the process when it finds no descriptor to look
                // up the interfaces with while it binds.
                requireDescriptors(logger_, "Cannot bind publisher endpoint " + endpoint, BIND_DESCRIPTORS + kept);
                bindAfterOwnClose(socket, endpoint);
                pub = std::make_shared<PubEndpoint>(std::move(socket), endpoint, drops_);
            } catch (const zmq::error_t& e) {
                failSocket(logger_, "Cannot bind publisher endpoint " + endpoint, e);
            }
            pubs_[endpoint] = pub;
        }
        auto registration = std::make_shared<Registration>();
        registration->kind = Registration::Kind::Publisher;
        registration->handler = handler;
        registration->identity = identity;
        registration->endpoint = endpoint;
        registration->pub = pub;
        registration->pubLink = std::make_shared<PubLink>(pub, identity);
        ++pub->users;
        routes_[identity] = registration;
        queueEvent(registration, REGISTERED);
    });
    deliverEventsOf(handler);
}

// The endpoint's own listener, closed by this poller a moment ago, may
// still hold the port: the make waits for it (only then), rather than fail.
void Poller::bindAfterOwnClose(zmq::socket_t& socket, const std::string& endpoint) {
    const auto now = Clock::now();
    for (auto it = closedListeners_.begin(); it != closedListeners_.end();) {
        it = now - it->second.closedAt > LISTENER_CLOSE_WAIT ? closedListeners_.erase(it) : std::next(it);
    }
    try {
        socket.bind(endpoint);
        return;
    } catch (const zmq::error_t& e) {
        const auto closed = closedListeners_.find(endpoint);
        if (e.num() != EADDRINUSE || closed == closedListeners_.end()) throw;
        if (!awaitListenerClosed(closed->second.address, closed->second.closedAt + LISTENER_CLOSE_WAIT)) throw;
    }
    socket.bind(endpoint);
}

void Poller::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 const std::weak_ptr<EventsHandler>& handler) {
    // The listener that the unregistration closed, when it was the
    // endpoint's last publisher: the caller waits for its port below.
    auto released = std::make_shared<std::promise<std::string>>();
    std::future<std::string> closed = released->get_future();
    unregister([this, endpoint, identity, handler, released] {
        // What the publisher sent before it unregistered still goes out.
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        std::string address;
        if (registration && registration->kind == Registration::Kind::Publisher && registration->endpoint == endpoint) {
            address = drop(registration);
        }
        if (!handler.expired()) events_.push_back(Event{handler, nullptr, UNREGISTERED, registration});
        released->set_value(address);
    }, handler, nullptr);
    // Inside another middleware's listener the poller may be waiting for
    // this very thread: the port comes free a moment later, and a make of
    // this process there waits for it (bindAfterOwnClose). A forked child
    // has no poller thread to run the unregistration at all.
    if (process_.inherited() || (!isPollerThread() && util::insideListenerThreadMark())) return;
    // Waiting for the poller is what a make does too, and watched as its
    // wait is; bounded all the same, since the entity's close goes on
    // whatever the answer.
    const bool answered = util::waitWatched(Clock::now() + UNREGISTRATION_WAIT, [&closed](Clock::time_point end) {
        return closed.wait_until(end) == std::future_status::ready;
    });
    if (!answered) return;
    std::string address;
    try {
        address = closed.get();
    } catch (const std::future_error&) {
        // The poller had stopped: nothing was left to close.
        return;
    }
    if (!address.empty()) awaitListenerClosed(address, Clock::now() + LISTENER_CLOSE_WAIT);
}

std::shared_ptr<vyn::PublisherLink> Poller::publisherLink(const std::string& identity) {
    std::shared_ptr<vyn::PublisherLink> link;
    call([&] {
        const auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Publisher) link = registration->pubLink;
    });
    return link;
}


}  // namespace quon::tavo::vyn::detail
