// The registry of connection listeners on its own: staging, removal,
// failures of listeners and changes made from inside a notification.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <tavo/rr/NotificationQueue.hpp>

namespace {

using Listener = std::function<void(bool)>;
using Queue = quon::tavo::rr::details::NotificationQueue<Listener>;

void notify(Queue& queue, bool value) {
    queue.visit([value](const Listener& listener) { listener(value); });
}

// Listeners are called in the order of their keys, which is not promised to
// be the order of registration.
std::vector<int> sorted(std::vector<int> calls) {
    std::sort(calls.begin(), calls.end());
    return calls;
}

TEST(NotificationQueue, ListenersJoinAtTheNextNotificationAndFailuresStayTheirOwn) {
    auto queue = std::make_shared<Queue>();
    std::vector<int> calls;
    auto first = queue->add([&](bool v) { calls.push_back(v ? 1 : -1); });
    EXPECT_TRUE(calls.empty());  // adding calls nobody
    auto throwing = queue->add([](bool) { throw std::runtime_error("listener failed"); });
    auto empty = queue->add(Listener());  // std::bad_function_call when called
    auto second = queue->add([&](bool v) { calls.push_back(v ? 2 : -2); });

    notify(*queue, true);
    EXPECT_EQ(sorted(calls), (std::vector<int>{1, 2}));
    calls.clear();
    notify(*queue, false);
    EXPECT_EQ(sorted(calls), (std::vector<int>{-2, -1}));

    // One added after a notification hears only the later ones.
    auto late = queue->add([&](bool) { calls.push_back(3); });
    calls.clear();
    notify(*queue, true);
    EXPECT_EQ(sorted(calls), (std::vector<int>{1, 2, 3}));
}

TEST(NotificationQueue, ARemovedListenerIsGoneAndNeverCalledAgain) {
    auto queue = std::make_shared<Queue>();
    std::vector<int> calls;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> alive = token;

    // Removed before any notification: destroyed at once, never called.
    auto staged = queue->add([&, token](bool) { calls.push_back(1); });
    token.reset();
    staged();
    EXPECT_TRUE(alive.expired());

    // A second removal of the same listener stages a stale key; a listener
    // registered afterwards must not be taken for it.
    staged();
    auto kept = queue->add([&](bool) { calls.push_back(2); });
    auto active = queue->add([&](bool) { calls.push_back(4); });
    notify(*queue, true);
    EXPECT_EQ(sorted(calls), (std::vector<int>{2, 4}));

    active();
    calls.clear();
    notify(*queue, true);
    EXPECT_EQ(calls, std::vector<int>{2});

    // Removers outlive the queue harmlessly.
    queue.reset();
    EXPECT_NO_THROW(kept());
}

TEST(NotificationQueue, ListenersMayChangeTheRegistryWhileTheyAreCalled) {
    auto queue = std::make_shared<Queue>();
    std::vector<int> calls;
    std::function<void()> removeSelf;
    std::function<void()> added;
    removeSelf = queue->add([&](bool) {
        calls.push_back(1);
        if (!added) added = queue->add([&](bool) { calls.push_back(2); });
        removeSelf();
    });
    notify(*queue, true);  // no deadlock; the changes wait for the next one
    EXPECT_EQ(calls, std::vector<int>{1});
    notify(*queue, true);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
}

TEST(NotificationQueue, RegisteringAndRemovingRaceNotifications) {
    auto queue = std::make_shared<Queue>();
    std::atomic<int> heard{0};
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) notify(*queue, true);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                auto remove = queue->add([&](bool) { ++heard; });
                if (i % 2 == 0) std::this_thread::yield();
                remove();
            }
        });
    }
    for (auto& worker : workers) worker.join();
    done = true;
    notifier.join();

    // Everything was removed: nobody is left to hear.
    notify(*queue, true);
    const int before = heard;
    notify(*queue, true);
    EXPECT_EQ(heard, before);
}

}  // namespace

// A listener whose destruction waits for another thread that registers a
// listener, as a Python callable waits for the interpreter lock that such a
// thread holds. The registry must not destroy it while it holds its locks.
TEST(NotificationQueue, RemovedListenersAreDestroyedWithoutTheRegistryLocks) {
    auto queue = std::make_shared<Queue>();
    struct WaitsForAnAdd {
        std::shared_ptr<Queue> queue;
        std::atomic<bool>* added = nullptr;
        ~WaitsForAnAdd() {
            if (!queue) return;
            std::thread other([this] {
                queue->add(Listener());
                *added = true;
            });
            other.join();  // hangs if the staging lock is held here
        }
    };
    for (const bool notified : {true, false}) {
        std::atomic<bool> added{false};
        auto owner = std::make_shared<WaitsForAnAdd>();
        owner->queue = queue;
        owner->added = &added;
        std::function<void()> remove = queue->add([owner](bool) {});
        owner.reset();
        if (notified) notify(*queue, true);  // in the registry's listeners, not only staged
        remove();
        notify(*queue, false);
        EXPECT_TRUE(added) << (notified ? "removed after a notification" : "removed while staged");
    }
}
