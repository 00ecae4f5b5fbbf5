#include "Poller.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

#include "Limits.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// Messages moved per socket and pass, so that one busy socket cannot starve
// the others or the command queue.
constexpr int BURST = 256;
// How long a pass may deliver one socket's messages: entities' callbacks may
// be slow, and the timers must still run.
constexpr std::chrono::milliseconds BATCH_TIME{20};
constexpr std::chrono::milliseconds SWEEP_PERIOD{1000};
constexpr std::chrono::milliseconds MAX_POLL_WAIT{1000};
// Samples still queued when the last publisher of an endpoint leaves get this
// long to reach subscribers.
constexpr int PUB_LINGER_MS = 500;
// Messages a client's link keeps while its server is not connected: ZeroMQ's
// own default queue length.
constexpr std::size_t LINK_WAITING_LIMIT = 1000;
// While a client's link has no connection it is probed after 1, 2, 4 ... ms,
// up to the heartbeat interval: a server that is up is found at once, one
// that is down costs little.
constexpr std::chrono::milliseconds FIRST_PROBE_DELAY{1};

// One whole message, without blocking: false when the socket cannot take it.
bool sendNow(zmq::socket_t& socket, zmq::message_t* parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const zmq::send_flags flags =
            i + 1 < count ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
        if (!socket.send(parts[i], flags)) return false;
    }
    return true;
}

bool sendAll(zmq::socket_t& socket, std::vector<zmq::message_t>& parts, bool dontWait) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        zmq::send_flags flags = i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        if (dontWait) flags = flags | zmq::send_flags::dontwait;
        // ZeroMQ admits a multi-part message whole once its first part is in.
        if (!socket.send(parts[i], flags)) return false;
    }
    return true;
}

std::vector<zmq::message_t> receiveRest(zmq::socket_t& socket, zmq::message_t first) {
    std::vector<zmq::message_t> parts;
    parts.push_back(std::move(first));
    while (util::getSocketHasRcvMore(socket)) {
        parts.emplace_back();
        (void)socket.recv(parts.back());
    }
    return parts;
}

// A count or a duration of at least 1; anything else is refused.
long positiveProperty(const Properties& properties, const std::string& key, long defaultValue) {
    return util::getLongProperty(properties, key, defaultValue, 1, INT32_MAX);
}

// Pollers still running at process exit are stopped and joined here, before
// the libraries' static objects (log4cplus's among them) are destroyed: the
// first poller creates this object after log4cplus has set itself up, so it
// is destroyed before.
class ExitJoiner {
public:
    static ExitJoiner& instance() {
        static ExitJoiner joiner;
        return joiner;
    }

    void add(const std::shared_ptr<Poller>& poller) {
        std::lock_guard<std::mutex> lock(mutex_);
        pollers_.erase(std::remove_if(pollers_.begin(), pollers_.end(), [](const auto& p) { return p.expired(); }),
                       pollers_.end());
        pollers_.push_back(poller);
    }

    ~ExitJoiner() {
        std::vector<std::weak_ptr<Poller>> pollers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pollers.swap(pollers_);
        }
        for (const auto& weak : pollers) {
            if (const auto poller = weak.lock()) poller->stop();
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Poller>> pollers_;
};

}  // namespace

// What the PUB endpoints drop: samples for subscribers that do not keep up,
// and messages of publishers whose registration has ended.
struct Poller::Drops {
    explicit Drops(log4cplus::Logger logger) : logger(std::move(logger)) {}
    std::atomic<std::uint64_t> count{0};
    util::LogThrottle log;
    util::LogThrottle strayLog;
    log4cplus::Logger logger;
};

// The PUB socket bound at one endpoint. Its publishers' threads (through
// their links) and the poller (relaying what came on a DEALER) send on it,
// one at a time under `mutex`; the poller closes it when its last publisher
// leaves, so that the endpoint is free at once, whoever still holds a link.
struct Poller::PubEndpoint {
    PubEndpoint(zmq::socket_t pubSocket, std::string at, std::shared_ptr<Drops> sharedDrops)
        : socket(std::make_unique<zmq::socket_t>(std::move(pubSocket))),
          endpoint(std::move(at)),
          drops(std::move(sharedDrops)) {}

