#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace quon {
namespace tavo {
namespace rr {
namespace details {

// Registry of listeners whose additions and removals are staged and take
// effect at the next notification, so that registering or removing never
// waits for listeners that are being called. Both locks are recursive: a
// listener may register or remove listeners (its own included) while it runs.
template <typename T>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<T>> {
public:
    // Stages the listener; the returned remover may be called on any thread,
    // also after the queue is gone, and then does nothing.
    std::function<void()> add(T listener) {
        std::lock_guard<std::recursive_mutex> staging(stagingMutex);
        stagedRemovals.reserve(stagedRemovals.size() + 1);
        // A counter, not the listener's address, is the key: an address can be
        // reused by a later listener while a removal of the first is staged.
        const Key key = nextKey++;
        stagedAdds.emplace(key, std::make_unique<T>(std::move(listener)));
        std::weak_ptr<NotificationQueue> self = this->shared_from_this();
        return [self, key] {
            if (auto queue = self.lock()) queue->remove(key);
        };
    }

    // Applies the staged changes, then calls f with each listener in key order.
    // What a listener throws is dropped: the others are still called.
    template <typename F>
    void visit(F&& f) {
        // Removed listeners are destroyed once both locks are free: destroying
        // one may wait (for the interpreter lock of a Python callable) on a
        // thread that is itself waiting to register or remove a listener.
        std::vector<std::unique_ptr<T>> removed;
        {
            std::unique_lock<std::recursive_mutex> staging(stagingMutex, std::defer_lock);
            std::unique_lock<std::recursive_mutex> called(listenersMutex, std::defer_lock);
            std::lock(staging, called);
            for (auto it = stagedAdds.begin(); it != stagedAdds.end();) {
                if (listeners.count(it->first) == 0) {
                    listeners.emplace(it->first, std::move(it->second));
                    it = stagedAdds.erase(it);
                } else {
                    ++it;
                }
            }
            while (!stagedRemovals.empty()) {
                const auto it = listeners.find(stagedRemovals.back());
                if (it != listeners.end()) {
                    removed.push_back(std::move(it->second));
                    listeners.erase(it);
                }
                stagedRemovals.pop_back();
            }
        }
        removed.clear();
        std::lock_guard<std::recursive_mutex> called(listenersMutex);
        for (const auto& entry : listeners) {
            try {
                f(static_cast<const T&>(*entry.second));
            } catch (...) {
            }
        }
    }

private:
    using Key = std::uint64_t;

    void remove(Key key) {
        std::unique_ptr<T> unused;  // destroyed after the lock, as in visit()
        std::lock_guard<std::recursive_mutex> staging(stagingMutex);
        const auto it = stagedAdds.find(key);
        if (it != stagedAdds.end()) {
            unused = std::move(it->second);
            stagedAdds.erase(it);
        }
        stagedRemovals.push_back(key);
    }

    std::recursive_mutex listenersMutex;
    std::recursive_mutex stagingMutex;
    std::map<Key, std::unique_ptr<T>> stagedAdds;
    std::map<Key, std::unique_ptr<T>> listeners;
    std::vector<Key> stagedRemovals;
    Key nextKey = 0;
};

}  // namespace details
}  // namespace rr
}  // namespace tavo
}  // namespace quon
