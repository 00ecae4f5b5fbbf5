// The DDS subscriber with a DDS publisher of the same process: reader QoS,
// the texts of its refusals, poll and its synchronous delivery, the
// subscription manager (filter uniqueness, instance events, notifiers beside
// listeners), callbacks that fail or call back into their subscriber, and
// closing while callbacks run.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>

#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace ps = quon::tavo::ps;
namespace qos = quon::tavo::ps::qos;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using kesh::testing::errorOf;
using kesh::testing::waitUntil;

using PubDelegator = ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;
using SubDelegator = ps::DdsSubscriberDelegator<keshif::GpSv, view::GpSv>;
using Filter = ps::DataEventFilter<keshif::GpSv>;
using Event = ps::DataEvent<keshif::GpSv>;
using Sub = ps::Subscriber<keshif::GpSv>;

namespace {

using kesh::testing::testDomain;

const quon::tavo::Tavo::Properties kNoWait = {{"dds.wait_for_ack.timeout_ms", "0"}};

// Counts only the time the calling thread spends on a processor. Sleeping adds nothing, which lets
// a test tell a sleeping wait from a busy one.
std::chrono::nanoseconds threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A subscriber and a publisher of GpSv on one participant, matched.
class DdsSubscriberTest : public ::testing::Test {
protected:
    Uri uri(const std::string& topic) const { return Uri("dds.ps://" + std::to_string(domain_) + "/" + topic); }

    // Returns once the reader has a matched publisher, because a volatile reader gets nothing that
    // was written before the match. Tests whose QoS cannot match must pass false, or the wait runs
    // out and fails.
    void open(const std::string& topic, const std::vector<std::shared_ptr<qos::QoS>>& qosList = {},
              bool matched = true) {
        topic_ = topic;
        subscriber.reset(SubDelegator::create(tavo, uri(topic), qosList, kNoWait));
        publisher.reset(PubDelegator::create(tavo, uri(topic), {}, kNoWait));
        if (!matched) return;
        ASSERT_TRUE(waitUntil([&] {
            fdds::SubscriptionMatchedStatus status;
            reader().get_subscription_matched_status(status);
            return status.current_count > 0;
        }));
    }

    SubDelegator& delegator() { return dynamic_cast<SubDelegator&>(*subscriber); }
    // The subscriber behind the delegator, which is also the object that callbacks receive as
    // their argument.
    ps::DdsSubscriber<keshif::GpSv, view::GpSv>& real() { return delegator().subscriber(); }
    fdds::DataReader& reader() { return *real().dataReader; }

    // A source time of 0 or less means none given: the overload without a time is called.
    void publish(const std::string& state, double sourceTime = 0) {
        auto value = publisher->createDataEntity();
        value->setState(state);
        if (sourceTime > 0) {
            publisher->publish(sourceTime, *value, milliseconds(0));
        } else {
            publisher->publish(*value, milliseconds(0));
        }
    }

    const int domain_ = testDomain(60);
    std::string topic_;
    // Declared before the subscriber and the publisher, so both are destroyed before the test lets
    // go of it.
    std::shared_ptr<quon::tavo::DdsTavo> tavo = std::make_shared<quon::tavo::DdsTavo>();
    std::unique_ptr<Sub> subscriber;
    std::unique_ptr<ps::Publisher<keshif::GpSv>> publisher;
};

// Records what an asynchronous listener saw, for checks on another thread.
struct Seen {
    // One lock covers all four vectors, so the same index describes the same event in each and
    // size() never counts an event recorded by half.
    void add(const Event& event) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(event.getData()->getState());
        events.push_back(event.getInstanceEvent());
        instanceStates.push_back(event.getInstanceState());
        times.push_back(event.getSourceTimestamp());
    }
    // Tests wait on this count and then read the vectors without the lock, which holds only when
    // no further sample is on its way.
    std::size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    }
    std::mutex mutex;
    std::vector<std::string> states;
    std::vector<ps::InstanceEvent> events;
    std::vector<ps::InstanceState> instanceStates;
    std::vector<double> times;
};

}  // namespace

