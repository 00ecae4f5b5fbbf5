// Clients: each registered client's link to its server, its reply channel,
// and the heartbeats that tell whether the server answers.
#include <algorithm>
#include <iomanip>

#include <tavo/LogMacros.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

#include "MessageSize.hpp"
#include "Registration.hpp"
#include "SocketSends.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// At most this many descriptors are kept free for connections still to be
// made: a process with many clients of a server that is down pays no more
// than this for each new one.
constexpr std::size_t MAX_DESCRIPTORS_KEPT = 64;

// A count or a duration of at least 1; anything else is refused.
long positiveProperty(const Properties& properties, const std::string& key, long defaultValue) {
    return util::getLongProperty(properties, key, defaultValue, 1, INT32_MAX);
}

}  // namespace

std::size_t Poller::descriptorsKeptForClients() const {
    std::size_t waiting = 0;
    for (const auto& other : receivers_) {
        waiting += other->kind == Registration::Kind::Client && !other->connected ? 1 : 0;
    }
    return std::min(waiting, MAX_DESCRIPTORS_KEPT);
}

// A fresh socket for the link, so that nothing queued for a lost server
// reaches one that comes back. ZMQ_IMMEDIATE: the socket queues nothing for a
// server it has no connection to.
//
// ZeroMQ's own heartbeats (ZMTP PING and PONG, answered by the server's
// ZeroMQ thread) tell whether the connection lives while the server's
// threads are busy: a server that has stopped answering them for all but one
// of the client's silent intervals has its connection closed, and is then
// counted lost after the client's last silent interval.
void Poller::connectLink(Registration& client) {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::maxmsgsize, maxMessageSize_);
    socket->set(zmq::sockopt::ipv6, 1);
    socket->set(zmq::sockopt::immediate, 1);
    const auto interval = static_cast<int>(client.interval.count());
    socket->set(zmq::sockopt::heartbeat_ivl, interval);
    socket->set(zmq::sockopt::heartbeat_timeout,
                static_cast<int>(std::min<long long>(INT32_MAX, interval * std::max(1L, client.liveness - 1))));
    announceLimit(*socket, maxMessageSize_);
    // With ZMQ_IMMEDIATE a send fails alike for a full queue and for a lost
    // connection; the monitor tells the two apart.
    const std::string monitorEndpoint = "inproc://vyn-link-monitor-" + std::to_string(++linkMonitorCount_);
    if (zmq_socket_monitor(socket->handle(), monitorEndpoint.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0) {
        throw zmq::error_t();
    }
    std::unique_ptr<zmq::socket_t> monitor;
    try {
        monitor = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        // Unbounded on the reading side, so that the ZeroMQ thread that
        // writes the events never waits for it.
        monitor->set(zmq::sockopt::rcvhwm, 0);
        monitor->connect(monitorEndpoint);
        socket->connect(client.endpoint);
    } catch (...) {
        // Stopped before the socket goes, as in release().
        zmq_socket_monitor(socket->handle(), nullptr, 0);
        throw;
    }
    const int fd = socket->get(zmq::sockopt::fd);
    const int monitorFd = monitor->get(zmq::sockopt::fd);
    Link& link = *client.link;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.release();
        link.socket = std::move(socket);
        link.monitor = std::move(monitor);
        link.answered = false;
        link.leftovers = Link::Leftovers::NONE;
        link.lossToTell = false;
        link.waiting.clear();
    }
    link.serverLimit = 0;
    link.reprobe = false;
    link.fd = fd;
    link.monitorFd = monitorFd;
    client.toldLost = false;
    client.probeDelay = FIRST_PROBE_DELAY;
    pollSetDirty_ = true;
}

void Poller::closeLink(Registration& client) {
    std::lock_guard<std::mutex> lock(client.link->mutex);
    client.link->release();
    client.link->waiting.clear();
}

std::shared_ptr<vyn::ServerLink> Poller::serverLink(const std::string& identity) {
    std::shared_ptr<vyn::ServerLink> link;
    call([&] {
        const auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Client) link = registration->link;
    });
    return link;
}

