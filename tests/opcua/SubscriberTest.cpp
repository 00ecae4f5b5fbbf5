// The queued OPC UA subscribers of keshxolif against node-opcua-server, in
// poll and in monitor mode, fed by the binding's own publishers.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/opcua/KeshxolifOpcUaPubSub.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/OpcUaSubscriber.hpp>

#include "OpcUaTestSupport.hpp"
#include "TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using quon::tavo::IllegalStateException;
using quon::tavo::KorrFactory;
using quon::tavo::Tavo;
using quon::tavo::Uri;
using quon::tavo::ps::DataEvent;
using quon::tavo::ps::DataEventFilter;
using quon::tavo::ps::OpcUaSubscriberDelegator;
using quon::tavo::ps::Publisher;
using quon::tavo::ps::Subscriber;

// collect passes one such list to read after read, so events keep their order of arrival across
// reads.
template <class T>
using Events = std::vector<std::shared_ptr<DataEvent<T>>>;

using Cam = keshxolif::CamMeasurements;
using CamImpl = generated::opcua::keshxolif::CamMeasurements;
using Cs = keshxolif::CsMeasurements;
using CsImpl = generated::opcua::keshxolif::CsMeasurements;
using Gp = keshxolif::GpMeasurements;
using GpImpl = generated::opcua::keshxolif::GpMeasurements;

struct Mode {
    const char* name;
    Tavo::Properties properties;
};
// Entry 0 must stay the monitor mode, because MembersNeverSetArriveAsTheirDefaults takes kModes[0]
// directly instead of looping.
const Mode kModes[] = {
    {"monitor", {{"opc.ps.pollingPeriodMs", "50"}}},
    {"poll", {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "100"}}},
};

// Events until `done` says so or `timeout` passes.
template <class T, class Done>
Events<T> collect(Subscriber<T>& subscriber, std::chrono::milliseconds timeout, Done done) {
    // done is asked before the first read, so a predicate has to cope with an empty list. The
    // result does not tell whether done was met or the time ran out, so callers test the events
    // again.
    Events<T> all;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end && !done(all)) {
        // The short wait lets done be asked again soon after an event. The end is checked between
        // reads, so it can be passed by about one such wait.
        subscriber.readDataEvents(DataEventFilter<T>(), all, 0, 20ms);
    }
    return all;
}

// A source time later than any the server has stamped.
double inAMinute() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + 60; }

// Source times are seconds since the epoch in a double, which near 1.7e9 resolves steps of about
// 2.4e-7 s. A tolerance of 1e-6 s absorbs that rounding and still separates samples published a
// second apart.
template <class T>
bool hasSampleAt(const Events<T>& events, double sourceTime) {
    for (const auto& e : events) {
        if (e->hasValidData() && std::fabs(e->getSourceTimestamp() - sourceTime) < 1e-6) return true;
    }
    return false;
}

// gtest builds a new fixture object for each test, so each has its own TestServer, while factory
// is one instance shared by them all.
class OpcUaSubscriberTest : public ::testing::Test {
protected:
    opcuatest::TestServer server{0, {"--definition", KESHXOLIF_DEFINITION}};
    KorrFactory& factory = KorrFactory::getInstance();

    template <class ST>
    Uri uri() const {
        return Uri(opcuatest::entityUri<ST>(server.port()));
    }
    // Reaches the subscriber underneath the one the factory returns, for tests that ask which mode
    // it took. The cast is to a reference, so a subscriber of another kind, or a wrong pair of T
    // and ST, throws std::bad_cast instead of giving null.
    template <class T, class ST>
    static quon::tavo::ps::OpcUaSubscriber<T, ST>& behind(Subscriber<T>& subscriber) {
        return *dynamic_cast<OpcUaSubscriberDelegator<T, ST>&>(subscriber).target();
    }
};

