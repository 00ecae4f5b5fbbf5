// Publishers: the PUB socket of each publishing endpoint and the
// registrations of the publishers that send there.
#include <tavo/LogMacros.hpp>


#include "Limits.hpp"
#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {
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
                // A PUB drops silently past its high-water mark. With
                // no-drop it refuses the send instead, so that the relay can
                // count and report what a slow subscriber loses.
                socket.set(zmq::sockopt::sndhwm, sendHighWaterMark_);
                socket.set(zmq::sockopt::xpub_nodrop, 1);
                socket.set(zmq::sockopt::ipv6, 1);
                // ZeroMQ ends the process when it finds no descriptor to look
                // up the interfaces with while it binds.
                requireDescriptors(logger_, "Cannot bind publisher endpoint " + endpoint, BIND_DESCRIPTORS + kept);
                socket.bind(endpoint);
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

void Poller::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 const std::weak_ptr<EventsHandler>& handler) {
    unregister([this, endpoint, identity, handler] {
        // What the publisher sent before it unregistered still goes out.
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Publisher && registration->endpoint == endpoint) {
            drop(registration);
        }
        if (!handler.expired()) events_.push_back(Event{handler, nullptr, UNREGISTERED, registration});
    }, handler, nullptr);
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
