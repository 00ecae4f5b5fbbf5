#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quon::tavo::util {

// A registry of callbacks (or of items that carry one) that the OPC UA client
// calls on its own threads. Registering returns a Handle; once the handle's
// destructor has returned, the item's callback is not running on another
// thread and is never called again. The client calls an item only under the
// item's own lock and only while it is not marked removed; the lock is
// recursive, so a callback may drop its own handle (or another one) without
// deadlocking.
template <class E>
class NotificationQueue : public std::enable_shared_from_this<NotificationQueue<E>> {
public:
    struct Entry {
        // Set under `mutex`, so that marking waits for a running callback;
        // atomic, so that the registry can look without taking it.
        std::atomic<bool> removed{false};
        E item;
        std::recursive_mutex mutex;
        uint32_t id = 0;

        explicit Entry(E value) : item(std::move(value)) {}
    };

    class Handle {
    public:
        Handle() = default;
        Handle(std::shared_ptr<NotificationQueue> registry, std::shared_ptr<Entry> entry)
            : registry_(std::move(registry)), entry_(std::move(entry)) {}
        Handle(Handle&& other) noexcept = default;
        Handle& operator=(Handle&& other) noexcept {
            if (this != &other) {
                reset();
                registry_ = std::move(other.registry_);
                entry_ = std::move(other.entry_);
            }
            return *this;
        }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        ~Handle() { reset(); }

        // Unregisters now; the handle becomes empty.
        void reset() {
            if (!registry_) {
                entry_.reset();
                return;
            }
            {
                std::lock_guard<std::recursive_mutex> lock(entry_->mutex);
                entry_->removed = true;
            }
            registry_->changed_.exchange(true);
            registry_->notifyChanged();
            registry_.reset();
            entry_.reset();
        }

        explicit operator bool() const { return static_cast<bool>(registry_); }
        // The id under which the client knows the item (a monitored item's
        // client handle); 0 for an empty handle.
        uint32_t id() const { return entry_ ? entry_->id : 0; }

    private:
        std::shared_ptr<NotificationQueue> registry_;
        std::shared_ptr<Entry> entry_;
    };

    // `onChange` runs, on the thread that drops a handle, after the entry is
    // marked removed (the client wakes up to tidy up); it must not block.
    static std::shared_ptr<NotificationQueue> create(std::function<void()> onChange = {}) {
        return std::shared_ptr<NotificationQueue>(new NotificationQueue(std::move(onChange)));
    }

    Handle add(E item) {
        auto entry = std::make_shared<Entry>(std::move(item));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            entry->id = nextId_++;
            if (nextId_ == 0) nextId_ = 1;
            entries_[entry->id] = entry;
        }
        return Handle(this->shared_from_this(), entry);
    }

    // Calls f(item) for every live entry, each under its lock.
    template <class F>
    void forEach(F&& f) {
        for (auto& entry : snapshot()) call(*entry, f);
    }

    // Calls f(item) for the live entry `id`; false when there is none.
    template <class F>
    bool with(uint32_t id, F&& f) {
        std::shared_ptr<Entry> entry;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = entries_.find(id);
            if (it == entries_.end()) return false;
            entry = it->second;
        }
        return call(*entry, f);
    }

    // The live entries, in registration order.
    std::vector<std::shared_ptr<Entry>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::shared_ptr<Entry>> live;
        for (auto& [id, entry] : entries_) live.push_back(entry);
        return live;
    }

    // Forgets the entries whose handles are gone and returns their ids; cheap
    // when nothing changed.
    std::vector<uint32_t> takeRemoved() {
        std::vector<uint32_t> removed;
        if (!changed_.exchange(false)) return removed;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Never an entry's lock under the registry's: callbacks run under
            // the entry's lock and may register or drop handles.
            if (it->second->removed.load()) {
                removed.push_back(it->first);
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        return removed;
    }

    bool empty() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.empty();
    }

private:
    explicit NotificationQueue(std::function<void()> onChange) : onChange_(std::move(onChange)) {}

    template <class F>
    static bool call(Entry& entry, F& f) {
        std::lock_guard<std::recursive_mutex> lock(entry.mutex);
        if (entry.removed) return false;
        f(entry.item);
        return true;
    }

    void notifyChanged() {
        if (onChange_) onChange_();
    }

    std::mutex mutex_;
    std::map<uint32_t, std::shared_ptr<Entry>> entries_;
    uint32_t nextId_ = 1;
    std::atomic<bool> changed_{false};
    std::function<void()> onChange_;
};

}  // namespace quon::tavo::util