// Every type in both modes: the published values arrive whole, with the
// source time given to the publisher.
TEST_F(OpcUaSubscriberTest, EveryTypeArrivesInBothModesWithItsSourceTime) {
    // seed is not reset between the modes. It varies the values and also moves the source time on
    // by a second per sample, so the second mode's samples are stamped later than those the first
    // mode left on the same server.
    int seed = 0;
    for (const Mode& mode : kModes) {
        opcuatest::forEachType([&](auto row) {
            using T = typename decltype(row)::T;
            using ST = typename decltype(row)::ST;
            SCOPED_TRACE(std::string(mode.name) + " " + ST::fieldLabels[0]);
            auto subscriber = factory.getSubscriber<T>(uri<ST>(), {}, mode.properties);
            auto publisher = factory.getPublisher<T>(uri<ST>());
            std::shared_ptr<T> sample = publisher->createDataEntity();
            opcuatest::fill(dynamic_cast<ST&>(*sample), ++seed);
            // Newer than what the server holds: a poller delivers only newer samples.
            const double when = std::floor(inAMinute()) + 0.25 + seed;
            // With a clock of 1000.7 s and seed 3, when is floor(1060.7) + 0.25 + 3 = 1063.25. A
            // quarter is exact in binary, so it adds no rounding of its own.
            publisher->publish(when, *sample, 5000ms);

            const Events<T> events =
                collect(*subscriber, 10s, [&](const Events<T>& got) { return hasSampleAt(got, when); });
            // The loop skips samples delivered before this one; without found it would pass even
            // if none matched.
            bool found = false;
            for (const auto& e : events) {
                if (!e->hasValidData() || std::fabs(e->getSourceTimestamp() - when) >= 1e-6) continue;
                found = true;
                EXPECT_TRUE(opcuatest::sameValues(dynamic_cast<const ST&>(*e->getData()), dynamic_cast<const ST&>(*sample)));
                EXPECT_EQ(e->getInstanceState(), quon::tavo::ps::ALIVE);
            }
            EXPECT_TRUE(found);
        });
    }
}

// A sample whose members were never set is written whole: each such node
// takes its default, and the subscriber has the sample with them (no member
// is left out, nor read as what the node held before).
TEST_F(OpcUaSubscriberTest, MembersNeverSetArriveAsTheirDefaults) {
    auto subscriber = factory.getSubscriber<Gp>(uri<GpImpl>(), {}, kModes[0].properties);
    auto publisher = factory.getPublisher<Gp>(uri<GpImpl>());
    std::shared_ptr<Gp> full = publisher->createDataEntity();
    opcuatest::fill(dynamic_cast<GpImpl&>(*full), 11);
    // Guards the last check of the test: were this member 0.0 already, reading 0.0 later could not
    // show that the node was overwritten.
    ASSERT_NE(full->getSensorArmA_Azimuth_Feedback_Pos_Target(), 0.0);
    const double first = std::floor(inAMinute()) + 0.25;
    publisher->publish(first, *full, 5000ms);
    // The full sample must have arrived before the partial one goes out, so that the nodes are
    // known to hold the non-zero values.
    ASSERT_TRUE(hasSampleAt(collect(*subscriber, 10s, [&](const Events<Gp>& got) { return hasSampleAt(got, first); }),
                            first));

    std::shared_ptr<Gp> partial = publisher->createDataEntity();
    partial->setSensorArmA_Azimuth_Feedback_Pos_Actual(2.5);
    const double second = first + 1;
    EXPECT_NO_THROW(publisher->publish(second, *partial, 5000ms));
    const Events<Gp> events =
        collect(*subscriber, 10s, [&](const Events<Gp>& got) { return hasSampleAt(got, second); });
    ASSERT_TRUE(hasSampleAt(events, second));
    for (const auto& e : events) {
        if (!e->hasValidData() || std::fabs(e->getSourceTimestamp() - second) >= 1e-6) continue;
        EXPECT_TRUE(opcuatest::sameValues(dynamic_cast<const GpImpl&>(*e->getData()),
                                          dynamic_cast<const GpImpl&>(*partial)));
        EXPECT_EQ(e->getData()->getSensorArmA_Azimuth_Feedback_Pos_Actual(), 2.5);
        EXPECT_EQ(e->getData()->getSensorArmA_Azimuth_Feedback_Pos_Target(), 0.0);
    }
}

