// The most-recent-value OPC UA subscribers of keshxolif against
// node-opcua-server, in poll and in monitor mode, fed by the binding's own
// publishers and by another OPC UA client; and what both kinds of subscriber
// leave on the server.
#include <chrono>
#include <cmath>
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
#include <tavo/ps/OpcUaMrvSubscriber.hpp>

#include "OpcUaTestSupport.hpp"
#include "TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using quon::tavo::IllegalStateException;
using quon::tavo::KorrFactory;
using quon::tavo::Tavo;
using quon::tavo::TavoException;
using quon::tavo::Uri;
using quon::tavo::ps::DataEvent;
using quon::tavo::ps::DataEventFilter;
using quon::tavo::ps::MrvSubscriber;
using quon::tavo::ps::OpcUaMrvSubscriberDelegator;
using quon::tavo::ps::Subscriber;

template <class T>
using Events = std::vector<std::shared_ptr<DataEvent<T>>>;

using Cam = keshxolif::CamMeasurements;
using CamImpl = generated::opcua::keshxolif::CamMeasurements;
using Cplc = keshxolif::CplcMeasurements;
using CplcImpl = generated::opcua::keshxolif::CplcMeasurements;
using Cs = keshxolif::CsMeasurements;
using CsImpl = generated::opcua::keshxolif::CsMeasurements;
using Gp = keshxolif::GpMeasurements;
using GpImpl = generated::opcua::keshxolif::GpMeasurements;

struct Mode {
    const char* name;
    Tavo::Properties properties;
};
const Mode kModes[] = {
    {"monitor", {{"opc.ps.pollingPeriodMs", "50"}}},
    {"poll", {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "100"}}},
};

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// The stored value once it holds the values of `expected`, else empty.
template <class T, class ST>
std::shared_ptr<T> awaitValue(MrvSubscriber<T>& subscriber, const ST& expected, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        for (const auto& value : subscriber.readMostRecent(20ms)) {
            if (opcuatest::sameValues(dynamic_cast<const ST&>(*value), expected)) return value;
        }
    }
    return nullptr;
}

// Events until one holds the values of `expected` with a source time from
// `from` on, or `timeout` passes.
template <class T, class ST>
std::shared_ptr<DataEvent<T>> awaitEvent(Subscriber<T>& subscriber, const ST& expected, double from,
                                         std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        Events<T> events;
        subscriber.readDataEvents(DataEventFilter<T>(), events, 0, 20ms);
        for (const auto& e : events) {
            if (e->hasValidData() && e->getSourceTimestamp() >= from &&
                opcuatest::sameValues(dynamic_cast<const ST&>(*e->getData()), expected)) {
                return e;
            }
        }
    }
    return nullptr;
}

class OpcUaMrvSubscriberTest : public ::testing::Test {
protected:
    opcuatest::TestServer server{0, {"--definition", KESHXOLIF_DEFINITION}};
    KorrFactory& factory = KorrFactory::getInstance();

    template <class ST>
    Uri uri() const {
        return Uri(opcuatest::entityUri<ST>(server.port()));
    }
    template <class T, class ST>
    static quon::tavo::ps::OpcUaMrvSubscriber<T, ST>& behind(MrvSubscriber<T>& subscriber) {
        return *dynamic_cast<OpcUaMrvSubscriberDelegator<T, ST>&>(subscriber).target();
    }
};

// Every type in both modes: what our publisher writes becomes the stored
// value, whole.
TEST_F(OpcUaMrvSubscriberTest, EveryTypeArrivesInBothModes) {
    int seed = 0;
    for (const Mode& mode : kModes) {
        opcuatest::forEachType([&](auto row) {
            using T = typename decltype(row)::T;
            using ST = typename decltype(row)::ST;
            SCOPED_TRACE(std::string(mode.name) + " " + ST::fieldLabels[0]);
            auto subscriber = factory.getMrvSubscriber<T>(uri<ST>(), {}, mode.properties);
            auto publisher = factory.getPublisher<T>(uri<ST>());
            std::shared_ptr<T> sample = publisher->createDataEntity();
            opcuatest::fill(dynamic_cast<ST&>(*sample), ++seed);
            publisher->publish(std::floor(now()) + 60 + seed, *sample, 5000ms);
            EXPECT_TRUE(awaitValue(*subscriber, dynamic_cast<const ST&>(*sample), 10s));
        });
    }
}

template <class T, class ST>
struct Shape {
    using Type = T;
    using Impl = ST;
};