    // One whole message, or none when the socket has been closed. ZeroMQ
    // takes a multi-part message whole once its first frame is in, so what
    // a full queue refuses is the whole message.
    void publish(zmq::message_t* parts, std::size_t count) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!socket || sendNow(*socket, parts, count)) return;
        }
        const std::uint64_t dropped = ++drops->count;
        std::string note;
        if (drops->log.admit(note)) {
            LOG4CPLUS_WARN(drops->logger, "Dropping a sample at " << endpoint << ": a subscriber does not keep up ("
                                                                  << dropped << " dropped in all)" << note);
        }
    }

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        socket.reset();
    }

    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
    const std::string endpoint;
    const std::shared_ptr<Drops> drops;
    int users = 0;  // poller thread only
};

struct Poller::PubLink : vyn::PublisherLink {
    PubLink(std::shared_ptr<PubEndpoint> endpoint, std::string dealer)
        : pub(std::move(endpoint)), identity(std::move(dealer)) {}

    void send(zmq::message_t& frame, bool more) override {
        staged.push_back(std::move(frame));
        if (more) return;
        if (ended.load()) {
            // As the poller drops what an unregistered DEALER sends.
            staged.clear();
            std::string note;
            if (pub->drops->strayLog.admit(note)) {
                LOG4CPLUS_WARN(pub->drops->logger,
                               "Dropping a message from DEALER " << identity << ", which is not registered" << note);
            }
            return;
        }
        try {
            pub->publish(staged.data(), staged.size());
        } catch (...) {
            // The last frame goes back to the caller, who may offer it again.
            frame = std::move(staged.back());
            staged.pop_back();
            throw;
        }
        staged.clear();
    }

    void restart() override { staged.clear(); }

    const std::shared_ptr<PubEndpoint> pub;
    const std::string identity;
    // Set by the poller when the registration ends.
    std::atomic<bool> ended{false};
    // The publisher's thread only; kept, with its capacity, between messages.
    std::vector<zmq::message_t> staged;
};

struct Poller::Link : vyn::ServerLink {
    explicit Link(std::shared_ptr<WakeUp> pollerWake) : wake(std::move(pollerWake)) {}

    bool send(zmq::message_t* parts, std::size_t count, bool keep) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!socket) return false;
        try {
            bool sent = waiting.empty() && sendOnSocket(parts, count);
            if (!sent && keep && !up && waiting.size() < LINK_WAITING_LIMIT) {
                waiting.emplace_back(std::make_move_iterator(parts), std::make_move_iterator(parts + count));
                sent = true;
            }
            lookForInput();
            return sent;
        } catch (const zmq::error_t&) {
            return false;
        }
    }

    void drainMonitor() {
        std::lock_guard<std::mutex> lock(mutex);
        readMonitor();
    }

    bool connectionLost() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!socket) return false;
        readMonitor();
        return up && !peerConnected;
    }

    // The members below, and the sockets, are used with `mutex` held.

    // ZeroMQ tells of a connection made or lost on the monitor as soon as it
    // knows; its events are rare, and read here on demand and at every
    // heartbeat.
    void readMonitor() {
        if (!monitor) return;
        try {
            zmq::message_t event;
            while (monitor->recv(event, zmq::recv_flags::dontwait)) {
                std::uint16_t code = 0;
                if (event.size() >= sizeof code) std::memcpy(&code, event.data(), sizeof code);
                if (code == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) peerConnected = true;
                if (code == ZMQ_EVENT_DISCONNECTED) peerConnected = false;
                while (util::getSocketHasRcvMore(*monitor)) (void)monitor->recv(event);
            }
        } catch (const zmq::error_t&) {
            // The context is ending: nothing is sent any more either.
        }
    }

    // The socket and its monitor go, the monitor stopped first: ZeroMQ would
    // otherwise wait for ever to hand an event to a reader that is gone.
    void release() {
        if (socket && monitor) zmq_socket_monitor(socket->handle(), nullptr, 0);
        socket.reset();
        monitor.reset();
        peerConnected = false;
    }

    bool sendOnSocket(zmq::message_t* parts, std::size_t count) {
        if (!sendNow(*socket, parts, count)) return false;
        up = true;
        return true;
    }

    // What waited for the connection leaves, oldest first, while the socket
    // takes it.
    void flush() {
        while (!waiting.empty() && sendOnSocket(waiting.front().data(), waiting.front().size())) waiting.pop_front();
    }

    // After a use of the socket: its descriptor may no longer tell of input
    // that this use has taken notice of.
    void lookForInput() {
        if (!inputPending.load() && (socket->get(zmq::sockopt::events) & ZMQ_POLLIN)) {
            inputPending = true;
            wake->signal();
        }
    }

    const std::shared_ptr<WakeUp> wake;
    std::mutex mutex;
    std::unique_ptr<zmq::socket_t> socket;
    // Reads the connection events of `socket`.
    std::unique_ptr<zmq::socket_t> monitor;
    // A message has gone out on this socket: it has a connection, and what
    // cannot go now will not be kept.
    bool up = false;
    // ZeroMQ holds a connection to the server (as far as the monitor has
    // been read).
    bool peerConnected = false;
    std::deque<std::vector<zmq::message_t>> waiting;
    // Input may be waiting although the descriptor does not tell.
    std::atomic<bool> inputPending{false};
    // The descriptor of `socket`; poller thread only.
    int fd = -1;
};

