#include "Poller.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <thread>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/util/Signals.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/Interrupted.hpp>

#include "Limits.hpp"
#include "Registration.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// Registrations of entities that are gone, and publishing endpoints whose
// peers cannot connect, are looked for this often.
constexpr std::chrono::milliseconds SWEEP_PERIOD{1000};
constexpr std::chrono::milliseconds MAX_POLL_WAIT{1000};

// What ZeroMQ still has to send when the process ends: the contexts whose
// last socket has closed and that end on threads of their own (see
// endContext), each done once ZeroMQ has sent what its sockets held or their
// linger has run out. Never destroyed: contexts end while the process exits.
class EndingContexts {
public:
    static EndingContexts& instance() {
        static auto* const contexts = new EndingContexts();
        return *contexts;
    }

    void began() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++ending_;
    }

    void ended() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --ending_;
        }
        done_.notify_all();
    }

    // Waits until every context that has begun to end is done, or `until`.
    void await(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait_until(lock, until, [this] { return ending_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int ending_ = 0;
};

// How long the end of the process waits for ZeroMQ to send what the vyn
// sockets held: the longest linger of a socket that holds samples or
// replies.
constexpr std::chrono::milliseconds SEND_AT_END{std::max(PUB_LINGER_MS, REPLY_LINGER_MS)};

void awaitEndingContexts() { EndingContexts::instance().await(std::chrono::steady_clock::now() + SEND_AT_END); }

// Pollers still running at the end of the process are stopped and joined as
// the libraries' last exit work, after the program's own, which may still
// publish, close and destroy vyn entities, and before log4cplus's static
// objects go; so are the threads of those stopped on their own thread, which
// end, and destroy their poller, once their callback has returned. Then what
// the sockets held gets its time to go out. The object itself is never
// destroyed: a poller may still be made, by a listener, while the program
// ends.
class ExitJoiner {
public:
    static ExitJoiner& instance() {
        static ExitJoiner* const joiner = [] {
            auto* made = new ExitJoiner();
            util::atLibrariesEnd([] {
                instance().stopAll();
                awaitEndingContexts();
            });
            // A Python program that an uncaught KeyboardInterrupt ends kills
            // itself once its interpreter has finalized, without exit
            // handlers: what its closed entities sent still goes out first.
            atPluginsEnd(&awaitEndingContexts);
            return made;
        }();
        return *joiner;
    }

    void add(const std::shared_ptr<Poller>& poller) {
        std::lock_guard<std::mutex> lock(mutex_);
        pollers_.erase(std::remove_if(pollers_.begin(), pollers_.end(), [](const auto& p) { return p.expired(); }),
                       pollers_.end());
        pollers_.push_back(poller);
    }

    // The thread of a poller stopped on that thread: joined once it has
    // ended, at the latest at exit. Returns those handed over before that
    // have ended, for the caller to join once it holds no lock, so that a
    // long program keeps none of them.
    std::vector<Poller::OwnedThread> adopt(Poller::OwnedThread thread) {
        std::vector<Poller::OwnedThread> ended;
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_) {
            // Stopped after the exit work had joined the others: nothing
            // waits for it any more.
            thread.thread.detach();
            return ended;
        }
        const auto still = std::partition(adopted_.begin(), adopted_.end(),
                                          [](const Poller::OwnedThread& t) { return !t.finished->load(); });
        std::move(still, adopted_.end(), std::back_inserter(ended));
        adopted_.erase(still, adopted_.end());
        adopted_.push_back(std::move(thread));
        return ended;
    }

    void stopAll() {
        std::vector<std::weak_ptr<Poller>> pollers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pollers.swap(pollers_);
        }
        for (const auto& weak : pollers) {
            if (const auto poller = weak.lock()) poller->stop();
        }
        // A poller stopped here on its own thread (exit() in one of its
        // callbacks) hands that thread over too.
        while (true) {
            std::vector<Poller::OwnedThread> adopted;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (adopted_.empty()) {
                    ended_ = true;
                    return;
                }
                adopted.swap(adopted_);
            }
            for (auto& owned : adopted) {
                if (owned.thread.get_id() == std::this_thread::get_id()) {
                    // exit() was called on this very thread: it runs nothing
                    // else.
                    owned.thread.detach();
                } else {
                    owned.thread.join();
                }
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<Poller>> pollers_;
    std::vector<Poller::OwnedThread> adopted_;
    bool ended_ = false;
};

// Ending a context waits for ZeroMQ's I/O thread, which may be waiting for a
// name server: it looks a subscriber's host up at every attempt to connect.
// The context ends on a thread of its own, which nobody waits for but the
// end of the process, and that for SEND_AT_END at most; the sockets still
// open close meanwhile.
void endContext(zmq::context_t context) {
    EndingContexts::instance().began();
    try {
        util::startThread([ending = std::move(context)]() mutable {
            ending.close();
            EndingContexts::instance().ended();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: it ends here, as the thread would have ended it.
        context.close();
        EndingContexts::instance().ended();
    }
}

}  // namespace

Poller::Poller(const Properties& properties)
    : context_(socketContext()),
      routerEndpoint_("inproc://vyn-poller"),
      router_(context_, zmq::socket_type::router),
      wake_(std::make_shared<WakeUp>()),
      logger_(logging::getLogger("korr.tavo.vyn.internal")),
      maxMessageSize_(limitValue(properties, MAX_MESSAGE_SIZE)),
      sendHighWaterMark_(static_cast<int>(limitValue(properties, SEND_HIGH_WATER_MARK))),
      receiveHighWaterMark_(static_cast<int>(limitValue(properties, RECEIVE_HIGH_WATER_MARK))),
      drops_(std::make_shared<Drops>(logger_)) {
    router_.set(zmq::sockopt::linger, 0);
    retryInterrupted([this] { router_.bind(routerEndpoint_); });
}

Poller::~Poller() {
    {
        // Only reached once run() has ended: the thread holds an owner while
        // it runs.
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (thread_.thread.joinable()) thread_.thread.detach();
    }
    endContext(std::move(context_));
}

std::uint64_t Poller::droppedSamples() const { return drops_->count.load(); }

void Poller::start() {
    nextSweep_ = Clock::now() + SWEEP_PERIOD;
    // The socket made on this thread passes to the poller thread here; the
    // thread start orders everything before it.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    thread_.thread = util::startThread([self = shared_from_this(), finished]() mutable {
        self->run();
        // The poller is destroyed here when its last owner let go on this
        // thread: the thread ends right after.
        self.reset();
        finished->store(true);
    });
    thread_.finished = std::move(finished);
    threadId_ = thread_.thread.get_id();
    ExitJoiner::instance().add(shared_from_this());
}

void Poller::stop() {
    if (process_.inherited()) return;
    stopping_ = true;
    wake_->signal();
    OwnedThread thread;
    std::vector<OwnedThread> ended;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.thread.joinable()) return;
        thread = std::move(thread_);
        if (isPollerThread()) {
            // Handed over under the lock: the exit work's stop(), which then
            // finds no thread here, finds it with those handed over.
            ended = ExitJoiner::instance().adopt(std::move(thread));
        }
    }
    // Joined outside the lock: the poller thread may be in stop() itself.
    if (thread.thread.joinable()) thread.thread.join();
    for (auto& owned : ended) owned.thread.join();
}

