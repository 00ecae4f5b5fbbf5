#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>

namespace quon::tavo {

namespace vyn::detail {
class Poller;
}

namespace vyn {

// A registered client's own connection to its server. Its socket is used
// only under the link's lock: by the client's threads through send(), and by
// the poller, which reads the replies and sends the probes. The socket's
// ZMQ_FD only tells the poller that something may have changed, and any use
// of the socket may consume that notice; so every user looks at ZMQ_EVENTS
// after its own use and wakes the poller when input is waiting.
class ServerLink {
public:
    // How send() handed a message on.
    enum class Sent {
        // Not at all: a full queue (of the socket, or of the link while
        // the server has not answered), or a registration that has ended.
        NO,
        // To the socket, which delivers it to the server.
        NOW,
        // To the link, where it waits for the server (see send()).
        KEPT,
    };

    virtual ~ServerLink() = default;
    // Sends one whole message without blocking, from any thread. The socket
    // queues nothing for a server it is not connected to (ZMQ_IMMEDIATE).
    // Until the server has answered on the connection ZeroMQ holds (a new
    // link, or one whose connection was lost, whether ZeroMQ has made
    // another since or not) a message with `keep` waits in the link (up to a
    // bound), under `tag`, and leaves once the server has answered, in the
    // order kept; a message without `keep` goes only if the socket takes it
    // now, and not while what a lost connection brought is still to be
    // read, which ZeroMQ would drop on any use of the socket but a read. A
    // connection alone is not enough: a server busy in a blocking service
    // has its connections accepted by ZeroMQ's thread while its own reads
    // nothing, and a request sent then would run once the service returns,
    // however long after its caller gave up. Kept here, it can still be
    // withdrawn.
    virtual Sent send(zmq::message_t* parts, std::size_t count, bool keep, std::int64_t tag) = 0;
    // Drops the message kept under `tag` while it still waits: it never
    // reaches the server. One that has left is beyond recall.
    virtual void withdraw(std::int64_t tag) = 0;
    // Drops every message that waits.
    virtual void withdrawAll() = 0;
    // The tag of the last message with `keep` that had left when a
    // connection on which the server had answered was lost, from the
    // CONNECTION_LOST that told of it on: that message, and every one with
    // `keep` handed to send() before it and not withdrawn, had left then
    // (they leave in the order they were handed), and went with that
    // connection or an earlier lost one unless answered. ZeroMQ sends nothing
    // again on the next connection. Empty while no such message has been
    // lost.
    virtual std::optional<std::int64_t> lostThrough() = 0;
    // Whether ZeroMQ has ever completed a connection to the server (its
    // handshake), whether or not the server has answered since, and even if
    // that connection has been lost since.
    virtual bool everReached() = 0;
    // Why a request whose largest frame holds `bytes` may not go, or an
    // empty text: it is larger than this instance's "vyn.maxMessageSize" or
    // than the server's, which the connection told ("Request of <n> bytes is
    // larger than vyn.maxMessageSize[ of the server at <endpoint>], <limit>
    // bytes: not sent"). The receiving end would drop it unseen.
    virtual std::string refusal(std::size_t bytes) const = 0;
};

// A registered publisher's way onto the PUB socket of its endpoint, without
// the poller in between. It takes a message's frames one at a time, like a
// socket, and sends the message whole, under the endpoint's lock, when its
// last frame comes, so that the publishers of one endpoint never interleave.
// Used by one thread at a time.
class PublisherLink {
public:
    virtual ~PublisherLink() = default;
    // Takes the frame: one with `more` is kept until the message's last. A
    // message that a subscriber's full queue cannot take is dropped for it
    // alone (VynTavo::droppedSamples says what is counted and logged); every
    // message is dropped once the registration has ended, as the poller
    // drops what an unregistered DEALER sends. Throws zmq::error_t when the
    // socket fails, leaving the frame with the caller.
    virtual void send(zmq::message_t& frame, bool more) = 0;
    // Forgets the frames of a message that was never finished.
    virtual void restart() = 0;
};

}  // namespace vyn

// The vyn middleware instance of a process: one ZeroMQ context and one poller
// thread that drives every vyn entity through EventsHandler::events.
//
// Topology. Publishers send on a PUB socket bound at their endpoint, one PUB
// per endpoint shared by the process's publishers under a lock: a registered
// publisher straight from its own thread through its PublisherLink, and a
// message sent on its DEALER from createDealer() through the poller, which
// forwards it to the PUB. A subscriber gets
// a SUB socket connected to its URI's authority and subscribed to its topic
// frame. A registered client sends its requests and heartbeats straight to
// its server, on the ServerLink of its registration: a DEALER connected over
// TCP to the VynServer at the client's authority, which the client's threads
// and the poller share under the link's lock (the client sends, the poller
// reads the replies and hands them to the client through an in-process
// socket). A message a client sends on its DEALER of createDealer() still
// reaches the server, through the poller.
//
// Threading rules for entities:
// - register*/unregister* may be called on any thread. A registration is
//   confirmed on the poller thread by REGISTERED (with the socket to read for
//   subscribers and clients) and an unregistration by UNREGISTERED, sent to
//   the handler given to the unregister call when it is not empty. After
//   UNREGISTERED, or once the handler has expired, no event reaches the
//   entity. register* returns once the poller has set the registration up,
//   and throws TavoException when that fails (an endpoint that cannot be
//   bound). unregister* waits for nothing, but unregisterPublisher of an
//   endpoint's last publisher: it closes the endpoint's socket itself and
//   returns once ZeroMQ has closed its own listener there, so that the port
//   is free for the next make, in this process or another (a second at
//   most; it never waits for the poller).
// - The socket handed over with REGISTERED is read on the poller thread only,
//   inside events(): at most one message per POLLER_READABLE, its first frame
//   read without waiting, and false returned when the socket held none. The
//   poller reads a readable socket to empty that way, at most a bounded batch
//   per pass so that the other sockets get their turn, and asks ZeroMQ for
//   the socket's events once per batch (in its poll), not per message.
// - The DEALER of createDealer() belongs to its entity, which sends on it from
//   any thread, one thread at a time, without blocking (ZMQ_DONTWAIT).
// - Handlers are held weakly and called with no lock held. An entity may drop
//   its last owner inside events(): it is then destroyed on the poller thread
//   once events() returns, and may unregister from its destructor.
// - Every socket from createDealer() must be closed before the last owner of
//   the instance lets go; the context cannot end while one is open.
//
// Clients learn whether their server answers from heartbeats: every
// "vyn.rr.heartbeatIntervalMs" (default 1000) a connected client is sent
// HEARTBEAT_REQUEST and answers with a heartbeat on its DEALER (topic frame
// and an empty header), which the server echoes; a disconnected client, and
// one whose connection ZeroMQ has lost since the server answered on it, is
// probed by the poller itself. The server's answer on the connection ZeroMQ
// holds makes it CONNECTED: at first, and again after CONNECTION_LOST. That
// comes once ZeroMQ has told of the end of the connection the server had
// answered on (at once when the server's process ends, after the silence
// of ZeroMQ's own heartbeats below when it is stopped or its host is gone)
// and what the connection brought has been handed over: the requests that
// went out on it and are unanswered will never be (ServerLink::lostThrough).
// "vyn.rr.heartbeatLiveness" (default 3) intervals of silence make it
// DISCONNECTED unless ZeroMQ still holds a connection to the server that
// answers ZeroMQ's own heartbeats, sent at the same interval (and ending a
// connection after one interval fewer of silence): those are answered by
// ZeroMQ's thread in the server's process, so a server whose thread is busy
// in a blocking service stays connected, while one whose process or host is
// gone is lost after the same 3 to 4 s. Both are the client's own properties
// (whole numbers from 1 up; registerClient refuses others with "Invalid
// value for property").
//
// The instance's ZeroMQ context may hold as many sockets as the process may
// open files (when the instance is made). Making a socket or an entity past
// that limit fails with TavoException naming the limit and how to raise it;
// a client or subscriber is refused too while fewer descriptors are free than
// the connections still to be made need, so that those already made can
// connect.
class VynTavo : public Tavo {
public:
    // Protocol version carried by every topic frame.
    static constexpr int VYN_VERSION = 1;

