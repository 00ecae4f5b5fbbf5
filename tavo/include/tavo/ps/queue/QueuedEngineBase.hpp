#pragma once
// The part of the queued subscriber engine that does not depend on the data
// type: its QoS settings, its closed state, the queue lock that refuses a
// thread already holding it, the hold a feeding thread takes so as not to
// wait for listeners that may wait for it, and the deadline arithmetic. Non-template, so a
// unit that instantiates the engine for many types compiles it once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <tavo/TavoException.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon::tavo::ps::queue::detail {

class QueuedEngineBase {
public:
    QueuedEngineBase(const QueuedEngineBase&) = delete;
    QueuedEngineBase& operator=(const QueuedEngineBase&) = delete;

    std::int64_t getLatencyMs() const { return latencyMs; }
    std::int64_t getDeadlineMs() const { return deadlineMs; }

    // For a transport whose feeding thread also runs what listeners of
    // other threads may wait for (vyn's poller makes every vyn entity):
    // takes the queue for the next sample, to be handed to newData and
    // released with releaseQueueAfterFeeding(). It waits for a holder that
    // soon lets go, as any lock does, but not for listener calls that
    // another thread makes with the queue held (ListenersHoldQueue): false
    // then, without the queue, and the transport keeps the sample where it
    // is until they have returned.
    bool holdQueueForFeeding() {
        if (ownsQueue()) {
            throw IllegalStateException(kReentrantCall);
        }
        // Told before the listeners are looked at, as they tell their hold
        // before they look for a waiting feeder: one of the two always sees
        // the other.
        feedersWaiting.fetch_add(1);
        if (listenersHolding.load() != 0) {
            feedersWaiting.fetch_sub(1);
            return false;
        }
        try {
            queueMutex.lock();
        } catch (...) {
            feedersWaiting.fetch_sub(1);
            throw;
        }
        feedersWaiting.fetch_sub(1);
        queueOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        feeding = true;
        return true;
    }

    void releaseQueueAfterFeeding() {
        feeding = false;
        queueOwner.store(std::thread::id(), std::memory_order_relaxed);
        queueMutex.unlock();
    }

protected:
    // Takes the last Latency and the last Deadline of the list (0 = off).
    explicit QueuedEngineBase(const std::vector<std::shared_ptr<qos::QoS>>& qos) {
        for (const auto& entry : qos) {
            if (!entry) {
                continue;
            }
            if (const auto* latency = dynamic_cast<const qos::Latency*>(entry.get())) {
                latencyMs = latency->getDuration().count();
            } else if (const auto* deadline = dynamic_cast<const qos::Deadline*>(entry.get())) {
                deadlineMs = deadline->getDuration().count();
            }
        }
    }
    ~QueuedEngineBase() = default;

    // The queue lock, refusing a thread that already holds it: that thread is
    // inside one of this engine's callbacks and would wait for itself.
    class QueueLock {
    public:
        // Taken at the start of an operation, before it changed anything: a
        // caller that may be interrupted waits for it in slices, since a
        // listener may hold the queue for as long as it runs. Their ends are
        // on the realtime clock, whose timed lock ThreadSanitizer sees as
        // one. Taken again (lock()), and on the ways out of an operation, in
        // one piece: the operation is under way. A check that only watches
        // the wait runs in every one of them.
        explicit QueueLock(QueuedEngineBase& engine, bool mayBeInterrupted = true) : engine(engine) {
            if (mayBeInterrupted && util::interruptible() && !engine.ownsQueue()) {
                util::lockInSlices(engine.queueMutex);
                taken();
                return;
            }
            lock();
        }
        ~QueueLock() {
            if (owned) {
                unlock();
            }
        }
        QueueLock(const QueueLock&) = delete;
        QueueLock& operator=(const QueueLock&) = delete;

        void lock() {
            if (engine.ownsQueue()) {
                throw IllegalStateException(kReentrantCall);
            }
            util::lockWatched(engine.queueMutex);
            taken();
        }
        void unlock() {
            engine.queueOwner.store(std::thread::id(), std::memory_order_relaxed);
            owned = false;
            engine.queueMutex.unlock();
        }