TEST_F(DdsSubscriberTest, BuiltInReaderQosAndCreationRecord) {
    // Capturing starts before the subscriber is made, so that its creation record is the first
    // event.
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
    // Of the two deadlines the later one in the list counts, 1500 ms, which the reader shows below
    // as 1 s and 500000000 ns. No match is awaited, since the deadline asked for rules it out.
    open("kesh/sub/qos", {std::make_shared<qos::Latency>(milliseconds(10)), std::make_shared<qos::Deadline>(milliseconds(900)),
                          std::make_shared<qos::Deadline>(milliseconds(1500))},
         false);
    const fdds::DataReaderQos q = reader().get_qos();
    EXPECT_EQ(q.history().kind, fdds::KEEP_ALL_HISTORY_QOS);
    EXPECT_EQ(q.history().depth, 1000);
    EXPECT_EQ(q.resource_limits().max_samples, 40000);
    EXPECT_EQ(q.resource_limits().max_instances, 100);
    EXPECT_EQ(q.endpoint().history_memory_policy, eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE);
    EXPECT_EQ(q.deadline().period.seconds, 1);
    EXPECT_EQ(q.deadline().period.nanosec, 500000000u);
    EXPECT_EQ(q.reliability().kind, fdds::BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(q.durability().kind, fdds::VOLATILE_DURABILITY_QOS);
    // The publisher offers no deadline: the listener reports the mismatch.
    ASSERT_TRUE(waitUntil([&] { return log.events().size() >= 2; }));
    const auto events = log.events();
    EXPECT_EQ(events[0].first, log4cplus::TRACE_LOG_LEVEL);
    EXPECT_EQ(events[0].second, "Subscriber for " + uri("kesh/sub/qos").string() + " created");
    EXPECT_EQ(events[1].first, log4cplus::WARN_LOG_LEVEL);
    // The space at the end belongs to the text.
    EXPECT_EQ(events[1].second, "Requested incompatible QoS ");

    // Without a Deadline in the list the reader asks for none, which DDS expresses as an infinite
    // period.
    std::unique_ptr<Sub> plain(SubDelegator::create(tavo, uri("kesh/sub/qos2"), {}, kNoWait));
    EXPECT_EQ(dynamic_cast<SubDelegator&>(*plain).subscriber().dataReader->get_qos().deadline().period,
              eprosima::fastrtps::c_TimeInfinite);
}

// A sample whose members were never set is published as it is and arrives
// with them at their defaults (0, false, an empty string), those of a
// nested structure too: nothing is refused, nor kept from the sample before.
TEST_F(DdsSubscriberTest, MembersNeverSetArriveAsTheirDefaults) {
    open("kesh/sub/unset");
    // The first sample sets members to values other than their defaults, so that anything carried
    // over into the second would show.
    auto full = publisher->createDataEntity();
    full->setState("whole");
    full->setDegraded(true);
    full->getCommon()->setTimestamp(5.5);
    full->getCommon()->setDisplay_value("shown");
    publisher->publish(*full, milliseconds(0));
    EXPECT_NO_THROW(publish("partial"));
    std::vector<std::shared_ptr<Event>> events;
    ASSERT_TRUE(waitUntil([&] {
        subscriber->readDataEvents(Filter(), events, 0, milliseconds(50));
        return events.size() >= 2;
    }));
    // The wait ends at two or more; this rules out a sample too many.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->getData()->getCommon()->getDisplay_value(), "shown");
    const auto partial = events[1]->getData();
    EXPECT_EQ(partial->getState(), "partial");
    EXPECT_FALSE(partial->getDegraded());
    EXPECT_EQ(partial->getCommon()->getTimestamp(), 0.0);
    EXPECT_FALSE(partial->getCommon()->getQuality());
    EXPECT_EQ(partial->getCommon()->getDisplay_value(), "");
}

TEST_F(DdsSubscriberTest, ClosedSubscriberRefusesEverythingButClose) {
    open("kesh/sub/closed");
    subscriber->close();
    // Closing again is allowed and does nothing visible.
    subscriber->close();
    // Capturing starts after both closes, so the log holds just the refusals, one for each call.
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string closed = "Entity closed Uri: " + uri("kesh/sub/closed").string();
    // The poll here has a negative time-out on purpose: the closed state is checked before the
    // arguments, so it too reports the closed entity and not the time-out.
    std::vector<std::function<void()>> calls = {
        [&] { subscriber->createDataEntity(); },
        [&] { subscriber->read(0); },
        [&] { subscriber->poll(0, milliseconds(-1)); },
        [&] { subscriber->subscribe(Filter(), [](Sub&, const Event&) {}); },
        [&] { subscriber->subscribeAsync(Filter(), [](Sub&) {}); },
        [&] {
            std::vector<std::shared_ptr<Event>> events;
            subscriber->readDataEvents(Filter(), events, 0, milliseconds(0));
        },
    };
    for (const auto& call : calls) {
        EXPECT_EQ(kesh::testing::whatThrown<quon::tavo::IllegalStateException>(call), closed);
    }
    EXPECT_EQ(log.messages(), std::vector<std::string>(calls.size(), closed));
}

TEST_F(DdsSubscriberTest, FiltersThatIntersectCannotBeRegisteredTogether) {
    open("kesh/sub/filters");
    // An empty set of events stands for all of them, which is why the row pairing {} with
    // {REMOVED} is refused.
    auto any = [](ps::InstanceState state, std::set<ps::InstanceEvent> events) {
        Filter f;
        f.setInstanceState(state).setInstanceEvents(events);
        return f;
    };
    // The two instances are separate entities of the same content. Filters naming them do not
    // intersect, while a filter without an instance intersects with either.
    Filter withInstance = any(ps::ANY, {});
    withInstance.setInstance(subscriber->createDataEntity());
    Filter otherInstance = any(ps::ANY, {});
    otherInstance.setInstance(subscriber->createDataEntity());
    struct Row {
        Filter first;
        Filter second;
        bool accepted;
    };
    // Filters intersect when state, events and instance all overlap; one of the three kept apart
    // is enough for acceptance. {CREATED, UPDATED} and {UPDATED, REMOVED} share UPDATED and are
    // refused, ALIVE and NOT_ALIVE share nothing and are accepted.
    const std::vector<Row> rows = {
        {any(ps::ANY, {}), any(ps::ANY, {}), false},
        {any(ps::ALIVE, {}), any(ps::NOT_ALIVE, {}), true},
        {any(ps::ALIVE, {}), any(ps::ANY, {}), false},
        {any(ps::ANY, {ps::CREATED}), any(ps::ANY, {ps::UPDATED}), true},
        {any(ps::ANY, {ps::CREATED, ps::UPDATED}), any(ps::ANY, {ps::UPDATED, ps::REMOVED}), false},
        {any(ps::ANY, {}), any(ps::ANY, {ps::REMOVED}), false},
        {any(ps::ANY, {}), withInstance, false},
        {withInstance, otherInstance, true},
    };
    const std::string text = "Filter intersects with an already registered subscription";
    int row = 0;
    for (const Row& r : rows) {
        // Every pair of kinds: synchronous, asynchronous, notifier.
        for (int kinds = 0; kinds < 9; ++kinds) {
            // The kind of the first filter is kinds / 3, that of the second kinds % 3. With kinds
            // at 5 an asynchronous listener (1) comes first and a notifier (2) second, so the rule
            // is shown to hold across kinds too.
            auto reg = [&](int kind, const Filter& f) -> std::unique_ptr<ps::Subscription> {
                if (kind == 0) return subscriber->subscribe(f, [](Sub&, const Event&) {});
                if (kind == 1) return subscriber->subscribeAsync(f, [](Sub&, const Event&) {});
                return subscriber->subscribeAsync(f, [](Sub&) {});
            };
            auto first = reg(kinds / 3, r.first);
            // Starts after the first registration, so that it records the second one alone.
            kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
            std::unique_ptr<ps::Subscription> second;
            const std::string error = errorOf([&] { second = reg(kinds % 3, r.second); });
            EXPECT_EQ(error, r.accepted ? "" : text) << "row " << row << " kinds " << kinds;
            EXPECT_EQ(log.messages(), r.accepted ? std::vector<std::string>{} : std::vector<std::string>{text});
            // Released before the first filter is registered again, since an accepted second
            // subscription must not affect that check. The handle of the last registration is a
            // temporary and goes at the end of its statement, which leaves the subscriber free for
            // the next pair.
            second.reset();
            first->close();
            first->close();
            // Closed: the same filter is accepted again.
            EXPECT_NO_THROW(reg(kinds % 3, r.first));
        }
        ++row;
    }
}

TEST_F(DdsSubscriberTest, EmptyCallbacksAreRefused) {
    open("kesh/sub/empty");
    // The typed empty callbacks pick the overload, as Listener and Notifier are both accepted by
    // subscribeAsync. The refusal comes at registration and not with the first sample.
    EXPECT_EQ(errorOf([&] { subscriber->subscribe(Filter(), Sub::Listener()); }), "empty listener given to subscribe");
    EXPECT_EQ(errorOf([&] { subscriber->subscribeAsync(Filter(), Sub::Listener()); }),
              "empty listener given to subscribeAsync");
    EXPECT_EQ(errorOf([&] { subscriber->subscribeAsync(Filter(), Sub::Notifier()); }),
              "empty notifier given to subscribeAsync");
}

TEST_F(DdsSubscriberTest, PollDeliversBatchesByIdAndInstanceEventWithoutSpinning) {
    open("kesh/sub/poll");
    EXPECT_EQ(errorOf([&] { subscriber->poll(1, milliseconds(-1)); }),
              "Negative timeout given to poll. Uri:" + uri("kesh/sub/poll").string());
    // A time-out of 0 is valid and means a single look: nothing is there, so the count is 0.
    EXPECT_EQ(subscriber->poll(0, milliseconds(0)), 0u);

    // No sample: poll returns at its time-out, not earlier, and sleeps.
    const auto cpuBefore = threadCpu();
    const auto waited = kesh::testing::timed([&] { EXPECT_EQ(subscriber->poll(0, milliseconds(300)), 0u); });
    EXPECT_GE(waited, milliseconds(300));
    // A loop that kept asking would use most of the 300 ms on the processor; under 100 ms shows
    // that the thread slept.
    EXPECT_LT(threadCpu() - cpuBefore, milliseconds(100));

    // Without a synchronous subscription the samples are taken all the same.
    for (int i = 0; i < 4; ++i) publish("gone" + std::to_string(i));
    // Four samples come back although the first argument is 3, so that argument is no upper limit.
    // Taking them also makes the instance known to the reader, on which the checks below depend.
    EXPECT_EQ(subscriber->poll(3, milliseconds(200)), 4u);

    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::vector<ps::InstanceState> states;
    std::vector<std::shared_ptr<keshif::GpSv>> kept;
    // CREATED here and UPDATED below do not overlap, so both subscriptions can stand side by side.
    auto a = subscriber->subscribe(Filter().setInstanceEvents({ps::CREATED}), [&](Sub& s, const Event& e) {
        // The callback gets the subscriber itself, not the delegator that the test registered
        // through.
        EXPECT_EQ(&s, static_cast<Sub*>(&real()));
        created.push_back(e.getData()->getState());
    });
    auto b = subscriber->subscribe(Filter().setInstanceEvents({ps::UPDATED}), [&](Sub&, const Event& e) {
        updated.push_back(e.getData()->getState());
        states.push_back(e.getInstanceState());
        EXPECT_EQ(e.getInstanceEvent(), ps::UPDATED);
        // A copy of its own, because it is read after poll has returned and the event is gone.
        kept.push_back(e.getData()->clone());
    });
    for (int i = 0; i < 10; ++i) publish("s" + std::to_string(i), 1700000000.25 + i);
    // Synchronous callbacks run inside poll on this thread, so the vectors they fill need no lock.
    EXPECT_EQ(subscriber->poll(3, milliseconds(400)), 10u);
    // The instance is no longer new to this reader: every sample is an update.
    EXPECT_TRUE(created.empty());
    ASSERT_EQ(updated.size(), 10u);
    EXPECT_EQ(updated.front(), "s0");
    EXPECT_EQ(updated.back(), "s9");
    // The filter names no state, and the events say ANY; under an ALIVE filter, as in the next
    // test, they say ALIVE.
    EXPECT_EQ(states, std::vector<ps::InstanceState>(10, ps::ANY));
    EXPECT_EQ(kept[4]->getState(), "s4");
}

TEST_F(DdsSubscriberTest, FirstSampleOfANewInstanceIsCreatedAndNamedInstancesGetNothing) {
    open("kesh/sub/created");
    Seen seen;
    Filter alive;
    alive.setInstanceState(ps::ALIVE);
    // Registered before anything is published, so that the instance is still new when the first
    // sample arrives.
    auto a = subscriber->subscribeAsync(alive, [&](Sub&, const Event& e) { seen.add(e); });
    std::atomic<int> named{0};
    Filter instance;
    // NOT_ALIVE keeps this filter apart from the ALIVE one above, and CREATED keeps it apart from
    // the REMOVED one below; otherwise registering would be refused.
    instance.setInstance(subscriber->createDataEntity()).setInstanceState(ps::NOT_ALIVE).setInstanceEvents({ps::CREATED});
    auto b = subscriber->subscribeAsync(instance, [&](Sub&, const Event&) { ++named; });
    std::atomic<int> removed{0};
    auto c = subscriber->subscribe(Filter().setInstanceState(ps::NOT_ALIVE).setInstanceEvents({ps::REMOVED}),
                                   [&](Sub&, const Event&) { ++removed; });
    publish("first", 1700000000.25);
    publish("second");
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen.states, (std::vector<std::string>{"first", "second"}));
    // Both samples belong to one instance: the first creates it, the second updates it.
    EXPECT_EQ(seen.events, (std::vector<ps::InstanceEvent>{ps::CREATED, ps::UPDATED}));
    EXPECT_EQ(seen.instanceStates, (std::vector<ps::InstanceState>{ps::ALIVE, ps::ALIVE}));
    EXPECT_DOUBLE_EQ(seen.times[0], 1700000000.25);
    EXPECT_EQ(named.load(), 0);
    EXPECT_EQ(removed.load(), 0);
}