// Values that another client writes (stamped by the server) reach both kinds
// of subscriber in both modes; the queued one dates them with the server's
// stamp.
TEST_F(OpcUaMrvSubscriberTest, ValuesOfAnotherClientReachBothKindsInBothModes) {
    int seed = 100;
    const auto check = [&](auto shape, const Mode& mode) {
        using T = typename decltype(shape)::Type;
        using ST = typename decltype(shape)::Impl;
        SCOPED_TRACE(std::string(mode.name) + " " + ST::fieldLabels[0]);
        auto queued = factory.getSubscriber<T>(uri<ST>(), {}, mode.properties);
        auto latest = factory.getMrvSubscriber<T>(uri<ST>(), {}, mode.properties);
        ST sample;
        opcuatest::fill(sample, ++seed);
        const double before = now();
        opcuatest::writeWithOtherClient(opcuatest::entityUri<ST>(server.port()), sample);
        const double after = now();
        // Both clocks are this machine's.
        const auto event = awaitEvent(*queued, sample, before - 1, 10s);
        ASSERT_TRUE(event);
        EXPECT_LE(event->getSourceTimestamp(), after + 1);
        EXPECT_TRUE(awaitValue(*latest, sample, 10s));
    };
    for (const Mode& mode : kModes) {
        check(Shape<Cam, CamImpl>{}, mode);
        check(Shape<Cplc, CplcImpl>{}, mode);
        check(Shape<Cs, CsImpl>{}, mode);
        check(Shape<Gp, GpImpl>{}, mode);
    }
}

// A Boolean node turned on and off again faster than the client's publish
// cycle (100 ms): every change reaches a monitoring subscriber, none merged
// into the next.
TEST_F(OpcUaMrvSubscriberTest, EveryBooleanChangeArrives) {
    // Sampling interval 0: the server reports each change as it happens.
    auto queued = factory.getSubscriber<Cplc>(uri<CplcImpl>(), {}, {{"opc.ps.pollingPeriodMs", "0"}});
    auto publisher = factory.getPublisher<Cplc>(uri<CplcImpl>());
    Events<Cplc> events;
    queued->readDataEvents(DataEventFilter<Cplc>(), events, 0, 1000ms);  // the current value
    events.clear();
    std::shared_ptr<Cplc> sample = publisher->createDataEntity();
    std::vector<bool> written;
    for (int k = 0; k < 10; ++k) {
        written.push_back(k % 2 == 0);
        sample->setCameraPlc_0_0_Feedback_Running(written.back());
        publisher->publish(*sample, 5000ms);
        std::this_thread::sleep_for(20ms);
    }
    queued->readDataEvents(DataEventFilter<Cplc>(), events, written.size(), 5000ms);
    std::vector<bool> seen;
    for (const auto& e : events) {
        if (e->hasValidData()) seen.push_back(e->getData()->getCameraPlc_0_0_Feedback_Running());
    }
    EXPECT_EQ(seen, written);
}

