#pragma once
// The queued subscriber engine: one per subscriber, behind the face
// QueuedSubscriber. Transports feed it through newData; applications take
// events out through the Subscriber<T> operations.
//
// Callbacks and locks. Asynchronous listeners and notifiers run inline on
// the thread that feeds a sample (with the engine's queue lock held), and on
// the thread that calls subscribeAsync for the events already queued.
// Synchronous listeners run on the thread that calls poll: with the queue lock
// held for events that were queued before the call, with no lock for events
// that arrive while it waits. A callback that runs under the queue lock may
// call close() and createDataEntity() of the subscriber it receives, and may
// close or destroy any subscription handle of this engine, its own included.
// Every other operation of the same engine (the reads, readDataEvents, poll,
// subscribe, subscribeAsync) would have to wait for the lock its own thread
// holds: such a call throws IllegalStateException instead of blocking.
//
// The listener calls of subscribeAsync and poll for queued events may wait
// for the feeding thread, directly or not (a vyn listener that makes a vyn
// entity waits for vyn's poller): a transport whose thread must keep going
// meanwhile feeds through holdQueueForFeeding, which does not wait for
// them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/AsyncSubscriptionPredicates.hpp>
#include <tavo/ps/queue/DataEventImpl.hpp>
#include <tavo/ps/queue/DataEventPredicate.hpp>
#include <tavo/ps/queue/InstanceKeys.hpp>
#include <tavo/ps/queue/InstanceQueue.hpp>
#include <tavo/ps/queue/NoopLoanedDataEntityImpl.hpp>
#include <tavo/ps/queue/ObtainImpl.hpp>
#include <tavo/ps/queue/PollPredicates.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>
#include <tavo/ps/queue/QueuedEngineBase.hpp>
#include <tavo/ps/queue/QueuedSubscription.hpp>
#include <tavo/ps/queue/ReadEventsPredicates.hpp>
#include <tavo/ps/queue/SyncSubscriptions.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// T is the abstract data type, ST the binding's implementation of it. Always
// made with std::make_shared: subscription handles hold shares of it.
template <typename T, typename ST>
class QueuedSubscriberImpl : public Subscriber<T>,
                             public QueuedEngineBase,
                             public std::enable_shared_from_this<QueuedSubscriberImpl<T, ST>> {
public:
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;
    using Event = DataEventImpl<T, ST>;
    using EventPtr = std::shared_ptr<Event>;
    using Instance = InstanceQueue<T, ST>;
    using Predicate = DataEventPredicate<T, ST>;

    // Takes the last Latency and the last Deadline of the list (0 = off).
    explicit QueuedSubscriberImpl(const std::vector<std::shared_ptr<qos::QoS>>& qos) : QueuedEngineBase(qos) {}

    QueuedSubscriberImpl(const QueuedSubscriberImpl&) = delete;
    QueuedSubscriberImpl& operator=(const QueuedSubscriberImpl&) = delete;
    ~QueuedSubscriberImpl() override = default;

    std::shared_ptr<T> createDataEntity() override {
        stateCheck();
        return std::shared_ptr<T>(new ST());
    }

    // Refuses every later operation. Registrations stay, and waiting polls and
    // reads run to their limit or time-out. Takes only the state lock, so a
    // callback may call it.
    void close() override { markClosed(); }

    std::vector<std::shared_ptr<T>> read(std::size_t max) override {
        stateCheck();
        const std::size_t limit = max == 0 ? std::numeric_limits<std::size_t>::max() : max;
        QueueLock lock(*this);
        removeExpired(util::currentTimeMillis());
        std::vector<std::shared_ptr<T>> samples;
        const std::size_t bound = std::min(limit, queue.size());
        if (bound == 0) {
            return samples;
        }
        samples.reserve(bound);
        // Events without a sample in front of the last one taken are consumed
        // without counting against the limit.
        while (!queue.empty() && samples.size() < bound) {
            const EventPtr event = queue.front();
            removeFromQueue(event);
            if (event->hasValidData()) {
                samples.push_back(event->getData());
            }
        }
        return samples;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        stateCheck();
        return takeInstanceSample(instance, true);
    }

    // The output value is checked before anything is taken, so a value of the
    // wrong type costs no sample.
    bool readInstance(const T& instance, T& out) override {
        stateCheck();
        ST* target = dynamic_cast<ST*>(&out);
        const std::shared_ptr<T> sample = takeInstanceSample(instance, target != nullptr);
        if (!sample) {
            return false;
        }
        target->copy(obtainImpl<T, ST>(*sample));
        return true;
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        auto samples = read(1);
        if (samples.empty()) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(samples.front()));
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        auto sample = readInstance(instance);
        if (!sample) {
            return nullptr;
        }
        return std::make_shared<NoopLoanedDataEntityImpl<T, ST>>(std::move(sample));
    }

    // Takes the matching queued events, then, while the limit is not reached,
    // waits up to the time-out for matching events to arrive. The caller must
    // keep the filter and the vector to itself until the call returns.
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents,
                               std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        if (timeout.count() < 0) {
            throw TavoException(kNegativeTimeoutReadDataEvents);
        }
        std::atomic<std::size_t> count{0};
        std::mutex waitMutex;
        std::condition_variable waitCondition;
        QueueLock lock(*this);
        removeExpired(util::currentTimeMillis());
        DataEventPredicateReadEvents<T, ST> queued(filter, dataEvents, maxCount, count, waitMutex, waitCondition);
        internalReadQueue(queued);
        if ((maxCount != 0 && count == maxCount) || timeout.count() == 0) {
            return count;
        }
        // Registered under the same hold of the lock as the walk, so no event
        // falls between the two.
        Registration registration(*this, std::make_shared<DataEventPredicateReadEventsListener<T, ST>>(
                                             filter, dataEvents, maxCount, count, waitMutex, waitCondition));
        lock.unlock();
        waitForCondition(waitMutex, waitCondition, timeout,
                         [&count, maxCount] { return maxCount != 0 && count == maxCount; });
        lock.lock();
        registration.withdraw();
        return count;
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        stateCheck();
        if (!listener) {
            throw TavoException(kEmptySyncListener);
        }
        QueueLock lock(*this);
        filterCheck(filter);
        const std::string id = util::newUUID();
        syncSubscriptions.emplace(id, SyncSubscriptionEntry<T>(id, filter, std::move(listener)));
        try {
            return std::make_unique<SyncQueuedSubscription<T, ST>>(id, this->shared_from_this());
        } catch (...) {
            syncSubscriptions.erase(id);
            throw;
        }
    }

    // Serves the synchronous subscriptions: first the queued events, on this
    // thread with the queue lock held; then, while the limit is not reached,
    // the events that arrive before the time-out, with no lock held. Returns
    // the number of listener calls made. Events handed over to this call are
    // all delivered before it returns, even when that takes it past its
    // time-out: they have left the queue and nobody else would see them.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        stateCheck();
        // Listeners run on this thread and may drop the last subscriber that
        // holds this engine.
        const auto keepAlive = this->shared_from_this();
        const auto start = std::chrono::steady_clock::now();
        if (timeout.count() < 0) {
            throw TavoException(kNegativeTimeoutPoll);
        }
        std::atomic<std::size_t> count{0};
        std::atomic<std::size_t> handedOver{0};
        std::mutex waitMutex;
        std::condition_variable waitCondition;
        std::list<PendingDelivery<T>> pending;

        QueueLock lock(*this);
        {
            const ListenersHoldQueue listening(*this, lock);
            removeExpired(util::currentTimeMillis());
            DataEventPredicatePoll<T, ST> queued(maxCount, count, syncSubscriptions, *this);
            internalReadQueue(queued);
        }
        if ((maxCount != 0 && count == maxCount) || timeout.count() == 0) {
            return count;
        }
        handedOver.exchange(count.load());
        Registration registration(*this, std::make_shared<DataEventPredicatePollListener<T, ST>>(
                                             maxCount, handedOver, syncSubscriptions, *this, waitMutex,
                                             waitCondition, pending));
        const auto deadline = deadlineAfter(start, timeout);
        lock.unlock();

        const auto takeNext = [&](bool wait) -> std::unique_ptr<PendingDelivery<T>> {
            if (wait) {
                util::waitInSlices(deadline, [&](std::chrono::steady_clock::time_point end) {
                    std::unique_lock<std::mutex> waitLock(waitMutex);
                    return waitCondition.wait_until(waitLock, end, [&pending] { return !pending.empty(); });
                });
            }
            std::unique_lock<std::mutex> waitLock(waitMutex);
            if (pending.empty()) {
                return nullptr;
            }
            auto next = std::make_unique<PendingDelivery<T>>(std::move(pending.front()));
            pending.pop_front();
            return next;
        };
        // A listener that its caller interrupted ends the poll there: the
        // caller gave up the call, and the events handed over to it go with
        // it, as the events an interrupted read took do.
        std::exception_ptr interrupted;
        const auto deliver = [&](const PendingDelivery<T>& delivery) {
            try {
                delivery.first(*this, *delivery.second);
            } catch (const util::ListenerInterrupted&) {
                if (!interrupted) {
                    interrupted = std::current_exception();
                }
            } catch (...) {
                // A failing listener has still had its event.
            }
            return count.fetch_add(1) + 1;
        };

        const auto withdraw = [&] {
            lock.lock();
            registration.withdraw();
            lock.unlock();
            // Nothing is handed over any more; deliver what came in too late
            // to be taken by the loop.
            while (const auto next = takeNext(false)) {
                if (!interrupted) {
                    deliver(*next);
                }
            }
        };
        try {
            while (std::chrono::steady_clock::now() < deadline && !interrupted) {
                const auto next = takeNext(true);
                if (!next) {
                    break;
                }
                if (deliver(*next) == maxCount) {
                    break;
                }
            }
        } catch (...) {
            // The caller interrupted the wait: the events handed over have
            // left the queue, and still reach their listeners.
            withdraw();
            throw;
        }
        withdraw();
        if (interrupted) {
            std::rethrow_exception(interrupted);
        }
        return count;
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        stateCheck();
        // The queued events are offered on this thread, and a listener may
        // drop the last subscriber that holds this engine.
        const auto keepAlive = this->shared_from_this();
        if (!listener) {
            throw TavoException(kEmptyAsyncListener);
        }
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionListener<T, ST>>(filter, std::move(listener), *this);
        QueueLock lock(*this);
        return asyncSubscriptionInternal(filter, predicate, lock);
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        stateCheck();
        const auto keepAlive = this->shared_from_this();
        if (!notifier) {
            throw TavoException(kEmptyNotifier);
        }
        std::shared_ptr<Predicate> predicate =
            std::make_shared<DataEventPredicateAsyncSubscriptionNotifier<T, ST>>(filter, std::move(notifier), *this);
        QueueLock lock(*this);
        return asyncSubscriptionInternal(filter, predicate, lock);
    }

    // The transports' entry: one received sample (sourceTimestamp in seconds),
    // or with no sample and alive 0 the loss of the source. now is the
    // reception time in milliseconds since the epoch. A closed engine still
    // offers what it is fed to its asynchronous subscriptions and waiting
    // calls, but queues nothing more, since nobody can read it.
    // A feeder that holds the queue already (holdQueueForFeeding) keeps it.
    void newData(std::unique_ptr<T> sample, double sourceTimestamp, long alive, long now) {
        std::optional<QueueLock> lock;
        if (!heldForFeeding()) {
            lock.emplace(*this);
        }
        if (!sample) {
            if (alive == 0) {
                sourceLost(now);
            } else {
                // A value the transport could not turn into a sample.
                addToQueue(nullptr, sourceTimestamp, true, std::make_unique<InstanceState>(ALIVE),
                           lastSampleTime == 0 ? CREATED : UPDATED, nullptr, now);
            }
            return;
        }
        std::unique_ptr<InstanceState> state = std::make_unique<InstanceState>(alive != 0 ? ALIVE : NOT_ALIVE);
        InstanceEvent event = alive == 0 ? REMOVED : (lastSampleTime == 0 ? CREATED : UPDATED);
        std::shared_ptr<Instance> instance;
        if (sample->hasKey()) {
            // Events of a keyed instance follow the instance's state.
            state.reset();
            instance = trackInstance(*sample, alive, event);
        }
        const std::int64_t t = util::timestampFromDouble(sourceTimestamp);
        // Set before the QoS tests: a dropped sample still counts as the latest.
        lastSampleTime = t;
        const __int128 age = static_cast<__int128>(now) - t;
        if (latencyMs != 0 && age > latencyMs) {
            return;
        }
        if (deadlineMs != 0 && age > deadlineMs) {
            return;
        }
        addToQueue(std::move(sample), sourceTimestamp, true, std::move(state), event, instance, now);
    }

    // For the subscription handles: erase one registration. From a callback
    // of this engine its thread already holds the queue lock, and nothing
    // iterates the registries across a callback, so the entry is erased at
    // once. The callback itself is destroyed after the lock is released, so
    // that whatever it captured is not torn down under the engine's lock.
    void removeSyncSubscription(const std::string& id) {
        SyncSubscriptionEntry<T> removed;
        withQueueLock([&] {
            const auto found = syncSubscriptions.find(id);
            if (found != syncSubscriptions.end()) {
                removed = std::move(found->second);
                syncSubscriptions.erase(found);
            }
        });
    }
    void removePredicate(const std::string& id) {
        std::shared_ptr<Predicate> removed;
        withQueueLock([&] {
            const auto found = predicates.find(id);
            if (found != predicates.end()) {
                removed = std::move(found->second);
                predicates.erase(found);
            }
        });
    }

    // What the engine holds, for diagnostics.
    std::size_t queuedEventCount() {
        QueueLock lock(*this);
        return queue.size();
    }
    std::size_t predicateCount() {
        QueueLock lock(*this);
        return predicates.size();
    }
    std::size_t syncSubscriptionCount() {
        QueueLock lock(*this);
        return syncSubscriptions.size();
    }
    std::size_t instanceCount() {
        QueueLock lock(*this);
        return instances.size();
    }