TEST_F(DdsSubscriberTest, NotifiersAndListenersBothGetNewSamplesAndNotifiedSamplesStayForReads) {
    open("kesh/sub/notifier");
    // The notifier reads the new instance first; the listener still takes
    // every sample, read or not.
    std::atomic<int> created{0};
    Seen seen;
    auto n = subscriber->subscribeAsync(Filter().setInstanceState(ps::ALIVE).setInstanceEvents({ps::CREATED}),
                                        [&](Sub& s) {
                                            EXPECT_EQ(&s, static_cast<Sub*>(&real()));
                                            ++created;
                                        });
    auto m = subscriber->subscribeAsync(Filter().setInstanceEvents({ps::UPDATED}),
                                        [&](Sub&, const Event& e) { seen.add(e); });
    for (int i = 0; i < 5; ++i) publish("n" + std::to_string(i));
    // The listener is registered for UPDATED only and still gets all five, the first included,
    // which the notifier's read has already made known.
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 5; }));
    EXPECT_EQ(seen.states.back(), "n4");
    // Five samples of one instance create it once, so the notifier runs a single time.
    EXPECT_EQ(created.load(), 1);
    // Both must go before the next registration: ALIVE with every event intersects with each of
    // their filters.
    m.reset();
    n.reset();

    // A notifier alone leaves the samples to the reads.
    std::atomic<int> alive{0};
    auto k = subscriber->subscribeAsync(Filter().setInstanceState(ps::ALIVE), [&](Sub&) { ++alive; });
    publish("kept");
    ASSERT_TRUE(waitUntil([&] { return alive.load() >= 1; }));
    // Just one sample is left to read, as the listener took the five before it.
    const auto samples = subscriber->read(0);
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0]->getState(), "kept");
}

