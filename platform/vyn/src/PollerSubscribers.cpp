// Subscribers: a SUB socket per subscriber, read by its entity on the poller
// thread.
#include <log4cplus/loggingmacros.h>

#include <tavo/vyn/VynUri.hpp>

#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {

void Poller::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                const std::weak_ptr<EventsHandler>& handler) {
    const std::string endpoint = VynUriHelper::tcpEndpoint(uri);
    call([this, endpoint, topicIdFrame, handler] {
        std::shared_ptr<zmq::socket_t> socket;
        try {
            socket = std::make_shared<zmq::socket_t>(context_, zmq::socket_type::sub);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::rcvhwm, receiveHighWaterMark_);
            socket->set(zmq::sockopt::maxmsgsize, maxMessageSize_);
            socket->set(zmq::sockopt::ipv6, 1);
            socket->set(zmq::sockopt::subscribe, topicIdFrame);
            socket->connect(endpoint);
            requireDescriptors(logger_, "Cannot connect subscriber to " + endpoint, 1);
        } catch (const zmq::error_t& e) {
            failSocket(logger_, "Cannot connect subscriber to " + endpoint, e);
        }
        auto registration = std::make_shared<Registration>();
        registration->kind = Registration::Kind::Subscriber;
        registration->handler = handler;
        registration->socket = std::move(socket);
        registration->endpoint = endpoint;
        receivers_.push_back(registration);
        pollSetDirty_ = true;
        queueEvent(registration, REGISTERED);
    });
}

void Poller::unregisterSubscriber(const std::shared_ptr<zmq::socket_t>& socket,
                                  const std::weak_ptr<EventsHandler>& handler) {
    execute([this, socket, handler] {
        std::shared_ptr<Registration> found;
        for (const auto& registration : receivers_) {
            if (registration->kind == Registration::Kind::Subscriber && registration->socket == socket) {
                found = registration;
                break;
            }
        }
        if (found) drop(found);
        if (!handler.expired()) events_.push_back(Event{handler, socket, UNREGISTERED, found});
    });
}

}  // namespace quon::tavo::vyn::detail
