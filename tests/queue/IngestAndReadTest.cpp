// Ingest, expiry, queue reads, instance reads and the engine's lifecycle.
#include <gtest/gtest.h>

#include <functional>

#include <tavo/ps/queue/QueuedSubscriber.hpp>

#include "QueueTestSupport.hpp"

namespace queuetest {
namespace {

using quon::tavo::IllegalStateException;
using quon::tavo::TavoException;

std::shared_ptr<qos::QoS> latency(long ms) { return std::make_shared<qos::Latency>(milliseconds(ms)); }
std::shared_ptr<qos::QoS> deadline(long ms) { return std::make_shared<qos::Deadline>(milliseconds(ms)); }

TEST(QueuedEngineQoS, TakesTheLastLatencyAndDeadline) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<qos::QoS>> qos;
        long latencyMs;
        long deadlineMs;
    };
    // The last entry of a kind wins: in the final case latency(50) replaces latency(100), the null
    // and the plain QoS are passed over, and with no deadline given the deadline stays 0.
    const std::vector<Case> cases = {
        {"empty", {}, 0, 0},
        {"latency first", {latency(100), deadline(200)}, 100, 200},
        {"deadline first", {deadline(200), latency(100)}, 100, 200},
        {"last wins, gaps ignored", {latency(100), nullptr, std::make_shared<qos::QoS>(), latency(50)}, 50, 0},
    };
    for (const auto& c : cases) {
        const auto engine = makeEngine(c.qos);
        EXPECT_EQ(engine->getLatencyMs(), c.latencyMs) << c.name;
        EXPECT_EQ(engine->getDeadlineMs(), c.deadlineMs) << c.name;
    }
}

// A loss ends the history, so the sample after it is CREATED again: 1, 2, loss, 3 read as created,
// updated, removed, created. The two other losses find no living source and leave no event.
TEST(QueuedEngineIngest, DerivesCreatedUpdatedAndRemovedFromTheSampleHistory) {
    const auto engine = makeEngine();
    loseSource(*engine);  // before any sample: nothing to report
    feed(*engine, 1);
    feed(*engine, 2);
    loseSource(*engine);
    loseSource(*engine);  // already lost: no second report
    feed(*engine, 3);

    const Events events = drainEvents(*engine);
    ASSERT_EQ(events.size(), 4u);
    struct Expected {
        InstanceEvent event;
        InstanceState state;
        bool valid;
        int value;
    };
    // The -1 in the third row is what valueOf gives for an event without a sample.
    const Expected expected[] = {
        {CREATED, ALIVE, true, 1},
        {UPDATED, ALIVE, true, 2},
        {REMOVED, NOT_ALIVE, false, -1},
        {CREATED, ALIVE, true, 3},
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]->getInstanceEvent(), expected[i].event) << i;
        EXPECT_EQ(events[i]->getInstanceState(), expected[i].state) << i;
        EXPECT_EQ(events[i]->hasValidData(), expected[i].valid) << i;
        EXPECT_EQ(valueOf(*events[i]), expected[i].value) << i;
    }
    EXPECT_EQ(events[2]->getSourceTimestamp(), 0.0);
}

// Unlike a loss report, whose source time is 0.0, the event made from this null sample stays ALIVE
// and keeps the time it was given.
TEST(QueuedEngineIngest, AValueWithoutSampleFromALiveSourceIsQueuedButLeavesTheHistoryAlone) {
    const auto engine = makeEngine({latency(10)});
    // Far older than the Latency allows: no QoS test applies to it.
    engine->newData(nullptr, 12.5, 1, nowMs());
    feed(*engine, 1);

    const Events events = drainEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0]->hasValidData());
    EXPECT_EQ(events[0]->getInstanceState(), ALIVE);
    EXPECT_EQ(events[0]->getInstanceEvent(), CREATED);
    EXPECT_EQ(events[0]->getSourceTimestamp(), 12.5);
    EXPECT_EQ(events[1]->getInstanceEvent(), CREATED);  // the value did not count as a sample
}

