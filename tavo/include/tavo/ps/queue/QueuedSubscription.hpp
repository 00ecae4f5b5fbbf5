#pragma once
#include <memory>
#include <string>

#include <tavo/ps/Subscriber.hpp>
#include <tavo/util/ForkedChild.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

template <typename T, typename ST>
class QueuedSubscriberImpl;

// The handle of one registration in a queued engine. It owns a share of the
// engine, so the engine and its registries outlive the subscriber object for
// as long as a handle exists. Closing or destroying it removes the
// registration, also from inside a listener or notifier of the same engine.
// A handle is used by one thread at a time. A child forked after it was
// made leaves the registration to the parent: the engine's lock may be held
// there for good by a thread of the parent.
template <typename T, typename ST>
class QueuedSubscription : public Subscription {
public:
    QueuedSubscription(std::string id, std::shared_ptr<QueuedSubscriberImpl<T, ST>> engine)
        : id(std::move(id)), engine(std::move(engine)) {}
    QueuedSubscription(const QueuedSubscription&) = delete;
    QueuedSubscription& operator=(const QueuedSubscription&) = delete;

    void close() override {
        if (closed || util::leftToParent(process)) {
            return;
        }
        unregister();
        closed = true;
    }

protected:
    // Called by the destructor of the final class, whose unregister is then
    // still reachable.
    void closeQuietly() noexcept {
        try {
            close();
        } catch (...) {
            // Only a failing mutex gets here; a destructor cannot report it.
        }
    }

    virtual void unregister() = 0;

    const std::string id;
    const std::shared_ptr<QueuedSubscriberImpl<T, ST>> engine;
    bool closed = false;
    const util::OwningProcess process;
};

// Returned by subscribe: names an entry of the engine's synchronous
// subscriptions. A waiting poll that had already taken an event for it still
// delivers that event after close() returns.
template <typename T, typename ST>
class SyncQueuedSubscription final : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;
    ~SyncQueuedSubscription() override { this->closeQuietly(); }

private:
    void unregister() override { this->engine->removeSyncSubscription(this->id); }
};

// Returned by subscribeAsync: names an entry of the engine's predicates. Once
// close() has returned, its listener or notifier is never called again.
template <typename T, typename ST>
class AsyncQueuedSubscription final : public QueuedSubscription<T, ST> {
public:
    using QueuedSubscription<T, ST>::QueuedSubscription;
    ~AsyncQueuedSubscription() override { this->closeQuietly(); }

private:
    void unregister() override { this->engine->removePredicate(this->id); }
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
