// Synchronous and asynchronous subscriptions: the filter check, the handles,
// callbacks on the backlog and on arrivals, their failures and their calls
// back into the subscriber.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <tavo/ps/queue/QueuedSubscriber.hpp>

#include "QueueTestSupport.hpp"

namespace queuetest {
namespace {

using quon::tavo::IllegalStateException;
using quon::tavo::TavoException;
using Listener = Subscriber<Sample>::Listener;
using Notifier = Subscriber<Sample>::Notifier;

const DataEventFilter<Sample> kAny;
const Listener kIgnore = [](Subscriber<Sample>&, const DataEvent<Sample>&) {};
const Notifier kIgnoreNotice = [](Subscriber<Sample>&) {};

DataEventFilter<Sample> filterWith(InstanceState state, std::set<InstanceEvent> events,
                                   std::shared_ptr<Sample> instance = nullptr) {
    DataEventFilter<Sample> filter = filterOf(state, events);
    filter.setInstance(instance);
    return filter;
}
const DataEventFilter<Sample> kMatchAll = filterWith(ANY, {CREATED, UPDATED, REMOVED});

// A face that lets the test see its engine.
struct Probe : queue::QueuedSubscriber<Sample, KeylessImpl> {
    Probe() : QueuedSubscriber({}) {}
    using QueuedSubscriber::engine;
};

bool refused(const std::function<void()>& registration) {
    try {
        registration();
        return false;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "filter intersection");
        return true;
    }
}

TEST(FilterCheck, RefusesFiltersThatOverlapASynchronousSubscription) {
    const auto own = std::make_shared<KeylessImpl>();
    struct Case {
        const char* name;
        DataEventFilter<Sample> filter;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"no common event", filterWith(ALIVE, {UPDATED}), false},
        {"any state, common event", filterWith(ANY, {CREATED, REMOVED}), true},
        {"other state", filterWith(NOT_ALIVE, {CREATED}), false},
        {"every event", filterWith(ALIVE, {}), true},
        {"an instance against any instance", filterWith(ALIVE, {CREATED}, own), true},
    };
    for (const auto& c : cases) {
        for (bool async : {false, true}) {
            const auto engine = makeEngine();
            const auto registered = engine->subscribe(filterWith(ALIVE, {CREATED}), kIgnore);
            const bool wasRefused = refused([&] {
                if (async) {
                    engine->subscribeAsync(c.filter, kIgnore);
                } else {
                    engine->subscribe(c.filter, kIgnore);
                }
            });
            EXPECT_EQ(wasRefused, c.refused) << c.name << (async ? " (async)" : " (sync)");
            EXPECT_EQ(engine->syncSubscriptionCount(), 1u) << c.name;
        }
    }
}

TEST(FilterCheck, InstancesNeverOverlapWhenBothFiltersNameOne) {
    const auto engine = makeEngine();
    const auto first = engine->subscribe(filterWith(ANY, {}, std::make_shared<KeylessImpl>()), kIgnore);
    EXPECT_NO_THROW(engine->subscribe(filterWith(ANY, {}, std::make_shared<KeylessImpl>()), kIgnore));
}

TEST(FilterCheck, AsynchronousRegistrationsOnlyBlockTheMatchAllFilter) {
    const auto engine = makeEngine();
    const auto matchAll = engine->subscribe(kMatchAll, kIgnore);  // nothing registered yet: accepted
    matchAll->close();

    const auto async = engine->subscribeAsync(filterWith(ALIVE, {}), kIgnore);
    EXPECT_TRUE(refused([&] { engine->subscribe(kMatchAll, kIgnore); }));
    EXPECT_TRUE(refused([&] { engine->subscribeAsync(kMatchAll, kIgnoreNotice); }));
    const auto sameAsync = engine->subscribeAsync(filterWith(ALIVE, {}), kIgnoreNotice);
    const auto everything = engine->subscribeAsync(kAny, kIgnore);  // selects all, but is not the match-all form
    const auto overlappingSync = engine->subscribe(filterWith(ALIVE, {CREATED}), kIgnore);
    // Now a synchronous subscription exists, which the new filter overlaps.
    EXPECT_TRUE(refused([&] { engine->subscribeAsync(kAny, kIgnore); }));
    EXPECT_EQ(engine->predicateCount(), 3u);
}

TEST(FilterCheck, AWaitingReadBlocksTheMatchAllFilter) {
    const auto engine = makeEngine();
    std::thread reader([&] {
        Events events;
        engine->readDataEvents(kAny, events, 1, milliseconds(10000));
    });
    for (int i = 0; engine->predicateCount() == 0 && i < 5000; ++i) std::this_thread::sleep_for(milliseconds(1));
    EXPECT_TRUE(refused([&] { engine->subscribeAsync(kMatchAll, kIgnore); }));
    feed(*engine, 1);
    reader.join();
}