// The age is the receipt time minus the source time, and a sample is kept up to and including the
// bound: 100 against 100 stays, 101 goes. Without a QoS there is no check, and a stamp in the
// future gives a negative age, which passes.
TEST(QueuedEngineIngest, LatencyAndDeadlineDropLateSamplesAtTheirBounds) {
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<qos::QoS>> qos;
        long age;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"latency at bound", {latency(100)}, 100, true},
        {"latency past bound", {latency(100)}, 101, false},
        {"deadline at bound", {deadline(100)}, 100, true},
        {"deadline past bound", {deadline(100)}, 101, false},
        {"both off", {}, 1000000, true},
        {"stamped in the future", {latency(100), deadline(100)}, -5000, true},
    };
    for (const auto& c : cases) {
        const auto engine = makeEngine(c.qos);
        // One clock reading serves both stamp and receipt. A second call could return a
        // millisecond later and turn the age of 100 into 101.
        const long now = nowMs();
        engine->newData(std::make_unique<KeylessImpl>(0, 7), seconds(now - c.age), 1, now);
        EXPECT_EQ(engine->queuedEventCount(), c.kept ? 1u : 0u) << c.name;
    }
}

// The drop keeps a sample out of the queue, not out of the history. With an age of 5000 against
// 100 nothing is queued, yet the source counts as seen, so the loss is reported, 2 is CREATED
// after it and 3 is UPDATED.
TEST(QueuedEngineIngest, ADroppedSampleStillCountsAsTheLatest) {
    const auto engine = makeEngine({latency(100)});
    const long now = nowMs();
    engine->newData(std::make_unique<KeylessImpl>(0, 1), seconds(now - 5000), 1, now);  // dropped
    ASSERT_EQ(engine->queuedEventCount(), 0u);
    loseSource(*engine);  // reported although nothing was ever queued
    feed(*engine, 2);
    feed(*engine, 3);
    const Events events = drainEvents(*engine);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->getInstanceEvent(), REMOVED);
    EXPECT_EQ(events[1]->getInstanceEvent(), CREATED);
    EXPECT_EQ(events[2]->getInstanceEvent(), UPDATED);
}

// Expiry starts at the front and stops at the first event within the bound. At receipt t0 + 1001
// event 1 has age 1001 and goes. At t0 + 1200 event 2 has age 300 and ends the run, so 3 stays
// behind it although its age is 1100.
TEST(QueuedEngineIngest, ExpiryRemovesOnlyTheLeadingRunOfOldEvents) {
    const auto engine = makeEngine({deadline(1000)});
    const long t0 = nowMs();
    auto at = [&](int value, long stampMs, long receivedMs) {
        engine->newData(std::make_unique<KeylessImpl>(0, value), seconds(stampMs), 1, receivedMs);
    };
    at(1, t0, t0);
    at(2, t0 + 900, t0 + 1000);  // 1 lies exactly at the bound and stays
    EXPECT_EQ(engine->queuedEventCount(), 2u);
    at(3, t0 + 100, t0 + 1001);  // 1 is now past it; 3 queues behind the younger 2
    EXPECT_EQ(engine->queuedEventCount(), 2u);
    at(4, t0 + 1500, t0 + 1200);  // 2 is young enough, so the older 3 behind it stays
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2, 3, 4}));
}

// After the feeds the queue is [0, lost, 1, 2, 3]. read(2) discards the loss report on its way to
// 1 and 2, and read(5) returns the single sample left instead of failing. A limit of 0 means no
// limit.
TEST(QueuedEngineRead, LimitsCountSamplesAndSkipEventsWithoutOne) {
    const auto engine = makeEngine();
    feed(*engine, 0);
    loseSource(*engine);
    feed(*engine, 1);
    feed(*engine, 2);
    feed(*engine, 3);
    ASSERT_EQ(values(engine->read(1)), (std::vector<int>{0}));
    // Queue now [lost, 1, 2, 3].
    EXPECT_EQ(values(engine->read(2)), (std::vector<int>{1, 2}));
    EXPECT_EQ(values(engine->read(5)), (std::vector<int>{3}));
    EXPECT_TRUE(engine->read(0).empty());

    feed(*engine, 4);
    loseSource(*engine);
    // This second loss adds no event, so behind 4 the queue holds one loss report and one null
    // sample, the 2 counted below.
    loseSource(*engine);
    engine->newData(nullptr, 1.0, 1, nowMs());
    ASSERT_EQ(values(engine->read(1)), (std::vector<int>{4}));
    // Only events without a sample left: consumed, nothing returned.
    EXPECT_EQ(engine->queuedEventCount(), 2u);
    EXPECT_EQ(engine->loanedRead(), nullptr);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(QueuedEngineRead, HandsOutTheReceivedObjectItself) {
    const auto engine = makeEngine();
    auto sample = std::make_unique<KeylessImpl>(0, 9);
    // The raw pointer is taken before the move, because sample is null afterwards. Equal addresses
    // then prove that the queue made no copy.
    const Sample* received = sample.get();
    engine->newData(std::move(sample), seconds(nowMs()), 1, nowMs());
    feed(*engine, 10);

    const auto loan = engine->loanedRead();
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(&loan->getData(), received);
    loan->close();
    loan->close();
    EXPECT_EQ(loan->getData().getValue(), 9);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{10}));
}