// The mode follows the properties; a measurement of several nodes is read
// whole when one of them changes.
TEST_F(OpcUaSubscriberTest, PropertiesChooseTheMode) {
    auto cam = factory.getSubscriber<Cam>(uri<CamImpl>());
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument. Without properties both types are monitored, but Gp, with its many nodes,
    // also has a poller.
    EXPECT_TRUE((behind<Cam, CamImpl>(*cam).monitors()));
    EXPECT_FALSE((behind<Cam, CamImpl>(*cam).hasPoller()));
    auto gp = factory.getSubscriber<Gp>(uri<GpImpl>());
    EXPECT_TRUE((behind<Gp, GpImpl>(*gp).monitors()));
    EXPECT_TRUE((behind<Gp, GpImpl>(*gp).hasPoller()));
    // The value is read as a number, not compared as text: a plus sign and leading zeros still
    // give 1.
    auto polled = factory.getSubscriber<Cam>(uri<CamImpl>(), {}, {{"opc.ps.usePollSubscriber", "+0001"}});
    EXPECT_TRUE((behind<Cam, CamImpl>(*polled).polls()));

    // The refusal has to come from getSubscriber itself, not from a later read, and the message
    // quotes the value unchanged.
    for (const char* bad : {"true", "2", "-1", ""}) {
        SCOPED_TRACE(bad);
        try {
            factory.getSubscriber<Cam>(uri<CamImpl>(), {}, {{"opc.ps.usePollSubscriber", bad}});
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("invalid value for TAVO property \"opc.ps.usePollSubscriber\": ") + bad);
        }
    }
    try {
        factory.getSubscriber<Cam>(uri<CamImpl>(), {},
                                   {{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "1.5"}});
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "invalid value for TAVO property \"opc.ps.usePollSubscriber\": yes");
    }
}

// Poll mode without a positive period never reads.
TEST_F(OpcUaSubscriberTest, PollModeWithoutPeriodDeliversNothing) {
    auto subscriber = factory.getSubscriber<Cam>(uri<CamImpl>(), {},
                                                 {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "0"}});
    Events<Cam> events;
    EXPECT_EQ(subscriber->readDataEvents(DataEventFilter<Cam>(), events, 0, 600ms), 0u);
}

// 72 nodes written in one go make 72 notifications; one read answers them.
TEST_F(OpcUaSubscriberTest, BurstOfNotificationsGivesOneSample) {
    auto subscriber = factory.getSubscriber<Gp>(uri<GpImpl>());
    // The current values come first; let them settle.
    collect(*subscriber, 1500ms, [](const Events<Gp>&) { return false; });
    auto publisher = factory.getPublisher<Gp>(uri<GpImpl>());
    std::shared_ptr<Gp> sample = publisher->createDataEntity();
    opcuatest::fill(dynamic_cast<GpImpl&>(*sample), 7);
    const double when = std::floor(inAMinute()) + 0.5;
    publisher->publish(when, *sample, 5000ms);
    // The predicate never ends the collection, so a second sample caused by late notifications
    // would show up within the 2.5 s; stopping at the first sample would hide it.
    const Events<Gp> events = collect(*subscriber, 2500ms, [](const Events<Gp>&) { return false; });
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]->hasValidData());
    EXPECT_NEAR(events[0]->getSourceTimestamp(), when, 1e-6);
}

// A restarted server: the loss is reported once, and the subscriber comes
// back with the values the new server holds, although nobody wrote them.
TEST_F(OpcUaSubscriberTest, ServerRestartIsReportedOnceAndRecoveredInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto cam = factory.getSubscriber<Cam>(uri<CamImpl>(), {}, mode.properties);
        // One item and many: the client re-creates all of them at once.
        auto cs = factory.getSubscriber<Cs>(uri<CsImpl>(), {}, mode.properties);
        // Both must have delivered something before the restart. A loss is reported against a
        // known sample, and the QueuedEngineIngest tests show that a loss before the first one
        // yields no event.
        ASSERT_FALSE(collect(*cam, 10s, [](const Events<Cam>& e) { return !e.empty(); }).empty());
        ASSERT_FALSE(collect(*cs, 10s, [](const Events<Cs>& e) { return !e.empty(); }).empty());

        server.restart({"--definition", KESHXOLIF_DEFINITION});

        // Counts the loss reports and looks for a living sample after the first of them; a sample
        // queued before the loss does not count as recovery.
        auto check = [](const auto& events) {
            std::size_t lost = 0;
            bool backAfterLoss = false;
            for (const auto& e : events) {
                if (!e->hasValidData() && e->getInstanceState() != quon::tavo::ps::ALIVE) {
                    EXPECT_EQ(e->getInstanceEvent(), quon::tavo::ps::REMOVED);
                    ++lost;
                }
                if (lost > 0 && e->hasValidData() && e->getInstanceState() == quon::tavo::ps::ALIVE) {
                    backAfterLoss = true;
                }
            }
            EXPECT_EQ(lost, 1u);
            EXPECT_TRUE(backAfterLoss);
        };
        // Ends the collection at the first valid sample that follows an event without data, so the
        // 20 s below are a limit, not a fixed wait.
        auto recovered = [](const auto& events) {
            bool lost = false;
            for (const auto& e : events) {
                if (!e->hasValidData()) lost = true;
                if (lost && e->hasValidData()) return true;
            }
            return false;
        };
        check(collect(*cam, 20s, recovered));
        check(collect(*cs, 20s, recovered));
    }
}