struct Poller::Registration {
    enum class Kind { Publisher, Subscriber, Client };

    Kind kind;
    std::weak_ptr<EventsHandler> handler;
    // What REGISTERED hands over and POLLER_READABLE is about: the SUB socket
    // of a subscriber, the reading end of a client's reply channel.
    std::shared_ptr<zmq::socket_t> socket;
    bool active = true;
    std::string identity;  // of the entity's DEALER (publishers, clients)
    std::string endpoint;  // where its traffic goes or comes from

    std::shared_ptr<PubEndpoint> pub;
    std::shared_ptr<PubLink> pubLink;

    // Clients: `link` talks to the server, `feed` writes into `socket`.
    std::shared_ptr<Link> link;
    std::unique_ptr<zmq::socket_t> feed;
    std::string topicIdFrame;
    std::chrono::milliseconds interval{1000};
    std::chrono::milliseconds probeDelay = FIRST_PROBE_DELAY;
    long liveness = 3;
    bool connected = false;
    Clock::time_point lastHeard;
    Clock::time_point nextBeat;
};

Poller::Poller(const Properties& properties)
    : routerEndpoint_("inproc://vyn-poller"),
      router_(context_, zmq::socket_type::router),
      wake_(std::make_shared<WakeUp>()),
      logger_(logging::getLogger("korr.tavo.vyn.internal")),
      maxMessageSize_(limitValue(properties, MAX_MESSAGE_SIZE)),
      sendHighWaterMark_(static_cast<int>(limitValue(properties, SEND_HIGH_WATER_MARK))),
      receiveHighWaterMark_(static_cast<int>(limitValue(properties, RECEIVE_HIGH_WATER_MARK))),
      drops_(std::make_shared<Drops>(logger_)) {
    router_.set(zmq::sockopt::linger, 0);
    router_.bind(routerEndpoint_);
}

Poller::~Poller() {
    // Only reached once run() has ended: the thread holds an owner while it runs.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (thread_.joinable()) thread_.detach();
}

std::uint64_t Poller::droppedSamples() const { return drops_->count.load(); }

void Poller::start() {
    nextSweep_ = Clock::now() + SWEEP_PERIOD;
    // The socket made on this thread passes to the poller thread here; the
    // thread start orders everything before it.
    thread_ = std::thread([self = shared_from_this()] { self->run(); });
    threadId_ = thread_.get_id();
    ExitJoiner::instance().add(shared_from_this());
}

void Poller::stop() {
    stopping_ = true;
    wake_->signal();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.joinable()) return;
        if (isPollerThread()) {
            thread_.detach();
            return;
        }
        thread = std::move(thread_);
    }
    // Joined outside the lock: the poller thread may be in stop() itself.
    thread.join();
}

void Poller::run() {
    threadId_ = std::this_thread::get_id();
    // Named, so that profilers and top show which thread is the poller.
    pthread_setname_np(pthread_self(), "vyn-poller");
    while (!stopping_) {
        try {
            loopOnce();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger_, "Vyn poller: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger_, "Vyn poller: unknown exception");
        }
    }
    cleanUp();
}

