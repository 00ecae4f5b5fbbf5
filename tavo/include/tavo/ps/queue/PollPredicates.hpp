#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <tavo/ps/queue/DataEventPredicate.hpp>
#include <tavo/ps/queue/SyncSubscriptions.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// A listener call that the feeding thread hands to a waiting poll.
template <typename T>
using PendingDelivery = std::pair<typename Subscriber<T>::Listener, std::shared_ptr<DataEvent<T>>>;

// Serves the queued events of one poll call to the synchronous subscriptions,
// on the polling thread: each event goes to the first subscription in key
// order whose filter it passes.
template <typename T, typename ST>
class DataEventPredicatePoll : public DataEventPredicate<T, ST> {
public:
    DataEventPredicatePoll(std::size_t maxCount, std::atomic<std::size_t>& count,
                           const SyncSubscriptions<T>& syncSubscriptions, Subscriber<T>& callbackSubscriber)
        : maxCount(maxCount),
          count(count),
          syncSubscriptions(syncSubscriptions),
          callbackSubscriber(callbackSubscriber) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const auto* chosen = choose(*event);
        if (chosen == nullptr) {
            return NO_MATCH;
        }
        // Called from a copy: the listener may close its own subscription,
        // which erases the entry it came from.
        const typename Subscriber<T>::Listener listener = *chosen;
        try {
            listener(callbackSubscriber, *event);
        } catch (const util::ListenerInterrupted&) {
            // Its caller's interruption ends the poll, the later events
            // left queued; the engine takes this one from the queue.
            throw;
        } catch (...) {
            // A failing listener has still had its event.
        }
        return count.fetch_add(1) + 1 == maxCount ? CONSUMED_LIMIT : CONSUMED;
    }

protected:
    const typename Subscriber<T>::Listener* choose(const DataEvent<T>& event) const {
        for (const auto& entry : syncSubscriptions) {
            if (this->matches(event, std::get<1>(entry.second))) {
                return &std::get<2>(entry.second);
            }
        }
        return nullptr;
    }

    const std::size_t maxCount;
    std::atomic<std::size_t>& count;
    const SyncSubscriptions<T>& syncSubscriptions;
    Subscriber<T>& callbackSubscriber;
};

// Registered while a poll call waits. On the feeding thread, under the
// engine's locks, it hands each matching new event with its listener over to
// the polling thread, which makes the call with no engine lock held.
template <typename T, typename ST>
class DataEventPredicatePollListener : public DataEventPredicatePoll<T, ST> {
public:
    DataEventPredicatePollListener(std::size_t maxCount, std::atomic<std::size_t>& handedOver,
                                   const SyncSubscriptions<T>& syncSubscriptions, Subscriber<T>& callbackSubscriber,
                                   std::mutex& waitMutex, std::condition_variable& waitCondition,
                                   std::list<PendingDelivery<T>>& pending)
        : DataEventPredicatePoll<T, ST>(maxCount, handedOver, syncSubscriptions, callbackSubscriber),
          waitMutex(waitMutex),
          waitCondition(waitCondition),
          pending(pending) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        const auto* chosen = this->choose(*event);
        if (chosen == nullptr) {
            return NO_MATCH;
        }
        const std::size_t handed = this->count.fetch_add(1) + 1;
        {
            std::lock_guard<std::mutex> lock(waitMutex);
            pending.emplace_back(*chosen, event);
        }
        waitCondition.notify_one();
        return handed == this->maxCount ? CONSUMED_REMOVE : CONSUMED;
    }

private:
    std::mutex& waitMutex;
    std::condition_variable& waitCondition;
    std::list<PendingDelivery<T>>& pending;
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