TEST_F(DdsSubscriberTest, FailingCallbacksAreLoggedAndTheBatchGoesOn) {
    open("kesh/sub/throw");
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
    std::vector<std::string> got;
    auto s = subscriber->subscribe(Filter(), [&](Sub&, const Event& e) {
        got.push_back(e.getData()->getState());
        // Thrown after the state is recorded, so t1 is in the list although its callback failed.
        if (got.size() == 2) throw std::runtime_error("sync boom");
    });
    for (int i = 0; i < 3; ++i) publish("t" + std::to_string(i));
    // The count is of samples taken, including the one whose callback threw.
    EXPECT_EQ(subscriber->poll(0, milliseconds(300)), 3u);
    EXPECT_EQ(got, (std::vector<std::string>{"t0", "t1", "t2"}));
    // Makes room for the next subscription, whose filter is the same and would be refused beside
    // this one.
    s.reset();

    std::atomic<int> calls{0};
    auto a = subscriber->subscribeAsync(Filter(), [&](Sub&, const Event&) {
        // An int is no std::exception and has no text, so the log says "unknown exception".
        if (++calls == 1) throw 7;
    });
    publish("u0");
    publish("u1");
    // The second call shows that a callback that threw stays registered.
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
    EXPECT_TRUE(log.contains("Exception occurred in listener: sync boom"));
    EXPECT_TRUE(log.contains("Exception occurred in listener: unknown exception"));
}