// Carries two types in an empty value, so that the generic lambda below can deduce them from its
// argument; no T or ST object is created by it.
template <class T, class ST>
struct Shape {
    using Type = T;
    using Impl = ST;
};

// A listener that closes, or deletes, its own subscriber returns.
TEST_F(OpcUaSubscriberTest, ListenerMayCloseOrDropItsOwnSubscriber) {
    const auto check = [this](auto shape, const Mode& mode, bool drop) {
        using T = typename decltype(shape)::Type;
        using ST = typename decltype(shape)::Impl;
        std::atomic<bool> done{false};
        // The shared_ptr itself lives on the heap so that the listener can destroy it. Freeing it
        // falls to the listener when drop is set, otherwise to the end of this lambda.
        auto* slot = new std::shared_ptr<Subscriber<T>>(
            factory.template getSubscriber<T>(this->template uri<ST>(), {}, mode.properties));
        auto subscription =
            (*slot)->subscribeAsync(DataEventFilter<T>(), [&done, slot, drop](Subscriber<T>&, const DataEvent<T>&) {
                // The flag is taken before acting, so a further event does nothing. A second run
                // would delete slot again, or close a closed subscriber, which throws.
                if (done.exchange(true)) return;
                if (drop) {
                    delete slot;
                } else {
                    (*slot)->close();
                }
            });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
        EXPECT_TRUE(done.load());
        // With drop, the listener has already given up the test's hold on the subscriber, so
        // resetting the subscription has to work after that as well.
        subscription.reset();
        if (!drop) delete slot;
    };
    for (const Mode& mode : kModes) {
        for (bool drop : {false, true}) {
            SCOPED_TRACE(std::string(mode.name) + (drop ? " drop" : " close"));
            // One field (one monitored item) and many.
            check(Shape<Cam, CamImpl>{}, mode, drop);
            check(Shape<Cs, CsImpl>{}, mode, drop);
        }
    }
}

// The factory's subscriber answers a second close with an exception naming its URI, whereas
// QueuedSubscriber, tested on its own in QueuedEngineLifecycle, accepts the repetition.
TEST_F(OpcUaSubscriberTest, SecondCloseIsRefused) {
    auto subscriber = factory.getSubscriber<Cam>(uri<CamImpl>());
    subscriber->close();
    try {
        subscriber->close();
        ADD_FAILURE() << "closed twice";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri<CamImpl>().string());
    }
    Events<Cam> events;
    EXPECT_THROW(subscriber->readDataEvents(DataEventFilter<Cam>(), events, 0, 0ms), IllegalStateException);
}

// Many subscribers of one endpoint share its client, and each leaves
// nothing registered behind.
TEST_F(OpcUaSubscriberTest, ManySubscribersComeAndGo) {
    // Each subscriber is dropped at the end of its pass without a close, so its destruction has to
    // undo whatever it set up.
    for (int i = 0; i < 100; ++i) {
        auto subscriber = factory.getSubscriber<Cs>(uri<CsImpl>());
    }
    auto last = factory.getSubscriber<Cam>(uri<CamImpl>());
    // Nothing is published in this test; what arrives is a value the server already holds, which
    // shows that the endpoint still serves a newcomer after the hundred.
    EXPECT_FALSE(collect(*last, 10s, [](const Events<Cam>& e) { return !e.empty(); }).empty());
}

}  // namespace