TEST(SubscriptionHandles, CloseOnceAndOnDestruction) {
    const auto engine = makeEngine();
    auto sync = engine->subscribe(filterWith(ALIVE, {}), kIgnore);
    auto async = engine->subscribeAsync(filterWith(NOT_ALIVE, {}), kIgnoreNotice);
    sync->close();
    sync->close();
    EXPECT_EQ(engine->syncSubscriptionCount(), 0u);
    sync.reset();
    async.reset();
    EXPECT_EQ(engine->predicateCount(), 0u);

    // A closed subscription's events stay for the reads.
    auto closedSync = engine->subscribe(kAny, kIgnore);
    closedSync->close();
    feed(*engine, 1);
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 0u);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(SubscriptionHandles, KeepTheEngineAliveAfterTheSubscriberIsGone) {
    auto face = std::make_unique<Probe>();
    const std::weak_ptr<Engine> engine = face->engine;
    auto sync = face->subscribe(filterWith(ALIVE, {}), kIgnore);
    auto async = face->subscribeAsync(filterWith(NOT_ALIVE, {}), kIgnoreNotice);
    face->close();
    face.reset();
    ASSERT_FALSE(engine.expired());
    sync->close();  // the engine is closed, the handle still works
    EXPECT_EQ(engine.lock()->syncSubscriptionCount(), 0u);
    sync.reset();
    ASSERT_FALSE(engine.expired());
    async.reset();
    EXPECT_TRUE(engine.expired());
}

TEST(AsyncListener, TakesTheMatchingBacklogThenArrivalsOnTheFeedingThread) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    loseSource(*engine);
    feed(*engine, 3);
    std::vector<int> heard;
    std::vector<std::thread::id> threads;
    const auto handle = engine->subscribeAsync(filterOf(ALIVE), [&](Subscriber<Sample>& s, const DataEvent<Sample>& e) {
        EXPECT_EQ(&s, engine.get());
        heard.push_back(valueOf(e));
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(engine->queuedEventCount(), 1u);  // the report stays

    std::thread::id feeding;
    std::thread feeder([&] {
        feeding = std::this_thread::get_id();
        feed(*engine, 4);
    });
    feeder.join();
    EXPECT_EQ(heard.back(), 4);
    EXPECT_EQ(threads.back(), feeding);
    EXPECT_EQ(threads.front(), std::this_thread::get_id());
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

// A feeding thread that must keep going (vyn's poller, which a listener may
// wait for) takes the queue through holdQueueForFeeding: it is refused while
// a listener of another thread serves the events already queued, whether
// subscribeAsync's backlog or poll's, and the sample it feeds afterwards
// comes after them.
TEST(FeedingHold, StandsBackForListenersOfQueuedEventsOnAnotherThread) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Subscription>(Engine&, const Listener&)> serve;
        // What the listener has heard once the fed sample is in.
        std::vector<int> heard;
    };
    const std::vector<Case> cases = {
        {"subscribeAsync", [](Engine& e, const Listener& l) { return e.subscribeAsync(kAny, l); }, {1, 2, 3}},
        {"poll",
         [](Engine& e, const Listener& l) {
             auto handle = e.subscribe(kAny, l);
             e.poll(0, milliseconds(0));
             return handle;
         },
         {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto engine = makeEngine();
        feed(*engine, 1);
        feed(*engine, 2);
        std::vector<int> heard;
        std::atomic<bool> refused{false};
        std::thread feeder;
        bool started = false;
        const Listener listener = [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
            heard.push_back(valueOf(e));
            if (std::exchange(started, true)) return;
            feeder = std::thread([&] {
                while (!engine->holdQueueForFeeding()) {
                    refused = true;
                    std::this_thread::sleep_for(milliseconds(1));
                }
                feed(*engine, 3);
                engine->releaseQueueAfterFeeding();
            });
            for (int i = 0; i < 10000 && !refused; ++i) std::this_thread::sleep_for(milliseconds(1));
        };
        const auto handle = c.serve(*engine, listener);
        feeder.join();
        EXPECT_TRUE(refused);
        EXPECT_EQ(heard, c.heard);
        if (c.heard.size() == 2) {
            engine->poll(0, milliseconds(0));
            EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
        }
    }
}

// Any other holder is waited for, as a lock is: here a feeding thread's own
// listener.
TEST(FeedingHold, WaitsForAnyOtherHolder) {
    const auto engine = makeEngine();
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    const auto handle = engine->subscribeAsync(kAny, [&](Subscriber<Sample>&, const DataEvent<Sample>&) {
        inside = true;
        while (!release) std::this_thread::sleep_for(milliseconds(1));
    });
    std::thread first([&] { feed(*engine, 1); });
    while (!inside) std::this_thread::sleep_for(milliseconds(1));
    bool held = false;
    std::thread second([&] {
        held = engine->holdQueueForFeeding();
        if (held) engine->releaseQueueAfterFeeding();
    });
    // Most likely waiting by now; the outcome is the same either way.
    std::this_thread::sleep_for(milliseconds(20));
    release = true;
    first.join();
    second.join();
    EXPECT_TRUE(held);
}

TEST(AsyncNotifier, IsToldOnceOfTheBacklogAndOfEachArrivalWhichStaysQueued) {
    const auto engine = makeEngine();
    int told = 0;
    const Notifier count = [&](Subscriber<Sample>&) { ++told; };
    const auto quiet = engine->subscribeAsync(kAny, count);  // empty queue: not told
    EXPECT_EQ(told, 0);
    feed(*engine, 1);
    feed(*engine, 2);
    EXPECT_EQ(told, 2);

    const auto second = engine->subscribeAsync(kAny, count);
    EXPECT_EQ(told, 3);  // once for the backlog
    feed(*engine, 3);
    EXPECT_EQ(told, 4);  // only the first matching registration hears of it
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{1, 2, 3}));
}

