#pragma once
// A lock that a call of the layer's entities holds across a wait of its own
// (a close that waits for the middleware's thread, a dispatch that runs
// callbacks). What runs on the holder's thread meanwhile (a callback of that
// dispatch; a Python program's signal handlers, which the main thread runs
// inside the waits it watches, see Interruption.hpp) may call the same
// entity: the lock refuses the thread that holds it, at once, instead of
// waiting for that thread for good. Another thread waits for it as for the
// lock of a watched wait.
#include <atomic>
#include <mutex>
#include <thread>

#include <tavo/TavoException.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon::tavo::util {

class OwnedMutex {
public:
    // `refusal`: the text of the IllegalStateException that refuses the
    // holder's thread; a literal, which outlives the lock.
    explicit OwnedMutex(const char* refusal) : refusal_(refusal) {}
    OwnedMutex(const OwnedMutex&) = delete;
    OwnedMutex& operator=(const OwnedMutex&) = delete;

    void lock() {
        if (heldByThisThread()) throw IllegalStateException(refusal_);
        // Held for as long as the holder's wait lasts.
        lockWatched(mutex_);
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }

    // False when another thread holds it, or this one.
    bool try_lock() {
        if (heldByThisThread() || !mutex_.try_lock()) return false;
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        return true;
    }

    void unlock() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }

    // Only this thread stores its own id: the answer about itself is exact.
    bool heldByThisThread() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    const char* const refusal_;
};

}  // namespace quon::tavo::util