void Poller::run() {
    threadId_ = std::this_thread::get_id();
    // Named, so that profilers and top show which thread is the poller.
    pthread_setname_np(pthread_self(), "vyn-poller");
    while (!stopping_) {
        try {
            loopOnce();
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger_, "Vyn poller: " << e.what());
        } catch (...) {
            TAVO_LOG_ERROR(logger_, "Vyn poller: unknown exception");
        }
    }
    cleanUp();
}

void Poller::loopOnce() {
    if (!quiet_ && util::programEnding()) quiesce();
    {
        // The entities' callbacks (listeners among them) run in the passes
        // marked so: what they let go of another middleware's entities is
        // released once the pass has returned, never on this thread, which
        // every vyn entity of the process waits for.
        util::ListenerThreadMark pass;
        runCommands();
        deliverEvents();
    }
    if (stopping_) return;

    if (readAgain_ != Clock::time_point::max() && Clock::now() >= readAgain_) pollSetDirty_ = true;
    if (pollSetDirty_) rebuildPollSet();
    try {
        zmq::poll(items_.data(), items_.size(), pollTimeout());
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) return;
        throw;
    }

    util::ListenerThreadMark pass;
    if (items_[0].revents & ZMQ_POLLIN) wake_->drain();
    if (items_[1].revents & ZMQ_POLLIN) pumpRouter();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const Watched& watched = watched_[i];
        if (watched.kind == Watched::Kind::Socket || !watched.registration->active) continue;
        Link& link = *watched.registration->link;
        if (watched.kind == Watched::Kind::LinkMonitor) {
            // Before the link, whose pump then reads in this pass what a lost
            // connection brought.
            if (items_[i + 2].revents & ZMQ_POLLIN) link.readEvents();
        } else if ((items_[i + 2].revents & ZMQ_POLLIN) || link.inputPending.load()) {
            pumpLink(watched.registration);
        }
    }
    // Connection changes before the replies that caused them.
    deliverEvents();
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        const Watched& watched = watched_[i];
        Registration& registration = *watched.registration;
        if (watched.kind == Watched::Kind::Link) {
            // A client's reply channel is written by this thread alone, so
            // it is not polled: it is read when fed, in this round, and
            // until it is found empty.
            if (registration.unread && !resting(registration)) {
                registration.unread = !deliverReadable(watched.registration);
            }
        } else if (watched.kind == Watched::Kind::Socket && (items_[i + 2].revents & ZMQ_POLLIN)) {
            deliverReadable(watched.registration);
        }
    }
    runTimers();
    deliverEvents();
}