    private:
        void taken() {
            engine.queueOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            owned = true;
        }

        QueuedEngineBase& engine;
        bool owned = false;
    };

    bool ownsQueue() const { return queueOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Whether the calling thread holds the queue through holdQueueForFeeding.
    bool heldForFeeding() const { return ownsQueue() && feeding; }

    // Marks, for as long as it lives, the listener calls that the holder of
    // `lock` makes on a thread that feeds no sample (the events already
    // queued that subscribeAsync and poll hand out): a listener there may
    // wait for the feeding thread, which must then not wait for the queue
    // (holdQueueForFeeding). A feeder that already waits for it is let in
    // first, before the queue is looked at.
    class ListenersHoldQueue {
    public:
        ListenersHoldQueue(QueuedEngineBase& engine, QueueLock& lock) : engine(engine) {
            engine.listenersHolding.fetch_add(1);
            try {
                while (engine.feedersWaiting.load() != 0) {
                    lock.unlock();
                    engine.awaitFeeders();
                    lock.lock();
                }
            } catch (...) {
                engine.listenersHolding.fetch_sub(1);
                throw;
            }
        }
        ~ListenersHoldQueue() { engine.listenersHolding.fetch_sub(1); }
        ListenersHoldQueue(const ListenersHoldQueue&) = delete;
        ListenersHoldQueue& operator=(const ListenersHoldQueue&) = delete;

    private:
        QueuedEngineBase& engine;
    };

    template <typename F>
    void withQueueLock(F&& change) {
        if (ownsQueue()) {
            change();
            return;
        }
        QueueLock lock(*this, false);  // also on the ways out of an operation
        change();
    }

    // Refuses every later operation; takes only the state lock, so a callback
    // may call it.
    void markClosed() {
        std::lock_guard<std::mutex> lock(stateMutex);
        closed = true;
    }

    void stateCheck() {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (closed) {
            throw IllegalStateException(kSubscriberClosed);
        }
    }

    bool isClosed() {
        std::lock_guard<std::mutex> lock(stateMutex);
        return closed;
    }

    static std::int64_t saturated(__int128 value) {
        return static_cast<std::int64_t>(std::clamp<__int128>(value, std::numeric_limits<std::int64_t>::min(),
                                                                      std::numeric_limits<std::int64_t>::max()));
    }

    // A time-out so long that the deadline would not fit waits without end.
    static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point from,
                                                               std::chrono::milliseconds timeout) {
        const auto room = std::chrono::steady_clock::time_point::max() - from;
        if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(room)) {
            return std::chrono::steady_clock::time_point::max();
        }
        return from + timeout;
    }

    // Waits on the monotonic clock until the test holds or the time is up;
    // the test is evaluated under the mutex, so a signal given before the
    // wait begins is not lost. A caller that may be interrupted waits in
    // slices, with the mutex free between them.
    template <typename Test>
    static bool waitForCondition(std::mutex& mutex, std::condition_variable& condition,
                                 std::chrono::milliseconds timeout, Test test) {
        return util::waitInSlices(deadlineAfter(std::chrono::steady_clock::now(), timeout),
                                  [&](std::chrono::steady_clock::time_point end) {
                                      std::unique_lock<std::mutex> lock(mutex);
                                      return condition.wait_until(lock, end, test);
                                  });
    }

    std::int64_t latencyMs = 0;
    std::int64_t deadlineMs = 0;

private:
    // A waiting feeder has the queue as soon as it is free and keeps it for
    // one sample: this wait is short, but no lock would let it go first.
    void awaitFeeders() const {
        for (int round = 0; feedersWaiting.load() != 0; ++round) {
            if (round < 64) {
                std::this_thread::yield();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        }
    }

    std::mutex stateMutex;
    bool closed = false;
    std::timed_mutex queueMutex;
    // The thread that holds queueMutex, so that a callback's call back into
    // this engine is refused instead of waiting for its own thread.
    std::atomic<std::thread::id> queueOwner{};
    // Written by the holder of queueMutex only.
    bool feeding = false;
    std::atomic<int> feedersWaiting{0};
    std::atomic<int> listenersHolding{0};
};

}  // namespace quon::tavo::ps::queue::detail
