#pragma once
// ZeroMQ's calls that a signal cuts short, on the program's own threads (the
// threads of the libraries block the process's signals, see
// <tavo/util/Signals.hpp>). libzmq first looks for commands of its own
// threads, through poll() on the socket's mailbox, in zmq_bind,
// zmq_connect, zmq_unbind, zmq_disconnect, zmq_send, zmq_recv and a read of
// ZMQ_EVENTS, and answers EINTR when a signal comes there, before the call
// has done anything: a send that fails so has taken no frame, a receive has
// taken none. So each is simply made again. (A send or a receive that waits
// answers EINTR from its wait just the same, and made again would wait its
// whole time-out anew; the libraries' own never wait in ZeroMQ: they go
// with ZMQ_DONTWAIT, or read the rest of a message, which comes whole.)
#include <cerrno>
#include <utility>

#include <zmq.hpp>

namespace quon::tavo::vyn {

// `call()`, made again for as long as it fails with EINTR.
template <class F>
decltype(auto) retryInterrupted(F&& call) {
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) throw;
        }
    }
}

}  // namespace quon::tavo::vyn
