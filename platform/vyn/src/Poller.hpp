#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/TavoProperties.hpp>
#include <tavo/Uri.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "WakeUp.hpp"

namespace quon::tavo::vyn::detail {

// The inside of VynTavo: the context, the poller thread and every socket that
// thread owns. It lives in shared ownership with its own thread, so that a
// VynTavo whose last owner lets go on the poller thread can end without
// joining that thread.
//
// All registration state belongs to the poller thread. Other threads reach it
// through commands: a queue under a mutex and a wake-up of the thread. Entity
// callbacks see the registration tables only through copies, so a callback
// may register or unregister (which then runs at once) without invalidating
// what the poller walks through.
//
// Its parts, each in a file of its own: the thread, its loop and the relay of
// the DEALERs (Poller.cpp), commands (PollerCommands.cpp), events
// (PollerEvents.cpp), publisher endpoints (PollerPublishers.cpp with
// PublisherEndpoint.hpp), subscribers (PollerSubscribers.cpp) and client links
// (PollerClients.cpp with ClientLink.hpp); Registration.hpp holds what it
// keeps of each entity.
class Poller : public std::enable_shared_from_this<Poller> {
public:
    explicit Poller(const Properties& properties);
    ~Poller();

    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // The poller's thread. It sets its flag as the last thing it does, once
    // it has let go of the poller (destroying it, when its last owner let
    // go on that thread).
    struct OwnedThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void start();
    // Ends the thread; on the poller thread itself the thread is left to end
    // on its own once the current callback returns, and the end of the
    // process joins it. A child forked meanwhile has no such thread: there
    // it does nothing.
    void stop();

    zmq::context_t& context() { return context_; }
    bool isPollerThread() const { return threadId_.load() == std::this_thread::get_id(); }
    std::uint64_t droppedSamples() const;

    std::unique_ptr<zmq::socket_t> createDealer();

    // Returns once the poller holds `handler` no more for an event that it
    // is delivering to it (at once on the poller thread, and after
    // `deadline` at the latest): an entity whose make waited for its
    // REGISTERED and that is dropped at once then ends on the thread that
    // drops it, rather than on the poller's once the callback has returned.
    void awaitDelivered(const std::weak_ptr<EventsHandler>& handler, std::chrono::steady_clock::time_point deadline);

    void registerPublisher(const std::string& endpoint, const std::string& identity,
                           const std::weak_ptr<EventsHandler>& handler);
    void unregisterPublisher(const std::string& endpoint, const std::string& identity,
                             const std::weak_ptr<EventsHandler>& handler);
    void registerSubscriber(const Uri& uri, const std::string& topicIdFrame, const std::weak_ptr<EventsHandler>& handler);
    void unregisterSubscriber(const std::shared_ptr<zmq::socket_t>& socket, const std::weak_ptr<EventsHandler>& handler);
    void registerClient(const std::string& identity, const Uri& uri, const std::weak_ptr<EventsHandler>& handler,
                        const Properties& properties);
    void unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                          const std::shared_ptr<zmq::socket_t>& socket);
    std::shared_ptr<vyn::ServerLink> serverLink(const std::string& identity);
    std::shared_ptr<vyn::PublisherLink> publisherLink(const std::string& identity);
    // VynTavo::deferReading: only inside deliverReadable's call of an entity.
    void deferReading();

private:
    using Clock = std::chrono::steady_clock;
    // Messages moved per socket and pass, so that one busy socket cannot
    // starve the others or the command queue.
    static constexpr int BURST = 256;
    struct Drops;
    struct PubEndpoint;
    struct PubLink;
    struct Registration;
    struct Link;
    struct Watched {
        std::shared_ptr<Registration> registration;
        // The socket the entity reads, or the descriptor of its client's
        // link to its server, or that of the link's monitor.
        enum class Kind { Socket, Link, LinkMonitor } kind;
    };
    struct Event {
        std::weak_ptr<EventsHandler> handler;
        std::shared_ptr<zmq::socket_t> socket;
        VynTavoEvent code;
        // The registration the event belongs to; none once it has ended.
        std::shared_ptr<Registration> registration;
    };

    // The registration on the poller thread; false, and nothing registered,
    // when a listener of this process that is closing holds the endpoint.
    bool registerPublisherNow(const std::string& endpoint, const std::string& identity,
                              const std::weak_ptr<EventsHandler>& handler);
    void run();
    void loopOnce();
    void cleanUp();
    // Once the end of the program has begun: no entity is called but for its
    // registration and unregistration, so that no listener starts; the
    // sockets of subscribers and clients are read no more.
    void quiesce();

    // Runs `command` on the poller thread and waits for it, passing on what
    // it throws; on the poller thread it runs at once.
    void call(std::function<void()> command);
    // Runs `command` on the poller thread without waiting for it; false,
    // without running it, once the poller has stopped.
    bool execute(std::function<void()> command);
    // An unregistration, as execute(); once the poller has stopped, which
    // has ended every registration, tells `handler` UNREGISTERED at once.
    void unregister(std::function<void()> command, const std::weak_ptr<EventsHandler>& handler,
                    const std::shared_ptr<zmq::socket_t>& socket);
    void runCommands();

