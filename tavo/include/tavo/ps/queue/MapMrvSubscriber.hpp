#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <tavo/TavoException.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/Signals.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {

// The latest value of each instance of a topic, behind the most-recent-value
// subscribers that are not DDS. A derived subscriber feeds newData from its
// receiving thread, overrides close() with its own unregistration and calls
// this close() at its end. A type without key members has one instance, so
// its store holds the last value received.
template <typename T, typename ST>
class MapMrvSubscriber : public MrvSubscriber<T> {
public:
    // Every value in one bucket: values carry no hashable key, so look-ups
    // compare them one by one.
    struct STHash {
        std::size_t operator()(const std::shared_ptr<ST>&) const { return 0; }
    };
    // a is the value stored or looked up, b a stored one.
    struct STEqual {
        bool operator()(const std::shared_ptr<ST>& a, const std::shared_ptr<ST>& b) const {
            return !a->hasKey() || a->keyEquals(static_cast<const T&>(*b));
        }
    };

    MapMrvSubscriber() = default;
    MapMrvSubscriber(const MapMrvSubscriber&) = delete;
    MapMrvSubscriber& operator=(const MapMrvSubscriber&) = delete;
    ~MapMrvSubscriber() override { closed.store(true); }

    // Keeps the store and newData working; only readMostRecent is refused.
    void close() override { closed.store(true); }

    // Waits the whole time-out, then returns the stored values themselves
    // (shared, not copied), in no particular order.
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        if (closed.load()) {
            throw IllegalStateException(detail::kMrvClosed);
        }
        if (timeout.count() < 0) {
            throw TavoException(detail::kMrvNegativeTimeout);
        }
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::time_point::max() - now)
                                  ? std::chrono::steady_clock::time_point::max()
                                  : now + timeout;
        util::waitInSlices(deadline, [](std::chrono::steady_clock::time_point end) {
            util::sleepUntil(end);
            return false;
        });
        std::lock_guard<std::mutex> lock(mutex);
        return std::vector<std::shared_ptr<T>>(values.begin(), values.end());
    }

    // Replaces the stored value of the new value's instance. The stored
    // object is never changed, so what a reader already has stays as it was.
    void newData(std::unique_ptr<ST> value) {
        std::shared_ptr<ST> stored(std::move(value));
        std::lock_guard<std::mutex> lock(mutex);
        const STEqual sameInstance;
        const auto previous = std::find_if(values.begin(), values.end(),
                                           [&](const std::shared_ptr<ST>& v) { return sameInstance(stored, v); });
        if (previous != values.end()) {
            values.erase(previous);
        }
        values.insert(std::move(stored));
    }

private:
    std::mutex mutex;
    std::atomic<bool> closed{false};
    std::unordered_set<std::shared_ptr<ST>, STHash, STEqual> values;
};

}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