void Poller::registerClient(const std::string& identity, const Uri& uri, const std::weak_ptr<EventsHandler>& handler,
                            const Properties& properties) {
    auto registration = std::make_shared<Registration>();
    registration->kind = Registration::Kind::Client;
    registration->handler = handler;
    registration->identity = identity;
    registration->endpoint = VynUriHelper::tcpEndpoint(uri);
    registration->uri = uri.string();
    registration->topicIdFrame = util::createFrame0(util::topicNameHash(uri.path()));
    registration->interval =
        std::chrono::milliseconds(positiveProperty(properties, "vyn.rr.heartbeatIntervalMs", 1000));
    registration->liveness = positiveProperty(properties, "vyn.rr.heartbeatLiveness", 3);

    registration->link = std::make_shared<Link>(wake_, maxMessageSize_, registration->endpoint);
    call([this, registration] {
        const std::string failure = "Cannot connect client to " + registration->endpoint;
        try {
            connectLink(*registration);
            // Replies reach the client through a channel of their own, so
            // that the poller can take the server's heartbeats out of the
            // stream.
            const std::string channel = "inproc://vyn-replies-" + std::to_string(++replyChannelCount_);
            registration->feed = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
            registration->feed->set(zmq::sockopt::linger, 0);
            registration->feed->bind(channel);
            registration->socket = std::make_shared<zmq::socket_t>(context_, zmq::socket_type::pair);
            registration->socket->set(zmq::sockopt::linger, 0);
            registration->socket->connect(channel);
            // Room for this client's connection and for those of the
            // clients still without one (a few: they connect within a round
            // trip, unless their server is down).
            requireDescriptors(logger_, failure, std::min<std::size_t>(1 + descriptorsKeptForClients(),
                                                                       MAX_DESCRIPTORS_KEPT));
        } catch (const zmq::error_t& e) {
            closeLink(*registration);
            failSocket(logger_, failure, e);
        } catch (...) {
            closeLink(*registration);
            throw;
        }

        if (auto previous = findByIdentity(registration->identity)) {
            TAVO_LOG_WARN(logger_, "DEALER " << registration->identity
                                              << " registered again; its earlier registration ends");
            drop(previous);
        }
        routes_[registration->identity] = registration;
        receivers_.push_back(registration);
        pollSetDirty_ = true;
        queueEvent(registration, REGISTERED);
        // Probe at once: a server that is up is known within one round trip.
        const bool up = sendProbe(*registration);
        const Clock::time_point now = Clock::now();
        registration->nextBeat = now + (up ? registration->interval : registration->probeDelay);
        registration->registeredAt = now;
        registration->nextWaitWarning = now + registration->interval * registration->liveness;
    });
    deliverEventsOf(handler);
}

void Poller::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                              const std::shared_ptr<zmq::socket_t>& socket) {
    unregister([this, identity, handler, socket] {
        // A heartbeat the client sent just before must not arrive as a
        // message from a stranger.
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Client) drop(registration);
        if (!handler.expired()) events_.push_back(Event{handler, socket, UNREGISTERED, registration});
    }, handler, socket);
}

// Replies and heartbeats from a client's server, read under the link's lock.
void Poller::pumpLink(const std::shared_ptr<Registration>& registration) {
    Registration& client = *registration;
    Link& link = *client.link;
    link.inputPending = false;
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.socket) return;
    for (int count = 0; count < BURST; ++count) {
        zmq::message_t first;
        if (!link.socket->recv(first, zmq::recv_flags::dontwait)) {
            if (link.lossToTell) {
                // All that the lost connection brought has been fed to the
                // client, which reads it before it fails what is left.
                link.lossToTell = false;
                link.lost = link.lastSent;
                client.toldLost = client.connected;
                queueEvent(registration, CONNECTION_LOST);
            }
            if (link.leftovers == Link::Leftovers::UNTIL_DRAINED) {
                // What the lost connection brought has been read, and with
                // it maybe the echo of a probe sent on the new one.
                link.leftovers = Link::Leftovers::NONE;
                if (!link.answered) (void)link.probe(client.topicIdFrame);
            }
            return;
        }
        auto parts = receiveRest(*link.socket, std::move(first));
        const std::string frame0 = parts.front().to_string();
        const bool sameVersion =
            frame0.size() >= util::FRAME0_SIZE && util::getFrame0Version(frame0) == unsigned(VynTavo::VYN_VERSION);
        // Whatever the server sends on its connection, its thread reads:
        // requests may go.
        if (sameVersion && link.answers()) link.answer();
        if (parts.size() >= 2 && parts[1].size() == 0) {
            // The echo of a heartbeat: it comes first on every connection.
            // With a third frame the server says that it has no service for
            // the topic: its refusals of the requests tell the caller which
            // it has, but the client is not connected to a service.
            if (sameVersion && parts.size() == 2) heardFromServer(registration);
            if (const std::int64_t limit = announcedLimit(parts.front())) link.serverLimit = limit;
            std::string note;
            if (!sameVersion && peerLog_.admit(note)) {
                TAVO_LOG_WARN(logger_, "Heartbeat from " << client.endpoint << " with topic frame "
                                                          << util::hexPrefix(frame0) << " ignored" << note);
            }
            continue;
        }
        if (sameVersion) heardFromServer(registration);
        // Replies of another version still go to the client, which fails its
        // calls on them.
        if (sendNow(*client.feed, parts.data(), parts.size())) {
            client.unread = true;
        } else {
            TAVO_LOG_WARN(logger_, "Dropping a reply from " << client.endpoint << ": the client does not read");
        }
    }
    // Stopped at the burst limit: the descriptor will not tell of the rest.
    link.inputPending = true;
}