void Poller::loopOnce() {
    runCommands();
    deliverEvents();
    if (stopping_) return;

    if (pollSetDirty_) rebuildPollSet();
    try {
        zmq::poll(items_.data(), items_.size(), pollTimeout());
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) return;
        throw;
    }

    if (items_[0].revents & ZMQ_POLLIN) wake_->drain();
    if (items_[1].revents & ZMQ_POLLIN) pumpRouter();
    std::vector<Registration*>& fed = fedThisRound_;
    fed.clear();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const Watched& watched = watched_[i];
        if (!watched.link || !watched.registration->active) continue;
        if ((items_[i + 2].revents & ZMQ_POLLIN) || watched.registration->link->inputPending.load()) {
            pumpLink(watched.registration);
            fed.push_back(watched.registration.get());
        }
    }
    // Connection changes before the replies that caused them.
    deliverEvents();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const Watched& watched = watched_[i];
        if (watched.link) continue;
        // A reply just fed to a client is read in this round, not the next.
        const bool justFed = !fed.empty() && std::find(fed.begin(), fed.end(), watched.registration.get()) != fed.end();
        if ((items_[i + 2].revents & ZMQ_POLLIN) || justFed) deliverReadable(watched.registration);
    }
    runTimers();
    deliverEvents();
}

void Poller::rebuildPollSet() {
    items_.clear();
    watched_.clear();
    items_.push_back({nullptr, wake_->fd(), ZMQ_POLLIN, 0});
    items_.push_back({router_.handle(), 0, ZMQ_POLLIN, 0});
    for (const auto& registration : receivers_) {
        if (registration->link) {
            // The link's socket is shared with the client's threads: the
            // poller watches its descriptor, never the socket itself.
            items_.push_back({nullptr, registration->link->fd, ZMQ_POLLIN, 0});
            watched_.push_back({registration, true});
        }
        items_.push_back({registration->socket->handle(), 0, ZMQ_POLLIN, 0});
        watched_.push_back({registration, false});
    }
    pollSetDirty_ = false;
}

bool Poller::inputPending() const {
    for (const auto& watched : watched_) {
        if (watched.link && watched.registration->active && watched.registration->link->inputPending.load()) {
            return true;
        }
    }
    return false;
}

// One message per event, as entities expect, and events in a row until the
// entity finds the socket empty: its first read does not wait, so no message
// costs a question to ZeroMQ of its own. ZeroMQ's descriptor only tells of a
// change, so the socket's events are asked once per batch, by the poll of the
// next pass. Bounded in messages and time, and cut short by a waiting
// command, so that one busy socket cannot starve the others, the commands or
// the timers; what it still holds is taken in the next pass.
void Poller::deliverReadable(const std::shared_ptr<Registration>& registration) {
    std::shared_ptr<EventsHandler> target = registration->handler.lock();
    if (!target) {
        if (registration->active) {
            LOG4CPLUS_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
            drop(registration);
        }
        return;
    }
    std::shared_ptr<zmq::socket_t> socket = registration->socket;
    const Clock::time_point until = Clock::now() + BATCH_TIME;
    for (int count = 0; count < BURST && registration->active; ++count) {
        bool read = true;
        try {
            read = target->events(socket, POLLER_READABLE);
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger_, "Vyn entity failed to handle POLLER_READABLE: " << e.what());
        } catch (...) {
            LOG4CPLUS_ERROR(logger_, "Vyn entity failed to handle POLLER_READABLE: unknown exception");
        }
        // A close waiting for its unregistration must not wait for the batch;
        // the clock is read now and then, since each read costs a little.
        if (!read || commandsWaiting_.load(std::memory_order_relaxed)) break;
        if (count % 16 == 15 && Clock::now() >= until) break;
        // The entity may have replaced the copy it was handed.
        if (socket != registration->socket) socket = registration->socket;
    }
    // `target` may be the entity's last owner: it ends here, on this thread,
    // after the callback has returned.
}

void Poller::cleanUp() {
    items_.clear();
    watched_.clear();
    lastRoute_.reset();
    events_.clear();
    for (const auto& registration : receivers_) {
        if (registration->link) closeLink(*registration);
    }
    for (const auto& route : routes_) {
        if (route.second->pubLink) route.second->pubLink->ended = true;
    }
    // Publishers may hold their links longer; the sockets close now, before
    // the context.
    for (const auto& pub : pubs_) pub.second->close();
    routes_.clear();
    receivers_.clear();
    pubs_.clear();
    parts_.clear();
    router_.close();
    std::lock_guard<std::mutex> lock(commandsMutex_);
    commands_.clear();
}

