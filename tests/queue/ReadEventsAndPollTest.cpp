// Data-event reads and polling, with and without waiting for new events.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "QueueTestSupport.hpp"

namespace queuetest {
namespace {

using quon::tavo::IllegalStateException;
using quon::tavo::TavoException;
using Clock = std::chrono::steady_clock;

const DataEventFilter<Sample> kAny;
const Subscriber<Sample>::Listener kIgnore = [](Subscriber<Sample>&, const DataEvent<Sample>&) {};

// Waits (bounded) until a call of another thread has registered its listener.
template <typename E>
void awaitRegistrations(E& engine, std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (engine.predicateCount() < count && Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_EQ(engine.predicateCount(), count);
}

long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST(ReadDataEvents, TakesTheMatchingQueuedEventsInOrder) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    loseSource(*engine);
    feed(*engine, 2);
    feed(*engine, 3);

    Events events(2);  // what the caller had stays in front and is not counted
    EXPECT_EQ(engine->readDataEvents(filterOf(ALIVE), events, 0, milliseconds(0)), 3u);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], nullptr);
    EXPECT_EQ(valueOf(*events[2]), 1);
    EXPECT_EQ(valueOf(*events[4]), 3);

    const Events reports = drainEvents(*engine, filterOf(NOT_ALIVE));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]->getInstanceEvent(), REMOVED);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(ReadDataEvents, StopsAtItsLimitWithoutRegistering) {
    const auto engine = makeEngine();
    for (int i = 0; i < 5; ++i) feed(*engine, i);
    Events events;
    EXPECT_EQ(engine->readDataEvents(kAny, events, 3, milliseconds(5000)), 3u);
    EXPECT_EQ(valueOf(*events[2]), 2);
    EXPECT_EQ(engine->predicateCount(), 0u);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{3, 4}));
}

TEST(ReadDataEvents, RefusesANegativeTimeoutAndForeignInstances) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    Events events;
    try {
        engine->readDataEvents(kAny, events, 0, milliseconds(-1));
        FAIL();
    } catch (const TavoException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to readDataEvents");
    }

    DataEventFilter<Sample> own;
    own.setInstance(std::make_shared<KeylessImpl>());
    EXPECT_EQ(engine->readDataEvents(own, events, 0, milliseconds(0)), 0u);  // keyless: never the same instance

    DataEventFilter<Sample> foreign;
    foreign.setInstance(std::make_shared<ForeignImpl>());
    EXPECT_THROW(engine->readDataEvents(foreign, events, 0, milliseconds(0)), IllegalStateException);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(ReadDataEvents, WaitsForArrivalsUntilItsLimit) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    std::thread feeder([&] {
        awaitRegistrations(*engine, 1);
        feed(*engine, 2);
        loseSource(*engine);  // does not pass the filter: queued
        feed(*engine, 3);
    });
    Events events;
    const auto start = Clock::now();
    const std::size_t taken = engine->readDataEvents(filterOf(ALIVE), events, 3, milliseconds(10000));
    feeder.join();
    EXPECT_EQ(taken, 3u);
    EXPECT_LT(elapsedMs(start), 5000);  // woken at the limit, not at the time-out
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(valueOf(*events[2]), 3);
    EXPECT_EQ(engine->predicateCount(), 0u);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(ReadDataEvents, WithoutLimitWaitsTheWholeTimeout) {
    const auto engine = makeEngine();
    std::thread feeder([&] {
        awaitRegistrations(*engine, 1);
        feed(*engine, 1);
    });
    Events events;
    const auto start = Clock::now();
    EXPECT_EQ(engine->readDataEvents(kAny, events, 0, milliseconds(200)), 1u);
    EXPECT_GE(elapsedMs(start), 200);
    feeder.join();
    feed(*engine, 2);  // after the call: no longer taken
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(ReadDataEvents, ConcurrentReadersEachTakeEveryEventOnce) {
    const auto engine = makeEngine();
    constexpr int kFed = 300;
    std::vector<Events> taken(3);
    std::vector<std::thread> readers;
    for (auto& events : taken) {
        readers.emplace_back([&engine, &events] { engine->readDataEvents(kAny, events, 0, milliseconds(300)); });
    }
    std::thread feeder([&] {
        for (int i = 0; i < kFed; ++i) feed(*engine, i);
    });
    feeder.join();
    for (auto& r : readers) r.join();

    std::vector<int> seen(kFed, 0);
    for (const auto& events : taken) {
        for (const auto& e : events) ++seen[valueOf(*e)];
    }
    for (int v : values(engine->read(0))) ++seen[v];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kFed);
    EXPECT_EQ(engine->predicateCount(), 0u);
}

