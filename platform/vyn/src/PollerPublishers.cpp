// Publishers: the PUB socket of each publishing endpoint and the
// registrations of the publishers that send there.
#include <cstring>

#include <tavo/LogMacros.hpp>

#include "Limits.hpp"
#include "Listener.hpp"
#include "PublisherEndpoint.hpp"
#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {

void Poller::registerPublisher(const std::string& endpoint, const std::string& identity,
                               const std::weak_ptr<EventsHandler>& handler) {
    // A listener of this process at the endpoint that is closing is waited
    // for here, on the caller's thread, never on the poller's: every other
    // entity of the poller goes on meanwhile, and a server's close that waits
    // for its service, which may wait for the poller, cannot hold it.
    const std::string refusal = "Cannot bind publisher endpoint " + endpoint;
    do {
        awaitClosingListeners(endpoint, refusal);
    } while (!registerPublisherNow(endpoint, identity, handler));
    deliverEventsOf(handler);
}

bool Poller::registerPublisherNow(const std::string& endpoint, const std::string& identity,
                                  const std::weak_ptr<EventsHandler>& handler) {
    bool registered = false;
    call([this, endpoint, identity, handler, &registered] {
        if (auto previous = findByIdentity(identity)) {
            TAVO_LOG_WARN(logger_, "DEALER " << identity << " registered again; its earlier registration ends");
            drop(previous);
        }
        // The clients' connections still to come keep their room, which a
        // publisher's socket would otherwise take.
        const std::size_t kept = descriptorsKeptForClients();
        std::shared_ptr<PubEndpoint> pub;
        if (const auto found = pubs_.find(endpoint); found != pubs_.end()) {
            requireDescriptors(logger_, "Cannot make another publisher at " + endpoint, kept);
            // One whose last publisher is closing it is left to close.
            if (found->second->join(identity)) pub = found->second;
        }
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
                requireDescriptors(logger_, "Cannot bind publisher endpoint " + endpoint, BIND_DESCRIPTORS + kept);
                pub = std::make_shared<PubEndpoint>(std::move(socket), endpoint, drops_);
            } catch (const OwnCloseUnderWay&) {
                return;
            } catch (const zmq::error_t& e) {
                failSocket(logger_, "Cannot bind publisher endpoint " + endpoint, e);
            }
            (void)pub->join(identity);
            std::lock_guard<std::mutex> lock(pubsMutex_);
            pubs_[endpoint] = pub;
        }
        auto registration = std::make_shared<Registration>();
        registration->kind = Registration::Kind::Publisher;
        registration->handler = handler;
        registration->identity = identity;
        registration->endpoint = endpoint;
        registration->pub = pub;
        registration->pubLink = std::make_shared<PubLink>(pub, identity);
        routes_[identity] = registration;
        queueEvent(registration, REGISTERED);
        registered = true;
    });
    return registered;
}

void Poller::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 const std::weak_ptr<EventsHandler>& handler) {
    // The endpoint's last publisher closes it on its own thread, while the
    // poller unregisters it: the port is free once this returns, without a
    // wait for the poller (which inside another middleware's listener may be
    // waiting for this very thread). A forked child has none of ZeroMQ's
    // threads to close anything with, nor a poller to run the unregistration.
    PubEndpoint::Closing closing;
    if (!process_.inherited()) {
        std::shared_ptr<PubEndpoint> pub;
        {
            std::lock_guard<std::mutex> lock(pubsMutex_);
            if (const auto found = pubs_.find(endpoint); found != pubs_.end()) pub = found->second;
        }
        if (pub) closing = pub->takeIfLast(identity);
    }
    unregister([this, endpoint, identity, handler] {
        // What the publisher sent on its DEALER before it unregistered still
        // goes out, but to an endpoint it closed as its last (a registered
        // publisher sends straight onto the PUB).
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Publisher && registration->endpoint == endpoint) {
            drop(registration);
        }
        if (!handler.expired()) events_.push_back(Event{handler, nullptr, UNREGISTERED, registration});
    }, handler, nullptr);
    closing.close();
}

void Poller::checkPublisherAccepts() {
    for (const auto& [endpoint, pub] : pubs_) {
        const int refusal = pub->acceptRefusal();
        std::string note;
        if (refusal != 0 && pub->refusalLog.admit(note)) {
            TAVO_LOG_ERROR(logger_, socketFailure("A peer could not connect to the vyn publisher endpoint " + endpoint +
                                                      ": its connection cannot be accepted",
                                                  refusal, std::strerror(refusal))
                                        << note);
        }
    }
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