    void rebuildPollSet();
    bool inputPending() const;
    // True once the entity found its socket empty (or is gone).
    bool deliverReadable(const std::shared_ptr<Registration>& registration);
    // Leaves the registration unread, and its socket out of the poll set,
    // until READ_AGAIN_AFTER from now.
    void readLater(Registration& registration);
    static bool resting(const Registration& registration);
    void queueEvent(const std::shared_ptr<Registration>& registration, VynTavoEvent code);
    void deliverEvents();
    // On the poller thread, for an entity registered there (made by a
    // listener): its own events queued so far, delivered now, since it waits
    // for REGISTERED before its maker goes on and this thread would deliver
    // it only after that.
    void deliverEventsOf(const std::weak_ptr<EventsHandler>& handler);
    void deliver(const Event& event);

    // False once the router is empty; true when it stopped at the burst limit.
    bool pumpRouter();
    std::shared_ptr<Registration> route(const zmq::message_t& identity);
    void pumpLink(const std::shared_ptr<Registration>& client);
    void heardFromServer(const std::shared_ptr<Registration>& client);
    // True when the link is up: the probe went out.
    bool sendProbe(Registration& client);
    void probe(Registration& client, Clock::time_point now);
    void connectLink(Registration& client);
    void closeLink(Registration& client);
    void runTimers();
    void runClientTimers(Clock::time_point now);
    void warnWaiting(Registration& client, Clock::time_point now);
    // A subscriber's monitor, started before it connects so that its first
    // connection cannot be missed.
    std::unique_ptr<zmq::socket_t> watchFirstConnection(zmq::socket_t& socket);
    void endWatch(Registration& subscriber);
    void runSubscriberTimers(Clock::time_point now);
    std::chrono::milliseconds pollTimeout() const;

    std::shared_ptr<Registration> findByIdentity(const std::string& identity) const;
    // Descriptors kept free for the connections of clients that have none
    // yet: every new socket of this poller leaves them room.
    std::size_t descriptorsKeptForClients() const;
    // Ends a registration without telling its entity.
    void drop(const std::shared_ptr<Registration>& registration);
    // Logs, throttled, the publishing endpoints whose peers cannot connect now.
    void checkPublisherAccepts();

    // Declared first: the sockets below must close before the context ends.
    zmq::context_t context_;
    const std::string routerEndpoint_;
    zmq::socket_t router_;  // receives from every DEALER of createDealer()
    // Shared with the links, which their clients may hold a little longer.
    const std::shared_ptr<WakeUp> wake_;
    log4cplus::Logger logger_;
    // Limits on what peers may cost this process (VynTavo::defaultProperties).
    const std::int64_t maxMessageSize_;
    const int sendHighWaterMark_;
    const int receiveHighWaterMark_;
    // Shared with the PUB endpoints, which publishers' threads may hold.
    const std::shared_ptr<Drops> drops_;
    util::LogThrottle peerLog_;
    util::LogThrottle strayLog_;
    util::LogThrottle waitLog_;
    // What subscribers say of their publisher: its host does not resolve,
    // they wait for it.
    util::LogThrottle subscriberWaitLog_;

    // stop() can run at once on the poller thread (its last owner released
    // there) and on another (the exit joiner): one of them takes the thread.
    std::mutex threadMutex_;
    OwnedThread thread_;
    const util::OwningProcess process_;
    std::atomic<std::thread::id> threadId_{};
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned long> dealerCount_{0};

    // The entity that deliver() holds, while it does (awaitDelivered).
    std::mutex deliveringMutex_;
    std::condition_variable delivered_;
    std::weak_ptr<EventsHandler> delivering_;

    std::mutex commandsMutex_;
    std::deque<std::function<void()>> commands_;
    // Set with a command queued, so that a long batch of deliveries ends early.
    std::atomic<bool> commandsWaiting_{false};

    // Poller thread only.
    std::map<std::string, std::shared_ptr<Registration>> routes_;  // publishers and clients by DEALER identity
    std::vector<std::shared_ptr<Registration>> receivers_;         // subscribers and clients: sockets to poll
    // By endpoint; changed on the poller thread under the mutex, which the
    // threads of publishers that close take to find theirs.
    std::map<std::string, std::shared_ptr<PubEndpoint>> pubs_;
    std::mutex pubsMutex_;
    std::deque<Event> events_;
    unsigned long replyChannelCount_ = 0;
    unsigned long linkMonitorCount_ = 0;
    unsigned long subscriberMonitorCount_ = 0;
    Clock::time_point nextSweep_;
    // The poll set: wake-up, router, then one item per live registration:
    // the SUB socket of a subscriber; for a client the descriptors of its
    // link's monitor and of the link.
    // Rebuilt only between passes, when registrations have changed; a pass
    // reads it as it is, since callbacks only mark it.
    std::vector<zmq::pollitem_t> items_;
    std::vector<Watched> watched_;
    bool pollSetDirty_ = true;
    bool quiet_ = false;
    // Inside deliverReadable's call of an entity, and whether it asked for
    // deferReading there.
    bool reading_ = false;
    bool readLaterAsked_ = false;
    // When the first registration left to rest (readLater) is due again;
    // max while none rests.
    Clock::time_point readAgain_ = Clock::time_point::max();
    // Reused by the relay, so that a message costs no allocation of its own.
    zmq::message_t identity_;
    std::vector<zmq::message_t> parts_;
    std::shared_ptr<Registration> lastRoute_;
};

}  // namespace quon::tavo::vyn::detail
