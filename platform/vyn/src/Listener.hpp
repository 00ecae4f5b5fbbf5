#pragma once
// The listening sockets of this process's publishing endpoints and servers.
//
// The plug-in opens each one itself and hands it to ZeroMQ (ZMQ_USE_FD), so
// that it knows the socket as its own. ZeroMQ closes a listener on its I/O
// thread, some time after zmq_unbind or zmq_close has returned; until then a
// bind at the same port, in this process or another, fails with "Address
// already in use". The plug-in keeps a descriptor of its own to the socket:
// once ZeroMQ's descriptor no longer names it, ZeroMQ is done with the
// socket, and the plug-in's close of its own, the socket's last, frees the
// port before it returns. A close thus waits for its own listener alone,
// whoever takes the port next, and for no message of ZeroMQ's.
//
// Listeners of this process that are closing are known by their address: a
// make there waits for them until their close is done (a server closed by
// one of its own services closes its listener only once the service has
// returned and its connections have lingered). The make waits on the thread
// that asked for it, before its bind: the bind itself runs on the vyn
// poller's thread (a publisher) or on a server's new thread, which must
// never wait for a service, since the service may be waiting for them.
//
// A child forked without exec closes its copies of every listening socket
// as it starts, and the parent's close takes the socket out of listening
// for every process that holds it, so that the close frees the port
// whatever the child does.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <zmq.hpp>

#include <tavo/util/ForkedChild.hpp>

namespace quon::tavo::vyn::detail {

// How long a close waits at most for ZeroMQ to close its listener: the I/O
// thread does it within microseconds unless it is held up (looking up a
// subscriber's host, say), and a close never waits for ever.
inline constexpr std::chrono::milliseconds LISTENER_CLOSE_WAIT{1000};

// How often the owner of a listener looks for peers that it cannot accept.
inline constexpr std::chrono::milliseconds ACCEPT_CHECK_PERIOD{1000};

// What a bind throws, without waiting, that finds its port taken by a
// listener of this process that is closing: the make waits for that close
// on its own thread (awaitClosingListeners) and binds again.
class OwnCloseUnderWay : public std::runtime_error {
public:
    OwnCloseUnderWay() : std::runtime_error("A listener of this process at the endpoint is closing") {}
};

// On the thread that asks for a make at `endpoint`, before its bind: waits
// until no listener of this process at that address is closing, however long
// the close's start waits (a server closed by its own service), and for
// ZeroMQ where a close left the port to it, ten seconds at most. The wait is
// watched (util::waitWatched): a Python program's signal handlers run in it.
// Refuses at once, with TavoException "<failure>: ..." logged at ERROR,
// where the close waits for this very thread (the service that closed its
// own server makes one there), and inside a listener of a middleware's
// thread where the close waits for a service, which may need that thread;
// there a close that ZeroMQ alone has to finish is waited for briefly.
void awaitClosingListeners(const std::string& endpoint, const std::string& failure);

class Listener {
public:
    // Binds `socket` at `endpoint` ("tcp://<IPv4 address>:<port>" or
    // "tcp://[<IPv6 address>]:<port>"), without waiting for anything. Throws
    // OwnCloseUnderWay when the port is taken by a listener of this process
    // that is closing, else zmq::error_t with the system's error, as
    // ZeroMQ's own bind would. `socket` must outlive the listener, and the
    // listener's calls take their turn with the socket's others.
    Listener(zmq::socket_t& socket, const std::string& endpoint);
    // Closes the listener if close() has not.
    ~Listener();

    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // What ZeroMQ reports as bound (ZMQ_LAST_ENDPOINT).
    const std::string& address() const { return address_; }

    // From now until close() has returned, a make of this process at the
    // same address waits for this listener (awaitClosingListeners), but on
    // the calling thread, which the close waits for. For a close that comes
    // later, on the socket's own thread.
    void announceClose();

    // Has ZeroMQ close the listening socket, without waiting (on the socket's
    // own thread): close() then waits. The socket takes no more peers.
    void unbind();

    // unbind(), if it has not run, and waits until ZeroMQ has closed its
    // descriptor of the listening socket, at most LISTENER_CLOSE_WAIT, then
    // closes the plug-in's own: the port is free. On the socket's own
    // thread, before the socket closes: the wait takes the socket's commands.
    // In a forked child, which has none of ZeroMQ's threads and has closed
    // its copies of the socket as it started, it does nothing.
    void close();

    // When a peer's connection waits to be accepted and the process cannot
    // accept one now (no descriptor left, no memory), the system's error
    // that stops it; else 0. A system call or two: for the owner's timer.
    int acceptRefusal() const;

    struct Closing;

private:
    // True once ZeroMQ's descriptor no longer names the listening socket.
    bool releasedByZeroMq() const;
    // True once it is so, false at `end`.
    bool awaitRelease(std::chrono::steady_clock::time_point end);

    zmq::socket_t& socket_;
    std::string address_;
    std::string key_;
    // ZeroMQ's descriptor of the socket, and the plug-in's own, which keeps
    // the socket open until the plug-in lets it go.
    int fd_ = -1;
    int held_ = -1;
    // The socket's identity, which ZeroMQ's descriptor shows until it is
    // closed (the number may then name another file).
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int family_ = AF_INET;
    bool unbound_ = false;
    bool closed_ = false;
    std::shared_ptr<Closing> closing_;
    const util::OwningProcess process_;
};

}  // namespace quon::tavo::vyn::detail