TEST(Poll, ServesQueuedEventsToTheMatchingSubscriptionOnTheCallingThread) {
    const auto engine = makeEngine();
    std::vector<int> heard;
    std::vector<std::thread::id> threads;
    const auto subscription = engine->subscribe(filterOf(ALIVE), [&](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
        EXPECT_EQ(&s, engine.get());
        heard.push_back(valueOf(e));
        threads.push_back(std::this_thread::get_id());
    });
    feed(*engine, 1);
    loseSource(*engine);  // no subscription takes it
    feed(*engine, 2);
    feed(*engine, 3);

    EXPECT_EQ(engine->poll(2, milliseconds(5000)), 2u);  // the limit ends it at once
    EXPECT_EQ(heard, (std::vector<int>{1, 2}));
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u);
    EXPECT_EQ(heard.back(), 3);
    EXPECT_EQ(engine->predicateCount(), 0u);
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(drainEvents(*engine).size(), 1u);
}

TEST(Poll, ListenerFailuresAreDroppedAndTheirEventsCounted) {
    const auto engine = makeEngine();
    const auto subscription = engine->subscribe(kAny, [](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        if (valueOf(e) == 1) throw std::runtime_error("listener failed");
        throw 42;
    });
    feed(*engine, 1);
    feed(*engine, 2);
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 2u);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(Poll, WithoutSubscriptionsDeliversNothing) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(0, milliseconds(100)), 0u);
    EXPECT_GE(elapsedMs(start), 100);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
    try {
        engine->poll(0, milliseconds(-1));
        FAIL();
    } catch (const TavoException& e) {
        EXPECT_STREQ(e.what(), "negative timeout given to poll");
    }
}

TEST(Poll, DeliversArrivalsOnThePollingThreadUntilItsLimit) {
    const auto engine = makeEngine();
    std::vector<int> heard;
    std::vector<std::thread::id> threads;
    const auto subscription = engine->subscribe(filterOf(ALIVE), [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        heard.push_back(valueOf(e));
        threads.push_back(std::this_thread::get_id());
    });
    feed(*engine, 1);
    std::thread feeder([&] {
        awaitRegistrations(*engine, 1);
        loseSource(*engine);  // not for the subscription: queued
        feed(*engine, 2);
        feed(*engine, 3);
    });
    const auto start = Clock::now();
    EXPECT_EQ(engine->poll(3, milliseconds(10000)), 3u);
    EXPECT_LT(elapsedMs(start), 5000);
    feeder.join();
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(engine->predicateCount(), 0u);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(Poll, DeliversEverythingHandedOverEvenPastItsDeadline) {
    const auto engine = makeEngine();
    std::promise<void> moreFed;
    auto moreFedFuture = moreFed.get_future().share();
    std::vector<int> heard;
    std::atomic<int> calls{0};
    const auto subscription = engine->subscribe(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        heard.push_back(valueOf(e));
        if (++calls == 1) {
            // Holds the poll past its deadline while more is handed over.
            moreFedFuture.wait_for(std::chrono::seconds(5));
            std::this_thread::sleep_for(milliseconds(250));
        }
    });
    std::thread feeder([&] {
        awaitRegistrations(*engine, 1);
        feed(*engine, 1);
        for (int i = 0; calls == 0 && i < 5000; ++i) std::this_thread::sleep_for(milliseconds(1));
        for (int i = 2; i <= 4; ++i) feed(*engine, i);
        moreFed.set_value();
    });
    EXPECT_EQ(engine->poll(0, milliseconds(200)), 4u);
    feeder.join();
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(Poll, ListenersOfQueuedEventsCannotCallBackButThoseOfArrivalsCan) {
    const auto engine = makeEngine();
    std::vector<std::string> outcomes;
    const auto subscription = engine->subscribe(kAny, [&](Subscriber<Sample>& s, const DataEvent<Sample>&) {
        try {
            s.read(0);
            outcomes.push_back("read");
        } catch (const IllegalStateException& e) {
            outcomes.push_back(e.what());
        }
    });
    feed(*engine, 1);
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u);
    std::thread feeder([&] {
        awaitRegistrations(*engine, 1);
        feed(*engine, 2);
    });
    EXPECT_EQ(engine->poll(1, milliseconds(10000)), 1u);
    feeder.join();
    EXPECT_EQ(outcomes, (std::vector<std::string>{queue::detail::kReentrantCall, "read"}));
}

}  // namespace
}  // namespace queuetest