// Read under the link's lock. The client is told CONNECTED once the server
// has answered on the connection ZeroMQ holds: at first, after a loss the
// heartbeats noticed, and after the loss of the connection it had answered
// on (CONNECTION_LOST).
void Poller::heardFromServer(const std::shared_ptr<Registration>& client) {
    client->lastHeard = Clock::now();
    if ((client->connected && !client->toldLost) || !client->link->answered) return;
    client->connected = true;
    client->toldLost = false;
    client->everConnected = true;
    queueEvent(client, CONNECTED);
}

bool Poller::sendProbe(Registration& client) {
    Link& link = *client.link;
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.socket) return false;
    bool sent = false;
    try {
        // Not kept when it cannot go: there is no use in a backlog of probes.
        sent = link.probe(client.topicIdFrame);
        link.readMonitor();
    } catch (const zmq::error_t& e) {
        TAVO_LOG_WARN(logger_, "Cannot probe " << client.endpoint << ": " << e.what());
    }
    return sent;
}

void Poller::runClientTimers(Clock::time_point now) {
    // No callback runs here, so the list stays as it is.
    for (const auto& registration : receivers_) {
        Registration& client = *registration;
        if (client.kind != Registration::Kind::Client) continue;
        if (client.link->reprobe.load() && client.link->reprobe.exchange(false)) {
            client.nextBeat = now;
            client.probeDelay = FIRST_PROBE_DELAY;
        }
        // A timer due within a twentieth of its interval runs now, with
        // those due already: many clients cost a few passes a second, not
        // one each.
        if (now + client.interval / 20 < client.nextBeat) continue;
        if (!client.connected) {
            probe(client, now);
            // A server that ZeroMQ has reached is there, if busy or silent.
            if (!client.everConnected && now >= client.nextWaitWarning && !client.link->everReached()) {
                warnWaiting(client, now);
            }
        } else if (now - client.lastHeard > client.interval * client.liveness && !client.link->transportUp()) {
            // Silent, and ZeroMQ holds no connection that answers: lost. A
            // server busy serving is silent too, but its connection answers.
            // The calls that still wait for it fail; the client was told
            // already if the connection it answered on was lost.
            client.connected = false;
            queueEvent(registration, DISCONNECTED);
            client.nextBeat = now + FIRST_PROBE_DELAY;
            // Requests still queued for the lost server are failed by the
            // client now; a fresh socket makes sure they are not delivered
            // later to a server that comes back.
            try {
                connectLink(client);
            } catch (const std::exception& e) {
                // The old socket stays: with ZMQ_IMMEDIATE it queues nothing
                // for the lost server either, and finds it again by itself.
                std::string note;
                if (strayLog_.admit(note)) {
                    TAVO_LOG_WARN(logger_, "Client of " << client.uri << " keeps its connection to " << client.endpoint
                                                         << ": a fresh one cannot be made: " << e.what() << note);
                }
            }
        } else if (!client.link->service()) {
            // The connection the server answered on is lost, and ZeroMQ
            // makes the next by itself: probed as a new link is.
            probe(client, now);
        } else {
            client.nextBeat = now + client.interval;
            queueEvent(registration, HEARTBEAT_REQUEST);
        }
    }
}

// A probe that went out waits an interval for its echo; one that could not
// go is tried again after a delay that doubles up to the interval.
void Poller::probe(Registration& client, Clock::time_point now) {
    if (sendProbe(client)) {
        client.nextBeat = now + client.interval;
    } else {
        client.nextBeat = now + client.probeDelay;
        client.probeDelay = std::min(client.probeDelay * 2, client.interval);
    }
}

// A client that has never reached its server says where it looks for it:
// first after its heartbeats' liveness window, then whenever its wait has
// doubled, throttled across clients.
void Poller::warnWaiting(Registration& client, Clock::time_point now) {
    const std::chrono::duration<double> waited = now - client.registeredAt;
    client.nextWaitWarning = now + std::max<Clock::duration>(now - client.registeredAt, client.interval);
    std::string note;
    if (!waitLog_.admit(note)) return;
    TAVO_LOG_WARN(logger_, "Client of " << client.uri << " waits for its server at " << client.endpoint
                                         << ": no connection in " << std::fixed << std::setprecision(1)
                                         << waited.count() << " s" << note);
}

}  // namespace quon::tavo::vyn::detail