// ---- commands

void Poller::call(std::function<void()> command) {
    if (isPollerThread()) {
        command();
        return;
    }
    // The failure comes back as text and is thrown anew here: an exception
    // object shared between threads is released inside libstdc++, where
    // ThreadSanitizer cannot follow it. Every command fails with
    // TavoException anyway.
    auto outcome = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> done = outcome->get_future();
    execute([command = std::move(command), outcome] {
        try {
            command();
            outcome->set_value(std::nullopt);
        } catch (const std::exception& e) {
            outcome->set_value(std::string(e.what()));
        }
    });
    if (const std::optional<std::string> failure = done.get()) throw TavoException(*failure);
}

void Poller::execute(std::function<void()> command) {
    if (isPollerThread()) {
        command();
        return;
    }
    // Past this point nobody would run it, and a caller of call() would wait
    // for ever.
    if (stopping_) throw TavoException("VynTavo is shutting down");
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        commands_.push_back(std::move(command));
        commandsWaiting_ = true;
    }
    wake_->signal();
}

void Poller::runCommands() {
    std::deque<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lock(commandsMutex_);
        pending.swap(commands_);
        commandsWaiting_ = false;
    }
    for (auto& command : pending) {
        try {
            command();
        } catch (const std::exception& e) {
            LOG4CPLUS_ERROR(logger_, "Vyn poller command failed: " << e.what());
        }
    }
}

// ---- events

void Poller::queueEvent(const std::shared_ptr<Registration>& registration, VynTavoEvent code) {
    events_.push_back(Event{registration->handler, registration->socket, code, registration});
}

void Poller::deliverEvents() {
    // Callbacks may queue further events; they are delivered in this pass.
    while (!events_.empty()) {
        Event event = std::move(events_.front());
        events_.pop_front();
        if (event.code != UNREGISTERED && event.registration && !event.registration->active) continue;
        deliver(event);
    }
}

void Poller::deliver(const Event& event) {
    std::shared_ptr<EventsHandler> target = event.handler.lock();
    if (!target) {
        if (event.registration && event.registration->active) {
            LOG4CPLUS_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
            drop(event.registration);
        }
        return;
    }
    // A copy, so that the entity cannot change what the poller holds.
    std::shared_ptr<zmq::socket_t> socket = event.socket;
    try {
        target->events(socket, event.code);
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger_, "Vyn entity failed to handle " << toString(event.code) << ": " << e.what());
    } catch (...) {
        LOG4CPLUS_ERROR(logger_, "Vyn entity failed to handle " << toString(event.code) << ": unknown exception");
    }
    // `target` may be the entity's last owner: it ends here, on this thread,
    // after the callback has returned.
}

// ---- registrations

std::unique_ptr<zmq::socket_t> Poller::createDealer() {
    auto dealer = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
    dealer->set(zmq::sockopt::routing_id, "vyn-dealer-" + std::to_string(++dealerCount_));
    dealer->set(zmq::sockopt::linger, 0);
    dealer->connect(routerEndpoint_);
    return dealer;
}

std::shared_ptr<Poller::Registration> Poller::findByIdentity(const std::string& identity) const {
    const auto it = routes_.find(identity);
    return it == routes_.end() ? nullptr : it->second;
}

void Poller::drop(const std::shared_ptr<Registration>& registration) {
    if (!registration->active) return;
    registration->active = false;
    const auto route = routes_.find(registration->identity);
    if (route != routes_.end() && route->second == registration) routes_.erase(route);
    receivers_.erase(std::remove(receivers_.begin(), receivers_.end(), registration), receivers_.end());
    pollSetDirty_ = true;
    if (registration->pubLink) registration->pubLink->ended = true;
    if (registration->pub && --registration->pub->users == 0) {
        registration->pub->close();
        pubs_.erase(registration->endpoint);
    }
    registration->pub.reset();
    if (registration->link) closeLink(*registration);
    registration->feed.reset();
    if (lastRoute_ == registration) lastRoute_.reset();
}