TEST_F(DdsSubscriberTest, CallbacksThatCallBackIntoTheirSubscriber) {
    open("kesh/sub/reenter");
    // A synchronous callback: poll and subscribe would wait for themselves.
    std::vector<std::string> refusals;
    // Declared on its own so that the callback can reach its handle. The handle is set before the
    // callback can run, since that happens only inside poll.
    std::unique_ptr<ps::Subscription> own;
    own = subscriber->subscribe(Filter().setInstanceState(ps::ALIVE), [&](Sub& s, const Event&) {
        refusals.push_back(errorOf([&] { s.poll(0, milliseconds(0)); }));
        // NOT_ALIVE does not overlap with ALIVE, so the refusal can only come from the call being
        // made inside a callback.
        refusals.push_back(errorOf([&] { s.subscribe(Filter().setInstanceState(ps::NOT_ALIVE), [](Sub&, const Event&) {}); }));
        own->close();  // its own handle: erased after the batch
    });
    publish("a");
    publish("b");
    // Poll takes both samples, but the callback closed itself on "a": the two refusals come from
    // that one call, and "b" reaches nobody.
    EXPECT_EQ(subscriber->poll(0, milliseconds(300)), 2u);
    const std::string reentrant =
        "Subscriber operation called from a callback of the same subscriber while it holds its subscriptions";
    EXPECT_EQ(refusals, (std::vector<std::string>{reentrant, reentrant}));
    own.reset();

    // An asynchronous callback: registering is refused, closing its own
    // handle works, and publishing on its own topic does not deadlock.
    std::mutex mutex;
    std::vector<std::string> asyncRefusals;
    std::atomic<int> calls{0};
    std::unique_ptr<ps::Subscription> async;
    // The first sample is published only after the handle is assigned, so the callback that
    // handles "echo" finds it set.
    async = subscriber->subscribeAsync(Filter(), [&](Sub& s, const Event& e) {
        ++calls;
        if (e.getData()->getState() == "go") {
            std::lock_guard<std::mutex> lock(mutex);
            asyncRefusals.push_back(
                errorOf([&] { s.subscribeAsync(Filter().setInstanceState(ps::NOT_ALIVE), [](Sub&) {}); }));
            // Published while the callback holds the mutex. The branch that receives "echo" takes
            // no lock, so it cannot wait for this one.
            publish("echo");
        } else {
            async->close();
        }
    });
    publish("go");
    // Two calls are "go" and the "echo" it published; the second closes the subscription.
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
    publish("after close");
    // A sample that must not arrive cannot be waited for, so the test allows it some time and then
    // checks that the count is still 2.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(calls.load(), 2);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(asyncRefusals, std::vector<std::string>{reentrant});
}

