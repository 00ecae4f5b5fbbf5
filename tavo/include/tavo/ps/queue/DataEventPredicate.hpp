#pragma once
#include <memory>

#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/queue/ObtainImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// What a predicate tells the engine about an event it was shown.
enum MatchResult : int {
    NO_MATCH = 0,         // not for this predicate
    MATCHED_KEEP = 1,     // matched; the event stays where it is and nobody else sees it
    CONSUMED = 2,         // taken
    CONSUMED_LIMIT = 3,   // taken, and the predicate's count limit is reached
    CONSUMED_REMOVE = 4,  // taken, limit reached, and the predicate asks to be unregistered
};

// A consumer that the engine offers events to: an asynchronous listener or
// notifier, or a read or poll that takes events from the queue or waits for
// them.
template <typename T, typename ST>
class DataEventPredicate {
public:
    virtual ~DataEventPredicate() = default;

    // A filter to keep later subscriptions apart from this one. None of the
    // engine's predicates offers one.
    virtual std::unique_ptr<DataEventFilter<T>> getFilter() const { return nullptr; }

    // The event is never empty.
    virtual MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) = 0;

    // Whether the event passes the filter. An instance in the filter must be
    // the binding's own; it is compared by key with the event's sample, which
    // an event without a sample never passes (whether its data are valid does
    // not matter: a lost-source event of a keyed instance carries its key).
    bool matches(const DataEvent<T>& event, const DataEventFilter<T>& filter) const {
        const std::shared_ptr<T> instance = filter.getInstance();
        if (!instance) {
            return filter.matches(event);
        }
        const ST& key = obtainImpl<T, ST>(*instance);
        const std::shared_ptr<T>& data = event.getData();
        if (!data || !key.keyEquals(obtainImpl<T, ST>(*data))) {
            return false;
        }
        if (filter.getInstanceState() != ANY && filter.getInstanceState() != event.getInstanceState()) {
            return false;
        }
        const auto events = filter.getInstanceEvents();
        return events.empty() || events.count(event.getInstanceEvent()) != 0;
    }
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