void Poller::registerPublisher(const std::string& endpoint, const std::string& identity,
                               const std::weak_ptr<EventsHandler>& handler) {
    call([this, endpoint, identity, handler] {
        if (auto previous = findByIdentity(identity)) {
            LOG4CPLUS_WARN(logger_, "DEALER " << identity << " registered again; its earlier registration ends");
            drop(previous);
        }
        std::shared_ptr<PubEndpoint> pub = pubs_[endpoint];
        if (!pub) {
            zmq::socket_t socket(context_, zmq::socket_type::pub);
            socket.set(zmq::sockopt::linger, PUB_LINGER_MS);
            // A PUB drops silently past its high-water mark. With no-drop it
            // refuses the send instead, so that the relay can count and
            // report what a slow subscriber loses.
            socket.set(zmq::sockopt::sndhwm, sendHighWaterMark_);
            socket.set(zmq::sockopt::xpub_nodrop, 1);
            socket.set(zmq::sockopt::ipv6, 1);
            try {
                socket.bind(endpoint);
            } catch (const zmq::error_t& e) {
                pubs_.erase(endpoint);
                const std::string text = "Cannot bind publisher endpoint " + endpoint + ": " + e.what();
                LOG4CPLUS_ERROR(logger_, text);
                throw TavoException(text);
            }
            pub = std::make_shared<PubEndpoint>(std::move(socket), endpoint, drops_);
            pubs_[endpoint] = pub;
        }
        auto registration = std::make_shared<Registration>();
        registration->kind = Registration::Kind::Publisher;
        registration->handler = handler;
        registration->identity = identity;
        registration->endpoint = endpoint;
        registration->pub = pub;
        registration->pubLink = std::make_shared<PubLink>(pub, identity);
        ++pub->users;
        routes_[identity] = registration;
        queueEvent(registration, REGISTERED);
    });
}

void Poller::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                 const std::weak_ptr<EventsHandler>& handler) {
    execute([this, endpoint, identity, handler] {
        // What the publisher sent before it unregistered still goes out.
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Publisher && registration->endpoint == endpoint) {
            drop(registration);
        }
        if (!handler.expired()) events_.push_back(Event{handler, nullptr, UNREGISTERED, registration});
    });
}