TEST_F(DdsSubscriberTest, CloseFromAnotherThreadWaitsForTheRunningCallback) {
    open("kesh/sub/close");
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false;
    std::atomic<bool> running{false};
    std::atomic<bool> overlapped{false};
    // The callback raises running, reports that it is inside and stays there for 200 ms, far
    // longer than the other thread needs to start its close.
    auto a = subscriber->subscribeAsync(Filter(), [&](Sub&, const Event&) {
        running = true;
        {
            // The flag is set under the lock the waiting thread checks it with, so the wake-up
            // cannot be missed.
            std::lock_guard<std::mutex> lock(mutex);
            inside = true;
        }
        cv.notify_all();
        std::this_thread::sleep_for(milliseconds(200));
        running = false;
    });
    // Published from a thread of its own, since delivery may run inside the write and would then
    // keep this thread from starting the close.
    std::thread publishing([&] { publish("slow"); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return inside; }));
    }
    std::thread closing([&] {
        subscriber->close();
        // Read right after close returns: true would mean that close came back while the callback
        // was still in its sleep.
        overlapped = running.load();
    });
    closing.join();
    publishing.join();
    EXPECT_FALSE(overlapped.load());
    // Closing a handle whose subscriber is already closed is allowed.
    a->close();
}

TEST_F(DdsSubscriberTest, PollAndEventReadWaitingTogetherAreEndedByClose) {
    open("kesh/sub/pollclose");
    std::thread reading([&] {
        std::vector<std::shared_ptr<Event>> events;
        EXPECT_EQ(subscriber->readDataEvents(Filter(), events, 3, milliseconds(0)), 0u);
    });
    std::thread closing([&] {
        // Gives both calls time to be waiting before close arrives.
        std::this_thread::sleep_for(milliseconds(100));
        subscriber->close();
    });
    // Without close this poll would last 20 s. Ending within 5 s with a count of 0 shows that
    // close woke it, and that being closed while waiting is no error.
    const auto waited = kesh::testing::timed([&] { EXPECT_EQ(subscriber->poll(0, milliseconds(20000)), 0u); });
    closing.join();
    reading.join();
    EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(DdsSubscriberTest, LastHandleReleasedInsideItsCallback) {
    open("kesh/sub/last");
    // A weak pointer watches the subscriber without being one of its owners.
    std::weak_ptr<ps::DdsSubscriber<keshif::GpSv, view::GpSv>> watched = real().weak_from_this();
    std::mutex mutex;
    std::unique_ptr<ps::Subscription> handle;
    std::atomic<int> calls{0};
    {
        // Held while the handle is assigned; the callback takes the same lock before it resets it.
        std::lock_guard<std::mutex> lock(mutex);
        handle = subscriber->subscribeAsync(Filter(), [&](Sub&, const Event& e) {
            ++calls;
            EXPECT_EQ(e.getData()->getState(), "bye");
            std::lock_guard<std::mutex> inner(mutex);
            // The event is checked before this line, as the subscriber may go with its last
            // handle.
            handle.reset();  // the last owner of the subscriber
        });
    }
    subscriber.reset();  // the delegator: the handle alone keeps the subscriber
    EXPECT_FALSE(watched.expired());
    publish("bye");
    ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
    // The count rises before the handle is released, so the end of the subscriber has to be waited
    // for.
    EXPECT_TRUE(kesh::testing::expiresWithin(watched));
}

TEST_F(DdsSubscriberTest, CallbackClosesItsOwnSubscriber) {
    open("kesh/sub/selfclose");
    std::atomic<int> calls{0};
    auto handle = subscriber->subscribeAsync(Filter(), [&](Sub& s, const Event&) {
        ++calls;
        s.close();
    });
    publish("one");
    // Written whether or not the first callback has run; close inside that callback must keep this
    // sample from a second call.
    publish("two");
    ASSERT_TRUE(waitUntil([&] { return calls.load() >= 1; }));
    // Time for a second call to show itself, should there be one.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(calls.load(), 1);
    // The close made inside the callback counts for the delegator too, whose calls are now
    // refused.
    EXPECT_EQ(errorOf([&] { subscriber->read(0); }), "Entity closed Uri: " + uri("kesh/sub/selfclose").string());
    // The handle and then the delegator are released after the close, which must end without
    // waiting or failing.
    handle.reset();
    subscriber.reset();
}

TEST_F(DdsSubscriberTest, SubscriptionHandleOutlivesTheDelegatorAndTheSubscriber) {
    open("kesh/sub/outlive");
    Seen seen;
    auto handle = subscriber->subscribeAsync(Filter(), [&](Sub&, const Event& e) { seen.add(e); });
    // Only the handle owns the subscriber from here on, and samples still have to reach the
    // listener.
    subscriber.reset();
    publish("still");
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 1; }));
    // A second subscriber of the same topic is made and closed while the first lives on through
    // its handle.
    std::unique_ptr<Sub> other(SubDelegator::create(tavo, uri(topic_), {}, kNoWait));
    other->close();
    // Closing works without the delegator, and again when already closed; the reset then lets go
    // of the subscriber.
    handle->close();
    handle->close();
    handle.reset();
}