void Poller::rebuildPollSet() {
    items_.clear();
    watched_.clear();
    items_.push_back({nullptr, wake_->fd(), ZMQ_POLLIN, 0});
    items_.push_back({router_.handle(), 0, ZMQ_POLLIN, 0});
    readAgain_ = Clock::time_point::max();
    if (quiet_) {
        pollSetDirty_ = false;
        return;
    }
    const Clock::time_point now = Clock::now();
    for (const auto& registration : receivers_) {
        if (resting(*registration)) {
            if (now >= registration->readAgainAt) {
                registration->readAgainAt = Clock::time_point();
            } else {
                readAgain_ = std::min(readAgain_, registration->readAgainAt);
            }
        }
        if (registration->link) {
            // The link's sockets are shared with the client's threads: the
            // poller watches their descriptors, never the sockets themselves.
            items_.push_back({nullptr, registration->link->monitorFd, ZMQ_POLLIN, 0});
            watched_.push_back({registration, Watched::Kind::LinkMonitor});
            items_.push_back({nullptr, registration->link->fd, ZMQ_POLLIN, 0});
            watched_.push_back({registration, Watched::Kind::Link});
        } else if (!resting(*registration)) {
            items_.push_back({registration->socket->handle(), 0, ZMQ_POLLIN, 0});
            watched_.push_back({registration, Watched::Kind::Socket});
        }
    }
    pollSetDirty_ = false;
}

bool Poller::inputPending() const {
    for (const auto& watched : watched_) {
        const Registration& registration = *watched.registration;
        if (watched.kind == Watched::Kind::Link && registration.active &&
            ((registration.unread && !resting(registration)) || registration.link->inputPending.load())) {
            return true;
        }
    }
    return false;
}

void Poller::quiesce() {
    quiet_ = true;
    pollSetDirty_ = true;
    std::deque<Event> kept;
    for (Event& event : events_) {
        if (event.code == REGISTERED || event.code == UNREGISTERED) kept.push_back(std::move(event));
    }
    events_.swap(kept);
}

