// Subscribers: a SUB socket per subscriber, read by its entity on the poller
// thread, and what a subscriber that cannot reach its publisher says.
#include <algorithm>
#include <iomanip>

#include <tavo/LogMacros.hpp>

#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynUri.hpp>

#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// How long a subscriber may go without a connection to its publisher before
// it says where it looks: the window in which a client with the default
// heartbeats says the same of its server.
constexpr std::chrono::milliseconds FIRST_WAIT_WARNING{3000};

}  // namespace

void Poller::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                const std::weak_ptr<EventsHandler>& handler) {
    const std::string endpoint = VynUriHelper::tcpEndpoint(uri);
    const std::string uriText = uri.string();
    call([this, uriText, host = uri.host(), endpoint, topicIdFrame, handler] {
        std::shared_ptr<zmq::socket_t> socket;
        std::unique_ptr<zmq::socket_t> monitor;
        try {
            socket = std::make_shared<zmq::socket_t>(context_, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::rcvhwm, receiveHighWaterMark_);
            socket->set(zmq::sockopt::maxmsgsize, maxMessageSize_);
            socket->set(zmq::sockopt::ipv6, 1);
            socket->set(zmq::sockopt::subscribe, topicIdFrame);
            monitor = watchFirstConnection(*socket);
            socket->connect(endpoint);
            requireDescriptors(logger_, "Cannot connect subscriber to " + endpoint, 1 + descriptorsKeptForClients());
        } catch (const zmq::error_t& e) {
            if (monitor) zmq_socket_monitor(socket->handle(), nullptr, 0);
            failSocket(logger_, "Cannot connect subscriber to " + endpoint, e);
        } catch (...) {
            if (monitor) zmq_socket_monitor(socket->handle(), nullptr, 0);
            throw;
        }
        auto registration = std::make_shared<Registration>();
        registration->kind = Registration::Kind::Subscriber;
        registration->handler = handler;
        registration->socket = std::move(socket);
        registration->endpoint = endpoint;
        registration->uri = uriText;
        registration->monitor = std::move(monitor);
        registration->registeredAt = Clock::now();
        registration->nextWaitWarning = registration->registeredAt + FIRST_WAIT_WARNING;
        // ZeroMQ looks the host up only when it connects, on its own thread,
        // and retries a failure silently for ever. The subscriber is made
        // whatever the answer: the name may resolve later.
        registration->lookup = lookUpHost(host, wake_);
        receivers_.push_back(registration);
        pollSetDirty_ = true;
        queueEvent(registration, REGISTERED);
    });
    deliverEventsOf(handler);
}

void Poller::unregisterSubscriber(const std::shared_ptr<zmq::socket_t>& socket,
                                  const std::weak_ptr<EventsHandler>& handler) {
    unregister([this, socket, handler] {
        std::shared_ptr<Registration> found;
        for (const auto& registration : receivers_) {
            if (registration->kind == Registration::Kind::Subscriber && registration->socket == socket) {
                found = registration;
                break;
            }
        }
        if (found) drop(found);
        if (!handler.expired()) events_.push_back(Event{handler, socket, UNREGISTERED, found});
    }, handler, socket);
}

// Only the first handshake is asked for: the monitor has nothing to tell
// until then, and is read only when a warning is due.
std::unique_ptr<zmq::socket_t> Poller::watchFirstConnection(zmq::socket_t& socket) {
    const std::string monitorEndpoint = "inproc://vyn-subscriber-monitor-" + std::to_string(++subscriberMonitorCount_);
    if (zmq_socket_monitor(socket.handle(), monitorEndpoint.c_str(), ZMQ_EVENT_HANDSHAKE_SUCCEEDED) != 0) {
        throw zmq::error_t();
    }
    try {
        auto monitor = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
        monitor->set(zmq::sockopt::linger, 0);
        // Unbounded on the reading side, so that ZeroMQ's thread never waits
        // for it.
        monitor->set(zmq::sockopt::rcvhwm, 0);
        monitor->connect(monitorEndpoint);
        return monitor;
    } catch (...) {
        zmq_socket_monitor(socket.handle(), nullptr, 0);
        throw;
    }
}

// Stopped before the reader goes, as a client's link does.
void Poller::endWatch(Registration& subscriber) {
    zmq_socket_monitor(subscriber.socket->handle(), nullptr, 0);
    subscriber.monitor.reset();
}

// A subscriber whose publisher's host does not resolve says so once the
// lookup has answered. One that has never reached its publisher says where it
// looks for it: first after FIRST_WAIT_WARNING, then whenever its wait has
// doubled. Both throttled across subscribers, together. Once connected it
// says nothing more: a publisher that goes away later is no mistake of the
// subscriber's.
void Poller::runSubscriberTimers(Clock::time_point now) {
    for (const auto& registration : receivers_) {
        Registration& subscriber = *registration;
        if (subscriber.lookup && subscriber.lookup->answered.load(std::memory_order_acquire)) {
            const std::shared_ptr<HostLookup> lookup = std::move(subscriber.lookup);
            std::string note;
            if (!lookup->failure.empty() && subscriberWaitLog_.admit(note)) {
                TAVO_LOG_WARN(logger_, "Subscriber of " << subscriber.uri << ": its publisher's host " << lookup->host
                                                         << " does not resolve (" << lookup->failure << ")" << note);
            }
        }
        if (!subscriber.monitor || now < subscriber.nextWaitWarning) continue;
        bool connected = false;
        try {
            zmq::message_t event;
            while (subscriber.monitor->recv(event, zmq::recv_flags::dontwait)) {
                connected = true;
                while (util::getSocketHasRcvMore(*subscriber.monitor)) (void)subscriber.monitor->recv(event);
            }
        } catch (const zmq::error_t&) {
            // The context is ending.
        }
        if (connected) {
            endWatch(subscriber);
            continue;
        }
        const std::chrono::duration<double> waited = now - subscriber.registeredAt;
        subscriber.nextWaitWarning = now + std::max<Clock::duration>(now - subscriber.registeredAt, FIRST_WAIT_WARNING);
        std::string note;
        if (!subscriberWaitLog_.admit(note)) continue;
        TAVO_LOG_WARN(logger_, "Subscriber of " << subscriber.uri << " waits for its publisher at " << subscriber.endpoint
                                                 << ": no connection in " << std::fixed << std::setprecision(1)
                                                 << waited.count() << " s" << note);
    }
}

}  // namespace quon::tavo::vyn::detail
