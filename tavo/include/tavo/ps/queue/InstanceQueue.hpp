#pragma once
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {

template <typename T, typename ST>
class DataEventImpl;

// The queued events of one instance of a keyed data type. The engine's
// instance map owns it; events refer to it weakly, so an event never keeps an
// instance alive. Every event in eventList is also in the engine's queue.
template <typename T, typename ST>
class InstanceQueue : public std::enable_shared_from_this<InstanceQueue<T, ST>> {
public:
    InstanceQueue(std::size_t capacity, long alive, std::unique_ptr<T> key)
        : capacity(capacity), instanceAlive(alive), instanceKey(std::move(key)) {}

    std::list<std::shared_ptr<DataEventImpl<T, ST>>> eventList;
    const std::size_t capacity;
    // Written by the engine under its queue lock, read by events that callers
    // may hold on any thread.
    std::atomic<long> instanceAlive;
    const std::unique_ptr<T> instanceKey;
};

}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