// Receipt and reading judge age at different times. At receipt event 1 has an age of 500 and
// enters; read measures against the current time, where its age is at least 2000. Event 2 is
// stamped later than its receipt, so its age there is negative.
TEST(QueuedEngineRead, ExpiresEventsOlderThanTheDeadline) {
    const auto engine = makeEngine({deadline(1000)});
    const long now = nowMs();
    // Both received in time; the first is read two seconds after its stamp.
    engine->newData(std::make_unique<KeylessImpl>(0, 1), seconds(now - 2000), 1, now - 1500);
    engine->newData(std::make_unique<KeylessImpl>(0, 2), seconds(now), 1, now - 1500);
    EXPECT_EQ(engine->queuedEventCount(), 2u);
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{2}));
}

// No instance is found here, so an output value stays untouched and out keeps its 5. Even an
// output of a foreign type brings false instead of an exception, while a foreign instance argument
// is still refused.
TEST(QueuedEngineInstanceRead, FindsNothingForAKeylessTypeButStillChecksAndExpires) {
    const auto engine = makeEngine({deadline(1000)});
    const long now = nowMs();
    engine->newData(std::make_unique<KeylessImpl>(0, 1), seconds(now - 2000), 1, now - 1500);
    engine->newData(std::make_unique<KeylessImpl>(0, 2), seconds(now), 1, now - 1500);

    const KeylessImpl instance(0, 2);
    KeylessImpl out(5, 5);
    ForeignImpl foreignOut;
    EXPECT_EQ(engine->readInstance(instance), nullptr);
    EXPECT_EQ(engine->queuedEventCount(), 1u);  // the old event expired all the same
    EXPECT_FALSE(engine->readInstance(instance, out));
    EXPECT_EQ(out.getValue(), 5);
    EXPECT_FALSE(engine->readInstance(instance, foreignOut));
    EXPECT_EQ(engine->loanedReadInstance(instance), nullptr);
    EXPECT_EQ(engine->queuedEventCount(), 1u);

    try {
        engine->readInstance(ForeignImpl());
        FAIL() << "a foreign instance was accepted";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a Tavo supported type");
    }
}

// Keyed instance X with queue [lost X, C of Y, A of X, B of X].
class KeyedInstances : public ::testing::Test {
protected:
    // The loss comes while X is the one known instance, so Y gets no report. Reading X's first
    // sample away beforehand does not make the engine forget X, which is why its loss can still be
    // reported.
    void SetUp() override {
        feed(*engine, 0, kX);
        ASSERT_EQ(values(engine->read(0)), (std::vector<int>{0}));  // X known, list empty
        loseSource(*engine);
        feed(*engine, 'C', kY);
        feed(*engine, 'A', kX);
        feed(*engine, 'B', kX);
        ASSERT_EQ(engine->queuedEventCount(), 4u);
    }
    static constexpr int kX = 1;
    static constexpr int kY = 2;
    const std::shared_ptr<KeyedEngine> engine = makeKeyedEngine();
};