void Poller::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                const std::weak_ptr<EventsHandler>& handler) {
    const std::string endpoint = VynUriHelper::tcpEndpoint(uri);
    call([this, endpoint, topicIdFrame, handler] {
        auto socket = std::make_shared<zmq::socket_t>(context_, zmq::socket_type::sub);
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::rcvhwm, receiveHighWaterMark_);
        socket->set(zmq::sockopt::maxmsgsize, maxMessageSize_);
        socket->set(zmq::sockopt::ipv6, 1);
        socket->set(zmq::sockopt::subscribe, topicIdFrame);
        try {
            socket->connect(endpoint);
        } catch (const zmq::error_t& e) {
            const std::string text = "Cannot connect subscriber to " + endpoint + ": " + e.what();
            LOG4CPLUS_ERROR(logger_, text);
            throw TavoException(text);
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

// A fresh socket for the link, so that nothing queued for a lost server
// reaches one that comes back. ZMQ_IMMEDIATE: the socket queues nothing for a
// server it has no connection to.
void Poller::connectLink(Registration& client) {
    auto socket = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
    socket->set(zmq::sockopt::linger, 0);
    socket->set(zmq::sockopt::maxmsgsize, maxMessageSize_);
    socket->set(zmq::sockopt::ipv6, 1);
    socket->set(zmq::sockopt::immediate, 1);
    // With ZMQ_IMMEDIATE a send fails alike for a full queue and for a lost
    // connection; the monitor tells the two apart.
    const std::string monitorEndpoint = "inproc://vyn-link-monitor-" + std::to_string(++linkMonitorCount_);
    if (zmq_socket_monitor(socket->handle(), monitorEndpoint.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0) {
        throw zmq::error_t();
    }
    auto monitor = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    // Unbounded on the reading side, so that the ZeroMQ thread that writes
    // the events never waits for it.
    monitor->set(zmq::sockopt::rcvhwm, 0);
    monitor->connect(monitorEndpoint);
    socket->connect(client.endpoint);
    const int fd = socket->get(zmq::sockopt::fd);
    Link& link = *client.link;
    {
        std::lock_guard<std::mutex> lock(link.mutex);
        link.release();
        link.socket = std::move(socket);
        link.monitor = std::move(monitor);
        link.up = false;
        link.waiting.clear();
    }
    link.fd = fd;
    client.probeDelay = FIRST_PROBE_DELAY;
    pollSetDirty_ = true;
}

void Poller::closeLink(Registration& client) {
    std::lock_guard<std::mutex> lock(client.link->mutex);
    client.link->release();
    client.link->waiting.clear();
}

std::shared_ptr<vyn::PublisherLink> Poller::publisherLink(const std::string& identity) {
    std::shared_ptr<vyn::PublisherLink> link;
    call([&] {
        const auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Publisher) link = registration->pubLink;
    });
    return link;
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
    registration->topicIdFrame = util::createFrame0(util::topicNameHash(uri.path()));
    registration->interval =
        std::chrono::milliseconds(positiveProperty(properties, "vyn.rr.heartbeatIntervalMs", 1000));
    registration->liveness = positiveProperty(properties, "vyn.rr.heartbeatLiveness", 3);

    registration->link = std::make_shared<Link>(wake_);
    call([this, registration] {
        try {
            connectLink(*registration);
        } catch (const zmq::error_t& e) {
            const std::string text = "Cannot connect client to " + registration->endpoint + ": " + e.what();
            LOG4CPLUS_ERROR(logger_, text);
            throw TavoException(text);
        }
        // Replies reach the client through a channel of their own, so that
        // the poller can take the server's heartbeats out of the stream.
        const std::string channel = "inproc://vyn-replies-" + std::to_string(++replyChannelCount_);
        registration->feed = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::pair);
        registration->feed->set(zmq::sockopt::linger, 0);
        registration->feed->bind(channel);
        registration->socket = std::make_shared<zmq::socket_t>(context_, zmq::socket_type::pair);
        registration->socket->set(zmq::sockopt::linger, 0);
        registration->socket->connect(channel);

        if (auto previous = findByIdentity(registration->identity)) {
            LOG4CPLUS_WARN(logger_, "DEALER " << registration->identity
                                              << " registered again; its earlier registration ends");
            drop(previous);
        }
        routes_[registration->identity] = registration;
        receivers_.push_back(registration);
        pollSetDirty_ = true;
        queueEvent(registration, REGISTERED);
        // Probe at once: a server that is up is known within one round trip.
        const bool up = sendProbe(*registration);
        registration->nextBeat = Clock::now() + (up ? registration->interval : registration->probeDelay);
    });
}

void Poller::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                              const std::shared_ptr<zmq::socket_t>& socket) {
    execute([this, identity, handler, socket] {
        // A heartbeat the client sent just before must not arrive as a
        // message from a stranger.
        while (pumpRouter()) {
        }
        auto registration = findByIdentity(identity);
        if (registration && registration->kind == Registration::Kind::Client) drop(registration);
        if (!handler.expired()) events_.push_back(Event{handler, socket, UNREGISTERED, registration});
    });
}

// ---- traffic

// Publishers' samples to their PUB sockets, clients' messages to their links.
bool Poller::pumpRouter() {
    for (int count = 0; count < BURST; ++count) {
        if (!router_.recv(identity_, zmq::recv_flags::dontwait)) return false;
        parts_.clear();
        while (util::getSocketHasRcvMore(router_)) {
            parts_.emplace_back();
            (void)router_.recv(parts_.back());
        }
        const std::shared_ptr<Registration> registration = route(identity_);
        if (!registration || parts_.empty()) {
            std::string note;
            if (strayLog_.admit(note)) {
                LOG4CPLUS_WARN(logger_, "Dropping a message from DEALER " << identity_.to_string()
                                                                          << ", which is not registered" << note);
            }
            continue;
        }
        if (registration->kind == Registration::Kind::Publisher) {
            registration->pub->publish(parts_.data(), parts_.size());
        } else if (!registration->link->send(parts_.data(), parts_.size(), true)) {
            LOG4CPLUS_WARN(logger_, "Dropping a request to " << registration->endpoint << ": its send queue is full");
        }
    }
    return true;
}

// The registration of a DEALER identity; a run of messages from one
// publisher looks it up once.
std::shared_ptr<Poller::Registration> Poller::route(const zmq::message_t& identity) {
    if (lastRoute_ && lastRoute_->identity.size() == identity.size() &&
        std::equal(lastRoute_->identity.begin(), lastRoute_->identity.end(), identity.data<char>())) {
        return lastRoute_;
    }
    lastRoute_ = findByIdentity(identity.to_string());
    return lastRoute_;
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
        if (!link.socket->recv(first, zmq::recv_flags::dontwait)) return;
        auto parts = receiveRest(*link.socket, std::move(first));
        const std::string frame0 = parts.front().to_string();
        const bool sameVersion =
            frame0.size() >= util::FRAME0_SIZE && util::getFrame0Version(frame0) == unsigned(VynTavo::VYN_VERSION);
        if (sameVersion) heardFromServer(registration);
        if (parts.size() == 2 && parts[1].size() == 0) {
            std::string note;
            if (!sameVersion && peerLog_.admit(note)) {
                LOG4CPLUS_WARN(logger_, "Heartbeat from " << client.endpoint << " with topic frame "
                                                          << util::hexPrefix(frame0) << " ignored" << note);
            }
            continue;
        }
        // Replies of another version still go to the client, which fails its
        // calls on them.
        if (!sendAll(*client.feed, parts, true)) {
            LOG4CPLUS_WARN(logger_, "Dropping a reply from " << client.endpoint << ": the client does not read");
        }
    }
    // Stopped at the burst limit: the descriptor will not tell of the rest.
    link.inputPending = true;
}

