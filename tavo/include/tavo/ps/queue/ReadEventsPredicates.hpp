#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <tavo/ps/queue/DataEventPredicate.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// Takes the matching queued events for one readDataEvents call. Everything it
// refers to belongs to that call.
template <typename T, typename ST>
class DataEventPredicateReadEvents : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateReadEvents(const DataEventFilter<T>& filter,
                                 std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents, std::size_t maxCount,
                                 std::atomic<std::size_t>& count, std::mutex& waitMutex,
                                 std::condition_variable& waitCondition)
        : filter(filter),
          dataEvents(dataEvents),
          maxCount(maxCount),
          count(count),
          waitMutex(waitMutex),
          waitCondition(waitCondition) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) {
            return NO_MATCH;
        }
        return take(event) == maxCount ? CONSUMED_LIMIT : CONSUMED;
    }

protected:
    // Appends the event and returns the call's new count. A limit of 0 is
    // never equal to it, so it never limits.
    std::size_t take(const std::shared_ptr<DataEvent<T>>& event) {
        dataEvents.push_back(event);
        return count.fetch_add(1) + 1;
    }

    const DataEventFilter<T>& filter;
    std::vector<std::shared_ptr<DataEvent<T>>>& dataEvents;
    const std::size_t maxCount;
    std::atomic<std::size_t>& count;
    std::mutex& waitMutex;
    std::condition_variable& waitCondition;
};

// Takes matching events as they arrive while its readDataEvents call waits;
// runs on the feeding thread under the engine's locks and wakes the reader
// when the limit is reached.
template <typename T, typename ST>
class DataEventPredicateReadEventsListener : public DataEventPredicateReadEvents<T, ST> {
public:
    using DataEventPredicateReadEvents<T, ST>::DataEventPredicateReadEvents;

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, this->filter)) {
            return NO_MATCH;
        }
        if (this->take(event) != this->maxCount) {
            return CONSUMED;
        }
        // Signalled under the reader's mutex: the reader tests the count under
        // it before each wait, so the wake-up cannot fall between the two.
        std::lock_guard<std::mutex> lock(this->waitMutex);
        this->waitCondition.notify_one();
        return CONSUMED_REMOVE;
    }
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