// The mode follows the properties; the period is read first.
TEST_F(OpcUaMrvSubscriberTest, PropertiesChooseTheMode) {
    auto cam = factory.getMrvSubscriber<Cam>(uri<CamImpl>());
    EXPECT_TRUE((behind<Cam, CamImpl>(*cam).monitors()));
    EXPECT_FALSE((behind<Cam, CamImpl>(*cam).hasPoller()));
    auto gp = factory.getMrvSubscriber<Gp>(uri<GpImpl>());
    EXPECT_TRUE((behind<Gp, GpImpl>(*gp).monitors()));
    EXPECT_TRUE((behind<Gp, GpImpl>(*gp).hasPoller()));
    auto polled = factory.getMrvSubscriber<Gp>(uri<GpImpl>(), {}, {{"opc.ps.usePollSubscriber", "1"}});
    EXPECT_TRUE((behind<Gp, GpImpl>(*polled).polls()));

    const struct {
        Tavo::Properties properties;
        const char* error;
    } refused[] = {
        {{{"opc.ps.usePollSubscriber", "true"}}, "invalid value for TAVO property \"opc.ps.usePollSubscriber\": true"},
        {{{"opc.ps.pollingPeriodMs", " 100"}}, "invalid value for TAVO property \"opc.ps.pollingPeriodMs\":  100"},
        {{{"opc.ps.usePollSubscriber", "yes"}, {"opc.ps.pollingPeriodMs", "1.5"}},
         "invalid value for TAVO property \"opc.ps.pollingPeriodMs\": 1.5"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.error);
        try {
            factory.getMrvSubscriber<Cam>(uri<CamImpl>(), {}, row.properties);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
    EXPECT_THROW(factory.getMrvSubscriber<Cs>(uri<CamImpl>()), std::invalid_argument);
    // Nothing of the refused ones stays registered: only cam's and gp's items.
    EXPECT_EQ(opcuatest::awaitMonitoredItemCount(server.port(), 1 + 72, 10s), 1 + 72);
}

// Poll mode without a positive period never reads.
TEST_F(OpcUaMrvSubscriberTest, PollModeWithoutPeriodHoldsNothing) {
    for (const char* period : {"0", "-5"}) {
        auto subscriber = factory.getMrvSubscriber<Cam>(
            uri<CamImpl>(), {}, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", period}});
        EXPECT_TRUE(subscriber->readMostRecent(500ms).empty()) << period;
    }
}

// readMostRecent keeps its value for later calls, refuses a negative
// time-out, and is refused after close; a second close is refused too.
TEST_F(OpcUaMrvSubscriberTest, ReadMostRecentAndCloseTexts) {
    auto subscriber = factory.getMrvSubscriber<Cam>(uri<CamImpl>());
    CamImpl initial;  // the server starts every node at zero
    ASSERT_TRUE(awaitValue(*subscriber, initial, 10s));
    EXPECT_EQ(subscriber->readMostRecent(0ms).size(), 1u);
    try {
        subscriber->readMostRecent(-1ms);
        ADD_FAILURE() << "negative time-out accepted";
    } catch (const TavoException& e) {
        EXPECT_EQ(std::string(e.what()), "negative timeout given to Mrv subscriber readMostRecent");
    }
    subscriber->close();
    try {
        subscriber->readMostRecent(0ms);
        ADD_FAILURE() << "read after close";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "VynMrvSubscriber already closed");
    }
    try {
        subscriber->close();
        ADD_FAILURE() << "closed twice";
    } catch (const IllegalStateException& e) {
        EXPECT_EQ(std::string(e.what()), "Entity closed. Uri:" + uri<CamImpl>().string());
    }
    // Closing released the monitored item.
    EXPECT_EQ(opcuatest::awaitMonitoredItemCount(server.port(), 0, 10s), 0);
}

// A restarted server comes back with values stamped older than those of
// before (written an hour ahead): the store takes them all the same, in both
// modes, although nobody writes after the restart.
TEST_F(OpcUaMrvSubscriberTest, RestartedServerValuesAreTakenInBothModes) {
    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        auto cam = factory.getMrvSubscriber<Cam>(uri<CamImpl>(), {}, mode.properties);
        auto cs = factory.getMrvSubscriber<Cs>(uri<CsImpl>(), {}, mode.properties);
        auto camPublisher = factory.getPublisher<Cam>(uri<CamImpl>());
        auto csPublisher = factory.getPublisher<Cs>(uri<CsImpl>());
        CamImpl camSample;
        CsImpl csSample;
        opcuatest::fill(camSample, 3);
        opcuatest::fill(csSample, 4);
        camPublisher->publish(now() + 3600, camSample, 5000ms);
        csPublisher->publish(now() + 3600, csSample, 5000ms);
        ASSERT_TRUE(awaitValue(*cam, camSample, 10s));
        ASSERT_TRUE(awaitValue(*cs, csSample, 10s));

        server.restart({"--definition", KESHXOLIF_DEFINITION});

        EXPECT_TRUE(awaitValue(*cam, CamImpl(), 20s));
        EXPECT_TRUE(awaitValue(*cs, CsImpl(), 20s));
    }
}

// Subscribers of both kinds, made and dropped in numbers, leave no
// monitored item on the server.
TEST_F(OpcUaMrvSubscriberTest, ManySubscribersLeaveNoMonitoredItems) {
    for (int i = 0; i < 100; ++i) {
        auto latest = factory.getMrvSubscriber<Cs>(uri<CsImpl>());
        auto queued = factory.getSubscriber<Cam>(uri<CamImpl>());
    }
    EXPECT_EQ(opcuatest::awaitMonitoredItemCount(server.port(), 0, 20s), 0);
    auto last = factory.getMrvSubscriber<Cs>(uri<CsImpl>());
    EXPECT_TRUE(awaitValue(*last, CsImpl(), 10s));
    EXPECT_EQ(opcuatest::awaitMonitoredItemCount(server.port(), 13, 10s), 13);
}

}  // namespace