TEST(AsyncListener, EachArrivalReachesOnlyOneMatchingRegistration) {
    const auto engine = makeEngine();
    int heard = 0;
    const Listener listen = [&](Subscriber<Sample>&, const DataEvent<Sample>&) { ++heard; };
    const auto a = engine->subscribeAsync(kAny, listen);
    const auto b = engine->subscribeAsync(kAny, listen);
    for (int i = 0; i < 10; ++i) feed(*engine, i);
    EXPECT_EQ(heard, 10);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(AsyncSubscription, ExpiresTheBacklogEvenWhenNothingMatches) {
    const auto engine = makeEngine({std::make_shared<qos::Deadline>(milliseconds(1000))});
    const long now = nowMs();
    engine->newData(std::make_unique<KeylessImpl>(0, 1), seconds(now - 2000), 1, now - 1500);
    const auto handle = engine->subscribeAsync(filterOf(NOT_ALIVE), kIgnore);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(AsyncSubscription, CallbackFailuresAreReportedOrPassedOn) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Subscription>(Engine&)> subscribe;
        const char* report;
        std::size_t queued;
    };
    const std::vector<Case> cases = {
        {"listener, std::exception",
         [](Engine& e) {
             return e.subscribeAsync(kAny, [](Subscriber<Sample>&, const DataEvent<Sample>&) {
                 throw std::runtime_error("x");
             });
         },
         "Exception occured in listener: x\n", 0},
        {"listener, anything else",
         [](Engine& e) {
             return e.subscribeAsync(kAny, [](Subscriber<Sample>&, const DataEvent<Sample>&) { throw 42; });
         },
         "Exception occurred in listener \n", 0},
        {"notifier, runtime error",
         [](Engine& e) {
             return e.subscribeAsync(kAny, [](Subscriber<Sample>&) { throw TavoException("x"); });
         },
         "Exception occurred in notifier: x\n", 1},
    };
    for (const auto& c : cases) {
        const auto engine = makeEngine();
        CerrCapture cerr;
        const auto handle = c.subscribe(*engine);
        feed(*engine, 1);
        EXPECT_EQ(cerr.text(), c.report) << c.name;
        EXPECT_EQ(engine->queuedEventCount(), c.queued) << c.name;
        EXPECT_EQ(engine->predicateCount(), 1u) << c.name;
    }
}