    // "vyn.ps.disableTypeHashCheck" false, "vyn.ps.slowJoinerDelayMs" 0,
    // "vyn.rr.callTimeoutSec" 0, and the plug-in's own limits on what peers
    // may cost this process:
    // - "vyn.maxMessageSize" (bytes, default 64 MiB): a larger message from a
    //   peer is refused by ZeroMQ before it allocates it, and that peer's
    //   connection is dropped (server, subscribers, client replies). Clients
    //   and servers tell each other their limits when they connect, and the
    //   sender refuses what either limit would drop (ServerLink::refusal,
    //   VynServer::sendReply);
    // - "vyn.ps.sendHighWaterMark" and "vyn.ps.receiveHighWaterMark"
    //   (messages, default 100000 each): what a PUB socket queues per
    //   subscriber and a SUB socket holds unread. A sample that finds a
    //   subscriber's queue full is dropped for that subscriber alone, rather
    //   than queued without limit; the others get it. ZeroMQ tells the
    //   publisher only when the queue is found full, not of the samples that
    //   subscriber misses until it has room again: that is what is counted
    //   (droppedSamples()) and logged.
    // These limits hold for the whole instance, whose sockets share them:
    // given to one entity they have no effect, which is logged at WARN on
    // "korr.tavo.vyn.internal". Wherever given, a value that is not a whole
    // number from 1 up (to 2147483647 for the high-water marks) is refused
    // with TavoException "Invalid value for property <key>: <value>".
    static Properties defaultProperties();

    VynTavo();
    // Throws TavoException for an invalid limit (see defaultProperties()).
    explicit VynTavo(Properties defaults);
    ~VynTavo() override;

    VynTavo(const VynTavo&) = delete;
    VynTavo& operator=(const VynTavo&) = delete;