// Taking an event by key also removes it from the common queue. Here the loss report and A go, so
// the plain read finds C and B.
TEST_F(KeyedInstances, TakesTheOldestSampleOfTheInstanceAndDropsReportsBeforeIt) {
    const auto a = engine->readInstance(KeyedImpl(kX));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getValue(), 'A');
    EXPECT_EQ(engine->instanceCount(), 2u);  // B still waits in X's list
    EXPECT_EQ(values(engine->read(0)), (std::vector<int>{'C', 'B'}));
}

// The two kinds of instance read take A and then B from the same list. With B gone X is forgotten
// along with its history, which makes D CREATED, not UPDATED.
TEST_F(KeyedInstances, ForgetsAnInstanceWhoseListItEmpties) {
    KeyedImpl out;
    ASSERT_TRUE(engine->readInstance(KeyedImpl(kX), out));
    EXPECT_EQ(out.getValue(), 'A');
    const auto loan = engine->loanedReadInstance(KeyedImpl(kX));
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(loan->getData().getValue(), 'B');
    EXPECT_EQ(engine->instanceCount(), 1u);
    EXPECT_EQ(engine->readInstance(KeyedImpl(kX)), nullptr);

    feed(*engine, 'D', kX);  // a new instance again
    const Events events = drainEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(valueOf(*events[1]), 'D');
    EXPECT_EQ(events[1]->getInstanceEvent(), CREATED);
}

// A plain read empties the lists but keeps the instances; an instance read that leaves the list
// empty forgets its instance. That holds for a fruitless read too: Y's lone report is consumed,
// null is returned and Y is gone.
TEST_F(KeyedInstances, AnInstanceWithoutSamplesGivesNothingAndIsForgotten) {
    engine->read(0);  // X and Y stay known, with empty lists
    EXPECT_EQ(engine->readInstance(KeyedImpl(kX)), nullptr);
    EXPECT_EQ(engine->instanceCount(), 1u);
    loseSource(*engine);  // a report for Y alone
    ASSERT_EQ(engine->queuedEventCount(), 1u);
    EXPECT_EQ(engine->readInstance(KeyedImpl(kY)), nullptr);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
    EXPECT_EQ(engine->instanceCount(), 0u);
}

// The output type has to be checked before a sample is taken; otherwise A would be lost with the
// exception. The message ends differently from the one for a foreign instance.
TEST_F(KeyedInstances, AnOutputValueOfTheWrongTypeCostsNoSample) {
    ForeignImpl out;
    try {
        engine->readInstance(KeyedImpl(kX), out);
        FAIL() << "a foreign output value was accepted";
    } catch (const IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "data type for instance or value is incorrect. Not a DDS supported type");
    }
    EXPECT_EQ(engine->queuedEventCount(), 4u);
    EXPECT_EQ(engine->readInstance(KeyedImpl(kX))->getValue(), 'A');
}

// The state is looked up in the instance when asked, so the old loss report shows ALIVE. Once X is
// forgotten, an event answers from the copy made when it left the queue.
TEST_F(KeyedInstances, EventsFollowTheirInstanceUntilItIsForgotten) {
    const Events events = drainEvents(*engine, filterOf(ANY, {REMOVED}));
    ASSERT_EQ(events.size(), 1u);
    const auto report = events[0];
    EXPECT_EQ(report->getData()->getKey(), kX);  // carries the key, not a sample
    EXPECT_FALSE(report->hasValidData());
    EXPECT_EQ(report->getInstanceState(), ALIVE);  // X has come back since

    // The instance's CREATED sample, taken now: it left the queue alive.
    const Events created = drainEvents(*engine, filterOf(ANY, {CREATED}));
    ASSERT_EQ(created.size(), 2u);  // C of Y, then A of X
    const auto a = created[1];
    // X's list now holds B, which was UPDATED and so not drained, and a new loss report. The loop
    // below gets B on its first call; the next call uses up the report, finds no sample and
    // forgets X.
    loseSource(*engine);
    EXPECT_EQ(a->getInstanceState(), NOT_ALIVE);  // follows X while X is known
    // Empty X's list: X is forgotten and A falls back to its snapshot.
    while (engine->readInstance(KeyedImpl(kX))) {
    }
    EXPECT_EQ(a->getInstanceState(), ALIVE);  // the state it left the queue with
}

