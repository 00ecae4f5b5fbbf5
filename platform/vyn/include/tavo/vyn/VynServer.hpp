#pragma once
#include <memory>
#include <string>

#include <zmq.hpp>

#include <tavo/Uri.hpp>
#include <tavo/rr/RrEntity.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/vyn/PollableThreadPool.hpp>
#include <tavo/vyn/VynRrEntity.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon::tavo::rr {

// The request/reply server of the vyn plug-in: a ROUTER bound at one
// authority, serving the services registered with it on a thread of its own
// (never the VynTavo poller, so a service may itself call other services).
//
// Requests arrive as [topic frame, VynHeader with sampleSeq, request]; the
// topic id routes them to the service whose name hashes to it. A service is
// reachable at "vyn.rr://<authority>/<name>", a name without a leading '/'
// being taken as if it had one. Replies go out as [topic frame, VynHeader with
// the request's sampleSeq, reply]. A heartbeat (topic frame and an empty
// header) is echoed, when the server thread comes to it, while the topic has
// a service (ZeroMQ's own heartbeats, which keep the clients connected while
// a blocking service holds that thread, are answered by ZeroMQ's thread); a
// request for a topic
// without one is answered with a bare ReplyHeader, code NO_SUCH_SERVICE (its
// text gives the topic id, says that it is the hash of the service path and
// names the services served), and one whose processRequest throws with code
// UNHANDLED_EXCEPTION.
//
// Threading: registerService, unregisterService, close and the destructor
// may be called on any thread; processRequest, sendReply and every task of
// the executor run on the server thread. The server keeps its socket,
// executor and every entity ever registered alive until it is closed or
// destroyed; after that, tasks for its executor are refused and never run.
class VynServer : public Server {
public:
    // Binds the ROUTER before returning; throws TavoException when the URI is
    // not a vyn.rr URI with host and port (1 to 65535, else "has an invalid
    // port"), or its authority cannot be bound.
    // The URI's path, if any, is not used.
    VynServer(const Uri& uri, const std::shared_ptr<VynTavo>& tavo);
    ~VynServer() override;

    VynServer(const VynServer&) = delete;
    VynServer& operator=(const VynServer&) = delete;

    // Called by the binding's registration entry points. Routes the requests
    // addressed to `name` to `entity`; a name registered again replaces its
    // service. Throws TavoException when another name has the same topic id,
    // and for an empty name, which no client URI can give.
    void registerService(const std::string& name, std::shared_ptr<VynRrEntity>& entity);

    // For applications: registers `service` through the entry point
    // generated_vyn_Server_registerService_<typeName> of
    // libtavo-vyn-<libraryName>.so, which checks its interface and wraps it.
    void registerService(const std::string& name, std::shared_ptr<RrEntity> service, const std::string& libraryName,
                         const std::string& typeName) override;

    // Requests for `name` are answered with NO_SUCH_SERVICE afterwards; replies
    // still pending for it are sent when they complete.
    void unregisterService(const std::string& name) override;

    // Stops the server thread, waiting for the request it serves (unless
    // called from a service on that thread), and lets every service go on the
    // calling thread. The replies handed over by then go out: the
    // connections stay half a second after the last, so that its requester
    // takes it before its connection ends. Replies of futures that complete
    // later are dropped, and requests not read by then are never served.
    // Once it returns the endpoint is free (ZeroMQ has closed the listener,
    // which it does on a thread of its own; the wait is bounded): another
    // server may bind it at once. Closed from a service on the server
    // thread, the thread ends after the service returns, and so does the
    // binding.
    void close() override;

    // Sends a reply on the server thread: the three envelope strings that the
    // request came with, then the serialized reply. False when the socket
    // refused it (the requester is gone or too slow). A reply larger than
    // this instance's "vyn.maxMessageSize", or than the requester's (which
    // its connection told), is not sent: the requester is answered with code
    // UNHANDLED_EXCEPTION and "Reply of <n> bytes is larger than
    // vyn.maxMessageSize[ of the requester], <limit> bytes: not sent"
    // instead, and the refusal is logged.
    bool sendReply(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                   const std::string& envelope3, const std::string& reply);

    // Where service entities continue their implementations' futures.
    detail::pollable_thread_pool& getExecutor();

    std::shared_ptr<VynTavo> getTavo() const;

    // "tcp://host:port"
    const std::string& endpoint() const;

    bool isServerThread() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Signature of the binding's service registration entry points. The fourth
// argument is unused and always null.
using RegisterServiceEntryPoint = void (*)(VynServer& server, std::shared_ptr<RrEntity>& service,
                                           const std::string& name, void* unused,
                                           const std::shared_ptr<Tavo>& tavo);

}  // namespace quon::tavo::rr