    // A DEALER connected to the poller, with a routing id unique in this
    // instance: the identity under which its owner registers.
    std::unique_ptr<zmq::socket_t> createDealer();

    // `endpoint` is "tcp://" followed by the publisher's URI authority.
    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           const std::weak_ptr<EventsHandler>& handler, const Properties& properties);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             const std::weak_ptr<EventsHandler>& handler);

    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame, const std::weak_ptr<EventsHandler>& handler);
    // `socket` is the one REGISTERED handed over.
    void unregisterSubscriber(const std::shared_ptr<zmq::socket_t>& socket, const std::weak_ptr<EventsHandler>& handler);

    // `identity` is that of the client's DEALER from createDealer().
    void registerClient(const std::string& identity, const Uri& uri, const std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties);
    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                          const std::shared_ptr<zmq::socket_t>& socket);
    // The link of the client registered under `identity`, from REGISTERED on;
    // empty for any other identity.
    std::shared_ptr<vyn::ServerLink> serverLink(const std::string& identity);
    // The link of the publisher registered under `identity`, from REGISTERED
    // on; empty for any other identity.
    std::shared_ptr<vyn::PublisherLink> publisherLink(const std::string& identity);

    // Shared with VynServer; thread-safe, as ZeroMQ contexts are.
    zmq::context_t& context();

    bool isPollerThread() const;

    // Returns once the poller holds `handler` no more for an event that it is
    // delivering to it, `deadline` at the latest (at once on the poller
    // thread). For a make that has waited for its REGISTERED: the entity may
    // be dropped as soon as the make returns, and ends on the thread that
    // drops it.
    void awaitDelivered(const std::weak_ptr<EventsHandler>& handler, std::chrono::steady_clock::time_point deadline);

    // For an entity inside its events(POLLER_READABLE), which then answers
    // false: it cannot take a message now, since what would take it waits
    // for a thread that may in turn wait for the poller. What its socket
    // holds stays there; the poller leaves the socket unpolled for a few
    // milliseconds, serving everything else, and then reads it again, in
    // order. Anywhere else it does nothing.
    void deferReading();

    // Whether a listener of this instance's entities runs on the calling
    // thread: the poller thread, or a thread inside a subscriber's
    // subscribeAsync that serves the events already queued to the new
    // subscription, with the subscriber's queue held (the subscriber's next
    // sample stays in its socket meanwhile). Nothing there may wait for the
    // poller to bring a sample or a reply.
    bool isListenerThread() const;

    // Marks, for as long as it lives, the calling thread as one that runs
    // listeners of `instance` (see isListenerThread).
    class ListenerOnThisThread {
    public:
        explicit ListenerOnThisThread(const VynTavo& instance);
        ~ListenerOnThisThread();
        ListenerOnThisThread(const ListenerOnThisThread&) = delete;
        ListenerOnThisThread& operator=(const ListenerOnThisThread&) = delete;

    private:
        const VynTavo* previous_;
    };

    // How many samples of this process's publishers found one or more
    // subscribers' queues full, each counted once however many queues it
    // found full, and was dropped for those subscribers (which then miss the
    // samples after it, uncounted, until they have room again). The
    // subscribers are not told.
    std::uint64_t droppedSamples() const;

    // Entities are made by the binding library of `libraryName`
    // (libtavo-vyn-<libraryName>.so) through its entry point
    // generated_vyn_<Role>_<typeName>.
    void* createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                          const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                          const Properties& properties) override;
    void* createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                           const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                           const Properties& properties) override;
    void* createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                              const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                              const Properties& properties) override;
    void* createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                       const std::vector<std::shared_ptr<rr::qos::QoS>>& qos, const Properties& properties) override;
    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override;

    std::string middleware() const override;

    // A VynServer bound at the URI's authority.
    std::shared_ptr<rr::Server> createServer(const Uri& uri) override;

private:
    std::shared_ptr<VynTavo> self();
    static void routeProtobufLog();

    // Shared with the poller thread, which may outlive this object when the
    // last owner lets go on that thread.
    std::shared_ptr<vyn::detail::Poller> poller_;
};

namespace vyn {

// Signatures of the binding entry points that VynTavo calls. They return the
// entity as the interface pointer the factory asked for (Publisher<T>*,
// Subscriber<T>*, MrvSubscriber<T>*, the client interface, or T* for data
// entities), which is passed on as void* unchanged.
using PubSubEntryPoint = void* (*)(const Uri& uri, const std::vector<std::shared_ptr<::quon::tavo::ps::qos::QoS>>& qos,
                                   const Properties& properties, const std::shared_ptr<VynTavo>& tavo);
using ClientEntryPoint = void* (*)(const Uri& uri, const std::vector<std::shared_ptr<::quon::tavo::rr::qos::QoS>>& qos,
                                   const Properties& properties, const std::shared_ptr<VynTavo>& tavo);
using DataEntityEntryPoint = void* (*)();

}  // namespace vyn
}  // namespace quon::tavo

// Found by KorrFactory for the schemes "vyn.ps" and "vyn.rr".
extern "C" quon::tavo::Tavo* tavo_create_vyn();