TEST(QueuedEngineLifecycle, CreatesNewBindingEntities) {
    const auto engine = makeEngine();
    const auto a = engine->createDataEntity();
    const auto b = engine->createDataEntity();
    EXPECT_NE(a, b);
    EXPECT_NE(dynamic_cast<KeylessImpl*>(a.get()), nullptr);
    EXPECT_EQ(a->getValue(), 0);
}

TEST(QueuedEngineLifecycle, AClosedSubscriberRefusesEveryOperationButClose) {
    queue::QueuedSubscriber<Sample, KeylessImpl> face({});
    face.newData(std::make_unique<KeylessImpl>(0, 1), seconds(nowMs()), 1);
    // A sample is already queued at this point, so read is refused although there would be
    // something to return. The second close passes silently.
    face.close();
    face.close();

    const KeylessImpl instance;
    KeylessImpl out;
    Events events;
    DataEventFilter<Sample> filter;
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"createDataEntity", [&] { face.createDataEntity(); }},
        {"read", [&] { face.read(0); }},
        {"readInstance", [&] { face.readInstance(instance); }},
        {"readInstance into", [&] { face.readInstance(instance, out); }},
        {"loanedRead", [&] { face.loanedRead(); }},
        {"loanedReadInstance", [&] { face.loanedReadInstance(instance); }},
        // Closed wins over a negative time-out.
        {"readDataEvents", [&] { face.readDataEvents(filter, events, 0, milliseconds(-1)); }},
        {"subscribe", [&] { face.subscribe(filter, [](Subscriber<Sample>&, const DataEvent<Sample>&) {}); }},
        {"poll", [&] { face.poll(0, milliseconds(-1)); }},
        {"subscribeAsync listener",
         [&] { face.subscribeAsync(filter, [](Subscriber<Sample>&, const DataEvent<Sample>&) {}); }},
        {"subscribeAsync notifier", [&] { face.subscribeAsync(filter, [](Subscriber<Sample>&) {}); }},
    };
    for (const auto& op : operations) {
        try {
            op.second();
            ADD_FAILURE() << op.first << " ran on a closed subscriber";
        } catch (const IllegalStateException& e) {
            EXPECT_STREQ(e.what(), "Subscriber already closed") << op.first;
        }
    }
}

// The callbacks fill plain vectors that are checked without waiting, so they must have run by the
// time newData returns.
TEST(QueuedEngineLifecycle, AClosedEngineStillServesItsSubscriptionsButQueuesNothing) {
    const auto engine = makeEngine();
    std::vector<int> notified;
    std::vector<int> heard;
    DataEventFilter<Sample> alive = filterOf(ALIVE);
    // A notifier is merely told and leaves the event for reading, whereas a listener takes the
    // event it hears. The filters split the traffic: the loss goes to the notifier, the null
    // sample and the values 1 and 2 to the listener.
    const auto notifier = engine->subscribeAsync(filterOf(ANY, {REMOVED}), [&](Subscriber<Sample>&) {
        notified.push_back(0);
    });
    const auto listener = engine->subscribeAsync(alive, [&](Subscriber<Sample>&, const DataEvent<Sample>& e) {
        heard.push_back(valueOf(e));
    });
    engine->newData(nullptr, 1.0, 1, nowMs());
    ASSERT_EQ(engine->queuedEventCount(), 0u);  // taken by the listener (ALIVE)
    feed(*engine, 1);
    engine->close();
    feed(*engine, 2);
    loseSource(*engine);  // the notifier keeps it, but nobody could read it
    EXPECT_EQ(heard, (std::vector<int>{-1, 1, 2}));
    EXPECT_EQ(notified.size(), 1u);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

TEST(QueuedEngineLifecycle, AClosedEngineLetsGoOfWhatItHadQueued) {
    const auto engine = makeEngine();
    feed(*engine, 1);
    feed(*engine, 2);
    engine->close();
    // close leaves the queue as it is. The next newData clears it and does not queue its own
    // sample, so the count goes from 2 to 0, not to 1.
    EXPECT_EQ(engine->queuedEventCount(), 2u);
    feed(*engine, 3);
    EXPECT_EQ(engine->queuedEventCount(), 0u);
}

}  // namespace
}  // namespace queuetest
