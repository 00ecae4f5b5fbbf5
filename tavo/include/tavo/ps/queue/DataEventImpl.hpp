#pragma once
#include <atomic>
#include <list>
#include <memory>
#include <optional>

#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/queue/InstanceQueue.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {

namespace detail {
template <typename T, typename ST>
class QueuedSubscriberImpl;
}

// One received sample, or one report that its source was lost, as the queued
// engine keeps it. The same object travels from ingest through the queue to
// whoever takes it, and is never copied.
template <typename T, typename ST>
class DataEventImpl : public DataEvent<T> {
public:
    using List = std::list<std::shared_ptr<DataEventImpl>>;

    DataEventImpl(const std::shared_ptr<InstanceQueue<T, ST>>& instanceQueue, double sourceTimestamp,
                  std::shared_ptr<T> data, bool validData, std::unique_ptr<InstanceState> state,
                  InstanceEvent instanceEvent)
        : instanceQueue(instanceQueue),
          sourceTimestamp(sourceTimestamp),
          data(std::move(data)),
          validData(validData),
          storedState(state ? static_cast<int>(*state) : kNoState),
          instanceEvent(instanceEvent) {}

    bool hasValidData() const override { return validData && data != nullptr; }
    const std::shared_ptr<T>& getData() const override { return data; }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

    // Follows the instance while its queue exists, so an event read late still
    // tells whether the source is alive now; afterwards the state it had when
    // it left the queue.
    InstanceState getInstanceState() const override {
        if (auto instance = instanceQueue.lock()) {
            return instance->instanceAlive.load() != 0 ? ALIVE : NOT_ALIVE;
        }
        const int state = storedState.load();
        return state == kNoState ? NOT_ALIVE : static_cast<InstanceState>(state);
    }

    // Unlinks the event from its instance's list and keeps a snapshot of the
    // instance's state for the time after that list is gone. Called by the
    // engine, under its queue lock, when the event leaves the queue.
    void removeFromInstanceQueue() {
        auto instance = instanceQueue.lock();
        if (!instance) {
            return;
        }
        if (instancePosition) {
            instance->eventList.erase(*instancePosition);
        }
        if (storedState.load() == kNoState) {
            storedState.store(static_cast<int>(getInstanceState()));
        }
        instancePosition.reset();
    }

private:
    template <typename, typename>
    friend class detail::QueuedSubscriberImpl;

    static constexpr int kNoState = -1;

    std::weak_ptr<InstanceQueue<T, ST>> instanceQueue;
    // Where the event is linked, so that leaving a list never needs a search.
    // Set and cleared by the engine under its queue lock.
    std::optional<typename List::iterator> instancePosition;
    std::optional<typename List::iterator> queuePosition;
    const double sourceTimestamp;
    const std::shared_ptr<T> data;
    const bool validData;
    // Stored once; read without a lock by whoever holds the event.
    std::atomic<int> storedState;
    const InstanceEvent instanceEvent;
};

}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
