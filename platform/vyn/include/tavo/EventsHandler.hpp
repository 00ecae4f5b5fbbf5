#pragma once
#include <memory>

#include <zmq.hpp>

namespace quon {
namespace tavo {

// Codes with which the vyn middleware instance calls its entities; the names
// are what the entities print when they receive one.
enum VynTavoEvent {
    POLLER_READABLE = 1,
    REGISTERED = 100,
    UNREGISTERED = 101,
    CONNECTED = 102,
    DISCONNECTED = 103,
    HEARTBEAT_REQUEST = 104,
    // Initial last-event value: a wait for REGISTERED or UNREGISTERED cannot be
    // satisfied before the first real event arrives.
    NO_EVENT = 105,
    // A client's connection on which its server had answered is gone, and
    // what it brought has been read and handed to the client: the requests
    // that went out on it and are unanswered never will be
    // (vyn::ServerLink::lostThrough).
    CONNECTION_LOST = 106,
};

inline const char* toString(VynTavoEvent event) {
    switch (event) {
        case POLLER_READABLE: return "POLLER_READABLE";
        case REGISTERED: return "REGISTERED";
        case UNREGISTERED: return "UNREGISTERED";
        case CONNECTED: return "CONNECTED";
        case DISCONNECTED: return "DISCONNECTED";
        case HEARTBEAT_REQUEST: return "HEARTBEAT_REQUEST";
        case NO_EVENT: return "NO_EVENT";
        case CONNECTION_LOST: return "CONNECTION_LOST";
    }
    return "UNKNOWN";
}

// The middleware instance holds handlers only through std::weak_ptr, so no
// code deletes an object through this interface: hence no virtual destructor.
class EventsHandler {
public:
    // For POLLER_READABLE the entity takes at most one message from its
    // socket, without waiting for the first frame (ZMQ_DONTWAIT), and answers
    // false when there was none: the instance calls it again while it answers
    // true, so that a readable socket is read to empty in one pass; one that
    // cannot take a message now asks VynTavo::deferReading and answers false.
    // Every other event is answered with true.
    virtual bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) = 0;

protected:
    ~EventsHandler() = default;
};

}  // namespace tavo
}  // namespace quon