private:

    // The registration of a waiting call's predicate, which points into that
    // call's state: it leaves the registry on every way out of the call. The
    // caller holds the queue lock when it builds and withdraws it.
    class Registration {
    public:
        Registration(QueuedSubscriberImpl& engine, std::shared_ptr<Predicate> predicate)
            : engine(engine), key(util::newUUID()) {
            engine.predicates[key] = std::move(predicate);
        }
        ~Registration() {
            if (!withdrawn) {
                try {
                    engine.withQueueLock([this] { engine.predicates.erase(key); });
                } catch (...) {
                    // Only a failing mutex gets here, and the call is already
                    // failing with an exception of its own.
                }
            }
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        void withdraw() {
            engine.predicates.erase(key);
            withdrawn = true;
        }

    private:
        QueuedSubscriberImpl& engine;
        const std::string key;
        bool withdrawn = false;
    };

    // Finds the instance that key names, comparing keys one by one.
    typename std::unordered_map<std::unique_ptr<T>, std::shared_ptr<Instance>, STHash<T, ST>, STEqual<T, ST>>::iterator
    findInstance(const T& key) {
        const STEqual<T, ST> equal;
        return std::find_if(instances.begin(), instances.end(),
                            [&](const auto& entry) { return equal(key, *entry.first); });
    }

    // The instance queue of a keyed sample, made on its first sample; decides
    // the event from the instance's previous alive value.
    std::shared_ptr<Instance> trackInstance(const T& sample, long alive, InstanceEvent& event) {
        const auto found = findInstance(sample);
        if (found != instances.end()) {
            const long previous = found->second->instanceAlive.exchange(alive);
            event = alive == 0 ? REMOVED : (previous == alive ? UPDATED : CREATED);
            return found->second;
        }
        auto instance = std::make_shared<Instance>(static_cast<std::size_t>(static_cast<std::int64_t>(perInstanceCapacity)),
                                                   alive, sample.cloneKey());
        instances.emplace(sample.cloneKey(), instance);
        event = alive != 0 ? CREATED : REMOVED;
        return instance;
    }

    // One REMOVED event per known instance, or for the topic as a whole when a
    // sample arrived since the start or the previous loss.
    void sourceLost(long now) {
        if (!instances.empty()) {
            for (auto& entry : instances) {
                const std::shared_ptr<Instance> instance = entry.second;
                instance->instanceAlive.store(0);
                addToQueue(instance->instanceKey->cloneKey(), 0.0, false, nullptr, REMOVED, instance, now);
            }
        } else if (lastSampleTime != 0) {
            addToQueue(nullptr, 0.0, false, std::make_unique<InstanceState>(NOT_ALIVE), REMOVED, nullptr, now);
        }
        lastSampleTime = 0;
    }

    // Offers a new event to the registered predicates in key order (the first
    // that answers anything but NO_MATCH decides), then queues it unless it
    // was consumed.
    void addToQueue(std::unique_ptr<T> data, double sourceTimestamp, bool validData,
                    std::unique_ptr<InstanceState> state, InstanceEvent event,
                    const std::shared_ptr<Instance>& instance, long now) {
        const EventPtr created = std::make_shared<Event>(instance, sourceTimestamp, std::shared_ptr<T>(std::move(data)),
                                                         validData, std::move(state), event);
        {
            const std::shared_ptr<DataEvent<T>> offered = created;
            std::lock_guard<std::mutex> offering(subscriptionsMutex);
            for (auto it = predicates.begin(); it != predicates.end();) {
                // Held across the call: a callback may close its own handle,
                // which drops the registry's share.
                const std::shared_ptr<Predicate> predicate = it->second;
                const MatchResult result = predicate->matchAndProcess(offered);
                if (result == NO_MATCH) {
                    // No callback ran, so the registry is as it was.
                    ++it;
                    continue;
                }
                if (result == MATCHED_KEEP) {
                    break;
                }
                if (result == CONSUMED_REMOVE) {
                    // Only the waiting calls' predicates ask this, and they run
                    // no callback: the position is still valid.
                    predicates.erase(it);
                }
                return;
            }
        }
        if (isClosed()) {
            // Nobody can read a closed engine's queue: let it go instead of
            // letting it grow for as long as a transport feeds it.
            while (!queue.empty()) {
                removeFromQueue(EventPtr(queue.front()));
            }
            return;
        }
        removeExpired(now);
        if (queue.size() >= queueCapacity) {
            return;
        }
        if (instance && instance->eventList.size() >= instance->capacity) {
            return;
        }
        queue.push_back(created);
        created->queuePosition = std::prev(queue.end());
        if (instance) {
            instance->eventList.push_back(created);
            created->instancePosition = std::prev(instance->eventList.end());
        }
    }

    // The one way an event leaves the queue (instance reads aside, which walk
    // the instance's list themselves). The caller holds a share of the event.
    void removeFromQueue(const EventPtr& event) {
        const auto position = *event->queuePosition;
        event->queuePosition.reset();
        event->removeFromInstanceQueue();
        queue.erase(position);
    }

    // Drops the front events older than the Deadline allows. The queue is in
    // arrival order, so the pass stops at the first event young enough.
    void removeExpired(long now) {
        if (deadlineMs == 0) {
            return;
        }
        const double bound = util::timestampToDouble(saturated(static_cast<__int128>(now) - deadlineMs));
        while (!queue.empty() && bound > queue.front()->getSourceTimestamp()) {
            removeFromQueue(EventPtr(queue.front()));
        }
    }

    // Walks the queue, oldest first, with one predicate that keeps or takes
    // each event. Callbacks that run here cannot change the queue: every
    // operation that would is refused on this thread.
    void internalReadQueue(Predicate& predicate) {
        for (auto it = queue.begin(); it != queue.end();) {
            const EventPtr event = *it;
            MatchResult result;
            try {
                result = predicate.matchAndProcess(event);
            } catch (const util::ListenerInterrupted&) {
                // The interrupted listener has had its event.
                removeFromQueue(event);
                throw;
            }
            switch (result) {
                case MATCHED_KEEP:
                    return;
                case CONSUMED:
                    ++it;
                    removeFromQueue(event);
                    break;
                case CONSUMED_LIMIT:
                    removeFromQueue(event);
                    return;
                default:
                    ++it;
                    break;
            }
        }
    }

    // Refuses a subscription filter that overlaps a synchronous subscription,
    // and the filter that selects everything while anything is registered.
    void filterCheck(const DataEventFilter<T>& filter) {
        if (syncSubscriptions.empty() && predicates.empty()) {
            return;
        }
        if (!filter.getInstance() && filter.getInstanceState() == ANY && filter.getInstanceEvents().size() == 3) {
            throw std::runtime_error(kFilterIntersection);
        }
        for (const auto& entry : syncSubscriptions) {
            if (filter.intersects(std::get<1>(entry.second))) {
                throw std::runtime_error(kFilterIntersection);
            }
        }
        for (const auto& entry : predicates) {
            const auto registered = entry.second->getFilter();
            if (registered && filter.intersects(*registered)) {
                throw std::runtime_error(kFilterIntersection);
            }
        }
    }

    // The caller holds `lock`. The backlog is offered before the predicate
    // is stored, so it takes part in no offering before that. Its listener
    // calls are marked as the middleware's own are: a transport's thread
    // may be waiting for the queue meanwhile, so what they let go is
    // released once they have returned, elsewhere.
    std::unique_ptr<Subscription> asyncSubscriptionInternal(const DataEventFilter<T>& filter,
                                                            std::shared_ptr<Predicate>& predicate, QueueLock& lock) {
        const ListenersHoldQueue listening(*this, lock);
        const std::string key = util::newUUID();
        filterCheck(filter);
        removeExpired(util::currentTimeMillis());
        {
            const ::quon::tavo::util::ListenerThreadMark backlog(::quon::tavo::util::ListenerThreadMark::BACKLOG);
            internalReadQueue(*predicate);
        }
        predicates.emplace(key, predicate);
        try {
            return std::make_unique<AsyncQueuedSubscription<T, ST>>(key, this->shared_from_this());
        } catch (...) {
            predicates.erase(key);
            throw;
        }
    }

    // Takes the oldest sample of an instance, dropping the events without a
    // sample in front of it. With outAccepted false a sample is not taken but
    // refused, so that nothing is lost to an output value of the wrong type.
    std::shared_ptr<T> takeInstanceSample(const T& instance, bool outAccepted) {
        QueueLock lock(*this);
        removeExpired(util::currentTimeMillis());
        const auto found = findInstance(obtainImpl<T, ST>(instance));
        if (found == instances.end()) {
            return nullptr;
        }
        auto& events = found->second->eventList;
        if (!outAccepted &&
            std::any_of(events.begin(), events.end(), [](const EventPtr& e) { return e->hasValidData(); })) {
            throw IllegalStateException(kNotDdsType);
        }
        const std::shared_ptr<Instance> held = found->second;
        while (!events.empty()) {
            const EventPtr event = events.front();
            if (event->queuePosition) {
                queue.erase(*event->queuePosition);
                event->queuePosition.reset();
            }
            events.pop_front();
            event->instancePosition.reset();
            if (event->hasValidData()) {
                if (events.empty()) {
                    instances.erase(found);
                }
                return event->getData();
            }
        }
        instances.erase(found);
        return nullptr;
    }

    const int perInstanceCapacity = INT32_MAX;
    std::int64_t lastSampleTime = 0;
    const std::size_t queueCapacity = INT32_MAX;

    std::unordered_map<std::unique_ptr<T>, std::shared_ptr<Instance>, STHash<T, ST>, STEqual<T, ST>> instances;
    std::list<EventPtr> queue;
    std::mutex subscriptionsMutex;
    std::map<std::string, std::shared_ptr<Predicate>> predicates;
    SyncSubscriptions<T> syncSubscriptions;
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