TEST(AsyncSubscription, ANotifiersLogicErrorFailsTheIngestOrTheRegistration) {
    const auto engine = makeEngine();
    const Notifier failing = [](Subscriber<Sample>&) { throw std::logic_error("broken"); };
    {
        const auto handle = engine->subscribeAsync(kAny, failing);
        EXPECT_THROW(feed(*engine, 1), std::logic_error);
        EXPECT_EQ(engine->queuedEventCount(), 0u);
    }
    feed(*engine, 2);
    EXPECT_THROW(engine->subscribeAsync(kAny, failing), std::logic_error);
    EXPECT_EQ(engine->predicateCount(), 0u);
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(Subscriptions, RefuseEmptyCallbacks) {
    const auto engine = makeEngine();
    const std::vector<std::pair<std::function<void()>, const char*>> cases = {
        {[&] { engine->subscribe(kAny, Listener()); }, "empty listener given to subscribe"},
        {[&] { engine->subscribeAsync(kAny, Listener()); }, "empty listener given to subscribeAsync"},
        {[&] { engine->subscribeAsync(kAny, Notifier()); }, "empty notifier given to subscribeAsync"},
    };
    for (const auto& c : cases) {
        try {
            c.first();
            ADD_FAILURE() << c.second;
        } catch (const TavoException& e) {
            EXPECT_STREQ(e.what(), c.second);
        }
    }
    EXPECT_EQ(engine->predicateCount() + engine->syncSubscriptionCount(), 0u);
}

TEST(Callbacks, MayCloseTheirOwnHandle) {
    const auto engine = makeEngine();
    int asyncCalls = 0;
    std::unique_ptr<Subscription> async;
    async = engine->subscribeAsync(filterOf(ALIVE), [&](Subscriber<Sample>&, const DataEvent<Sample>&) {
        ++asyncCalls;
        async.reset();  // destroyed from inside its own callback
    });
    int noticeCalls = 0;
    std::unique_ptr<Subscription> notice;
    notice = engine->subscribeAsync(filterOf(NOT_ALIVE), [&](Subscriber<Sample>&) {
        ++noticeCalls;
        notice->close();
    });
    feed(*engine, 1);
    feed(*engine, 2);
    loseSource(*engine);
    feed(*engine, 3);
    loseSource(*engine);
    EXPECT_EQ(asyncCalls, 1);
    EXPECT_EQ(noticeCalls, 1);
    EXPECT_EQ(engine->predicateCount(), 0u);

    int syncCalls = 0;
    std::unique_ptr<Subscription> sync;
    sync = engine->subscribe(filterOf(ALIVE), [&](Subscriber<Sample>&, const DataEvent<Sample>&) {
        ++syncCalls;
        sync->close();
    });
    EXPECT_EQ(engine->poll(0, milliseconds(0)), 1u);  // the next queued sample finds no subscription
    EXPECT_EQ(syncCalls, 1);
    EXPECT_EQ(engine->queuedEventCount(), 3u);
}

TEST(Callbacks, ThatCallBackUnderTheQueueLockAreRefusedNotDeadlocked) {
    const auto engine = makeEngine();
    std::vector<std::string> outcomes;
    auto attempt = [&](const std::function<void()>& call) {
        try {
            call();
            outcomes.push_back("done");
        } catch (const IllegalStateException& e) {
            outcomes.push_back(e.what());
        }
    };
    const auto handle = engine->subscribeAsync(kAny, [&](Subscriber<Sample>& s) {
        attempt([&] { s.read(0); });
        attempt([&] { s.poll(0, milliseconds(0)); });
        attempt([&] { s.subscribe(filterOf(NOT_ALIVE), kIgnore); });
        attempt([&] { s.createDataEntity(); });
    });
    feed(*engine, 1);
    const std::string refused = queue::detail::kReentrantCall;
    EXPECT_EQ(outcomes, (std::vector<std::string>{refused, refused, refused, "done"}));
    EXPECT_EQ(engine->queuedEventCount(), 1u);
}

TEST(Callbacks, ReceiveTheEngineNotTheFace) {
    Probe face;
    Subscriber<Sample>* received = nullptr;
    const auto handle = face.subscribeAsync(kAny, [&](Subscriber<Sample>& s, const DataEvent<Sample>&) { received = &s; });
    face.newData(std::make_unique<KeylessImpl>(0, 1), seconds(nowMs()), 1);
    EXPECT_EQ(received, static_cast<Subscriber<Sample>*>(face.engine.get()));
}

// Registrations come and go while another thread feeds: a closed handle's
// callback is never called after close() returned.
TEST(Callbacks, NeverRunAfterTheirHandleIsClosed) {
    const auto engine = makeEngine();
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        int i = 0;
        while (feeding) feed(*engine, i++);
    });
    std::atomic<int> late{0};
    for (int round = 0; round < 200; ++round) {
        auto closed = std::make_shared<std::atomic<bool>>(false);
        auto listener = engine->subscribeAsync(filterOf(ALIVE), [closed, &late](Subscriber<Sample>&, const DataEvent<Sample>&) {
            if (*closed) ++late;
        });
        auto notifier = engine->subscribeAsync(filterOf(ALIVE), [closed, &late](Subscriber<Sample>&) {
            if (*closed) ++late;
        });
        auto sync = engine->subscribe(filterOf(ALIVE), kIgnore);
        engine->poll(0, milliseconds(round % 3 == 0 ? 1 : 0));
        engine->read(0);
        listener->close();
        notifier.reset();
        sync.reset();
        *closed = true;
    }
    feeding = false;
    feeder.join();
    EXPECT_EQ(late, 0);
    EXPECT_EQ(engine->predicateCount() + engine->syncSubscriptionCount(), 0u);
}

}  // namespace
}  // namespace queuetest