void Poller::heardFromServer(const std::shared_ptr<Registration>& client) {
    client->lastHeard = Clock::now();
    if (client->connected) return;
    client->connected = true;
    queueEvent(client, CONNECTED);
}

bool Poller::sendProbe(Registration& client) {
    zmq::message_t parts[2];
    parts[0].rebuild(client.topicIdFrame.data(), client.topicIdFrame.size());
    Link& link = *client.link;
    std::lock_guard<std::mutex> lock(link.mutex);
    if (!link.socket) return false;
    try {
        // Not kept when it cannot go: there is no use in a backlog of probes.
        if (link.sendOnSocket(parts, 2)) link.flush();
        link.lookForInput();
        link.readMonitor();
    } catch (const zmq::error_t& e) {
        LOG4CPLUS_WARN(logger_, "Cannot probe " << client.endpoint << ": " << e.what());
    }
    return link.up;
}

void Poller::runTimers() {
    const Clock::time_point now = Clock::now();
    // No callback runs here, so the list stays as it is.
    for (const auto& registration : receivers_) {
        Registration& client = *registration;
        if (client.kind != Registration::Kind::Client || now < client.nextBeat) continue;
        if (!client.connected) {
            if (sendProbe(client)) {
                client.nextBeat = now + client.interval;
            } else {
                client.nextBeat = now + client.probeDelay;
                client.probeDelay = std::min(client.probeDelay * 2, client.interval);
            }
        } else if (now - client.lastHeard > client.interval * client.liveness) {
            client.connected = false;
            // Requests still queued for the lost server are failed by the
            // client now; a fresh socket makes sure they are not delivered
            // later to a server that comes back.
            connectLink(client);
            client.nextBeat = now + client.probeDelay;
            queueEvent(registration, DISCONNECTED);
        } else {
            client.nextBeat = now + client.interval;
            client.link->drainMonitor();
            queueEvent(registration, HEARTBEAT_REQUEST);
        }
    }
    if (now >= nextSweep_) {
        nextSweep_ = now + SWEEP_PERIOD;
        std::vector<std::shared_ptr<Registration>> all(receivers_);
        for (const auto& route : routes_) all.push_back(route.second);
        for (const auto& registration : all) {
            if (registration->active && registration->handler.expired()) {
                LOG4CPLUS_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
                drop(registration);
            }
        }
    }
}

std::chrono::milliseconds Poller::pollTimeout() const {
    if (!events_.empty() || inputPending()) return std::chrono::milliseconds(0);
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = std::min(nextSweep_, now + MAX_POLL_WAIT);
    for (const auto& registration : receivers_) {
        if (registration->kind == Registration::Kind::Client) wake = std::min(wake, registration->nextBeat);
    }
    if (wake <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that the timer is due when the wait ends.
    return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

}  // namespace quon::tavo::vyn::detail
