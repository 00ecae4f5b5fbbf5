#pragma once
// When the port of a closed socket is free again. ZeroMQ closes a socket's
// listener on its I/O thread, some time after zmq_close or zmq_unbind has
// returned; until then a bind at the same port, in this process or another,
// fails with "Address already in use". A close that returns only once the
// port is free lets its caller make the next entity there at once.
#include <chrono>
#include <string>

namespace quon::tavo::vyn::detail {

// How long a close waits at most for ZeroMQ to close its listener: the I/O
// thread does it within microseconds unless it is held up (looking up a
// subscriber's host, say), and a close never waits for ever.
inline constexpr std::chrono::milliseconds LISTENER_CLOSE_WAIT{1000};

// Waits until no socket listens at `address` (a ZMQ_LAST_ENDPOINT, e.g.
// "tcp://127.0.0.1:5555" or "tcp://[::1]:5555") or `until` has passed; true
// once the port is free. It asks the system with a bind of its own, as
// ZeroMQ binds (SO_REUSEADDR, so that connections that are still closing do
// not count), and gives up at once when that bind cannot be tried (no
// descriptor to spare, an address that is not TCP): then false.
bool awaitListenerClosed(const std::string& address, std::chrono::steady_clock::time_point until);

}  // namespace quon::tavo::vyn::detail
