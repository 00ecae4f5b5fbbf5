#pragma once
// What the poller keeps of one registered entity.
#include <chrono>
#include <memory>
#include <string>

#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>

#include "ClientLink.hpp"
#include "HostLookup.hpp"
#include "Poller.hpp"
#include "PublisherEndpoint.hpp"

namespace quon::tavo::vyn::detail {

struct Poller::Registration {
    enum class Kind { Publisher, Subscriber, Client };

    Kind kind;
    std::weak_ptr<EventsHandler> handler;
    // What REGISTERED hands over and POLLER_READABLE is about: the SUB socket
    // of a subscriber, the reading end of a client's reply channel.
    std::shared_ptr<zmq::socket_t> socket;
    bool active = true;
    std::string identity;  // of the entity's DEALER (publishers, clients)
    std::string endpoint;  // where its traffic goes or comes from

    std::shared_ptr<PubEndpoint> pub;
    std::shared_ptr<PubLink> pubLink;

    // Clients: `link` talks to the server, `feed` writes into `socket`.
    std::shared_ptr<Link> link;
    std::unique_ptr<zmq::socket_t> feed;
    // Replies fed that the client has not read yet.
    bool unread = false;
    // Until then the entity is neither polled nor read: it asked the poller
    // to come back later (Poller::readLater). The epoch while it reads.
    Clock::time_point readAgainAt{};
    std::string topicIdFrame;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds probeDelay = FIRST_PROBE_DELAY;
    long liveness = 3;
    // Told CONNECTED, and not DISCONNECTED since.
    bool connected = false;
    // Told CONNECTION_LOST since: the heartbeats still watch the server, and
    // its next answer tells CONNECTED again.
    bool toldLost = false;
    bool everConnected = false;
    std::string uri;
    Clock::time_point registeredAt;
    Clock::time_point lastHeard;
    Clock::time_point nextBeat;
    Clock::time_point nextWaitWarning;

    // Subscribers: reads the connection events of `socket` until the first
    // connection to the publisher has been seen; none after.
    std::unique_ptr<zmq::socket_t> monitor;
    // Subscribers: whether the publisher's host resolves, until it is told.
    std::shared_ptr<HostLookup> lookup;
};

}  // namespace quon::tavo::vyn::detail