void Poller::cleanUp() {
    items_.clear();
    watched_.clear();
    lastRoute_.reset();
    events_.clear();
    for (const auto& registration : receivers_) {
        if (registration->link) closeLink(*registration);
        if (registration->monitor) endWatch(*registration);
    }
    for (const auto& route : routes_) {
        if (route.second->pubLink) {
            route.second->pubLink->stopped = true;
            route.second->pubLink->ended = true;
        }
    }
    // Publishers may hold their links longer; the sockets close now, before
    // the context.
    for (const auto& pub : pubs_) pub.second->close();
    routes_.clear();
    receivers_.clear();
    {
        std::lock_guard<std::mutex> lock(pubsMutex_);
        pubs_.clear();
    }
    parts_.clear();
    router_.close();
    std::lock_guard<std::mutex> lock(commandsMutex_);
    commands_.clear();
}

// ---- registrations

std::unique_ptr<zmq::socket_t> Poller::createDealer() {
    try {
        auto dealer = std::make_unique<zmq::socket_t>(context_, zmq::socket_type::dealer);
        dealer->set(zmq::sockopt::routing_id, "vyn-dealer-" + std::to_string(++dealerCount_));
        dealer->set(zmq::sockopt::linger, 0);
        retryInterrupted([&] { dealer->connect(routerEndpoint_); });
        return dealer;
    } catch (const zmq::error_t& e) {
        failSocket(logger_, "Cannot create a vyn socket", e);
    }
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
    if (registration->pub && registration->pub->leave(registration->identity)) {
        // Closed already when the publisher closed it as it unregistered.
        registration->pub->close();
        const auto found = pubs_.find(registration->endpoint);
        if (found != pubs_.end() && found->second == registration->pub) {
            std::lock_guard<std::mutex> lock(pubsMutex_);
            pubs_.erase(found);
        }
    }
    registration->pub.reset();
    if (registration->link) closeLink(*registration);
    if (registration->monitor) endWatch(*registration);
    registration->feed.reset();
    if (lastRoute_ == registration) lastRoute_.reset();
}

// ---- the relay of the DEALERs of createDealer()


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
            // Only this process's DEALERs reach the router, and its entities
            // send on theirs while registered (the end of the program closes
            // the router unread): one that does not is at fault, no peer.
            std::string note;
            if (strayLog_.admit(note)) {
                TAVO_LOG_WARN(logger_, "Dropping a message from DEALER " << identity_.to_string()
                                                                          << " of this process, which is not registered"
                                                                          << note);
            }
            continue;
        }
        if (registration->kind == Registration::Kind::Publisher) {
            registration->pub->publish(parts_.data(), parts_.size());
        } else if (registration->link->send(parts_.data(), parts_.size(), true, 0) == vyn::ServerLink::Sent::NO) {
            TAVO_LOG_WARN(logger_, "Dropping a request to " << registration->endpoint << ": its send queue is full");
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

// ---- timers

void Poller::runTimers() {
    const Clock::time_point now = Clock::now();
    runClientTimers(now);
    runSubscriberTimers(now);
    if (now >= nextSweep_) {
        nextSweep_ = now + SWEEP_PERIOD;
        checkPublisherAccepts();
        std::vector<std::shared_ptr<Registration>> all(receivers_);
        for (const auto& route : routes_) all.push_back(route.second);
        for (const auto& registration : all) {
            if (registration->active && registration->handler.expired()) {
                TAVO_LOG_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
                drop(registration);
            }
        }
    }
}

std::chrono::milliseconds Poller::pollTimeout() const {
    if (!events_.empty() || inputPending()) return std::chrono::milliseconds(0);
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = std::min({nextSweep_, now + MAX_POLL_WAIT, readAgain_});
    for (const auto& registration : receivers_) {
        if (registration->kind == Registration::Kind::Client) wake = std::min(wake, registration->nextBeat);
        if (registration->monitor) wake = std::min(wake, registration->nextWaitWarning);
    }
    if (wake <= now) return std::chrono::milliseconds(0);
    // Rounded up, so that the timer is due when the wait ends.
    return std::chrono::ceil<std::chrono::milliseconds>(wake - now);
}

}  // namespace quon::tavo::vyn::detail
