#pragma once
// Measuring and waiting in tests, always bounded.
#include <chrono>
#include <memory>
#include <thread>

namespace kesh::testing {

// How long `f` took.
template <class F>
std::chrono::milliseconds timed(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// True once `ready()` holds, checked every millisecond until `timeout`.
template <class Ready>
bool waitUntil(Ready&& ready, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits until `shared` is its holder's alone. The middleware's poller thread
// holds an entity for as long as it delivers an event to it, and may so be
// the one to destroy it, and with it the middleware instance; a test that
// ended first would leave that thread running into the process's exit.
template <class T>
bool waitUntilSoleOwner(const std::shared_ptr<T>& shared, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return waitUntil([&] { return shared.use_count() <= 1; }, timeout);
}

// True once nobody holds the object any more: the poller thread may hold a
// share for a moment after it delivered an event, and then destroys the
// object itself.
template <class O>
bool expiresWithin(const std::weak_ptr<O>& view, std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    return waitUntil([&] { return view.expired(); }, timeout);
}

}  // namespace kesh::testing
