// Every keshif type, published by our DDS publishers in another process,
// reaches an asynchronous listener, a notifier and poll of subscribers made
// through the factory, whole and with its source time.
#include "KeshifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace view = generated::ddsimpl::keshif;
namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using std::chrono::milliseconds;

#ifndef KESH_PUBLISHER_PEER
#error "KESH_PUBLISHER_PEER must name the peer executable"
#endif

namespace {

using kesh::testing::testDomain;

// The three ways of one type, checked once the peer publishes.
struct Ways {
    // True once each of the three ways has had a sample, whether or not the sample was right.
    std::function<bool()> done;
    // Drives the synchronous subscriber, whose callback runs inside poll; the other two ways need
    // no driving.
    std::function<void()> poll;
    // An empty string means that all three ways delivered and every check passed.
    std::function<std::string()> failures;
    // Keeps subscribers and handles of any T alive in one list: a shared_ptr<void> still destroys
    // its object as the type it was made with.
    std::vector<std::shared_ptr<void>> held;
};

// T is the interface type that subscribers deliver, ST the view class behind it, which gives
// access to the DDS sample to compare.
template <typename T, typename ST>
Ways subscribe(quon::tavo::KorrFactory& factory, const std::string& base, int seed) {
    using D = typename ST::DdsType;
    // Shared by the callbacks and the functions in Ways, each holding a shared_ptr, so it lives as
    // long as the last of them.
    struct State {
        std::mutex mutex;
        D expected;
        std::string failures;
        std::atomic<bool> async{false}, notified{false}, polled{false};
        // The lock guards the failure text, since the ways may report from different threads. The
        // time is compared exactly, which works because a quarter of a second has an exact double:
        // seed 18 expects 1700000018.25.
        void check(const char* way, const T& value, double time) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!(*dynamic_cast<const ST&>(value).getDdsSample() == expected)) failures += std::string(way) + " differs; ";
            if (time != 1700000000.25 + expected_seed) failures += std::string(way) + " source time; ";
        }
        int expected_seed = 0;
    };
    auto state = std::make_shared<State>();
    state->expected_seed = seed;
    // Filled before any subscriber exists, so callbacks find the expected sample complete and only
    // read it.
    kesh::ddstest::fillSample(typename ST::DdsPubSubType().table(), &state->expected, 7, seed);

    std::shared_ptr<ps::Subscriber<T>> async = factory.getSubscriber<T>(Uri(base + "/async"));
    std::shared_ptr<ps::Subscriber<T>> notifier = factory.getSubscriber<T>(Uri(base + "/notifier"));
    std::shared_ptr<ps::Subscriber<T>> polled = factory.getSubscriber<T>(Uri(base + "/poll"));
    std::shared_ptr<ps::Subscription> a(
        async->subscribeAsync(ps::DataEventFilter<T>(), [state](ps::Subscriber<T>&, const ps::DataEvent<T>& e) {
            // exchange returns the old value, so only the first sample is checked and later ones
            // are ignored.
            if (state->async.exchange(true)) return;
            state->check("async", *e.getData(), e.getSourceTimestamp());
        }).release());
    std::shared_ptr<ps::Subscription> n(
        notifier->subscribeAsync(ps::DataEventFilter<T>(), [state](ps::Subscriber<T>& s) {
            std::vector<std::shared_ptr<ps::DataEvent<T>>> events;
            // An empty read returns before the flag is set, so that a later notification can still
            // deliver the sample to check.
            if (s.readDataEvents(ps::DataEventFilter<T>(), events, 0, milliseconds(0)) == 0) return;
            if (state->notified.exchange(true)) return;
            state->check("notifier", *events[0]->getData(), events[0]->getSourceTimestamp());
        }).release());
    std::shared_ptr<ps::Subscription> p(
        polled->subscribe(ps::DataEventFilter<T>(), [state](ps::Subscriber<T>&, const ps::DataEvent<T>& e) {
            if (state->polled.exchange(true)) return;
            state->check("poll", *e.getData(), e.getSourceTimestamp());
        }).release());
    Ways ways;
    ways.done = [state] { return state->async && state->notified && state->polled; };
    // The lambda's copy of the pointer keeps the subscriber alive for the call. One call waits up
    // to 1 ms, which keeps a pass over all types short.
    ways.poll = [polled] { polled->poll(0, milliseconds(1)); };
    // Ways that never delivered come first, then what differed in those that did. The lock is the
    // one check takes while it appends.
    ways.failures = [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        std::string missing;
        if (!state->async) missing += "no listener call; ";
        if (!state->notified) missing += "no notifier call; ";
        if (!state->polled) missing += "nothing polled; ";
        return missing + state->failures;
    };
    // Handles before their subscribers.
    ways.held = {async, notifier, polled, a, n, p};
    return ways;
}

using Subscribe = Ways (*)(quon::tavo::KorrFactory&, const std::string&, int);
// Works because interface and view share their type name: KESH_WAYS(XY) pairs "XY" with
// subscribe<keshif::XY, view::XY>.
#define KESH_WAYS(T) std::make_pair(std::string(#T), &subscribe<keshif::T, view::T>)

// The order matters: the position, counted from 1, is the type's seed, and the peer gets the names
// in the same order. ObpSv has seed 1, XY 18 and RecordingAxesArgs 20.
const std::vector<std::pair<std::string, Subscribe>> kTypes = {
    KESH_WAYS(ObpSv),         KESH_WAYS(GpSv),          KESH_WAYS(CwmSv),           KESH_WAYS(CplcSv),
    KESH_WAYS(CsSv),          KESH_WAYS(HmpsSv),        KESH_WAYS(PacSv),           KESH_WAYS(GpTargetTel),
    KESH_WAYS(GpTargetProbe), KESH_WAYS(GpTarget),      KESH_WAYS(GpForwardCommand), KESH_WAYS(GpXY),
    KESH_WAYS(GpNamedPos),    KESH_WAYS(GpRaw),         KESH_WAYS(HmpsYZ),          KESH_WAYS(GuideStarArgs),
    KESH_WAYS(TargetArgs),    KESH_WAYS(XY),            KESH_WAYS(GpHierarchyArgs), KESH_WAYS(RecordingAxesArgs),
};

}  // namespace

TEST(DdsSubscriberEveryType, PublishedInAnotherProcessReachesListenerNotifierAndPoll) {
    const int domain = testDomain(80);
    const std::string prefix = "kesh/every/";
    // Declared before the subscribers, so it is destroyed after them.
    quon::tavo::KorrFactory factory;
    std::vector<Ways> all;
    // The subscribers first, as a control client starts before its station.
    int seed = 1;
    for (const auto& type : kTypes) {
        // The type name is part of the topic, which keeps the types apart: XY's listener reads
        // kesh/every/XY/async in the test's domain.
        all.push_back(type.second(factory, "dds.ps://" + std::to_string(domain) + "/" + prefix + type.first, seed++));
    }
    std::vector<std::string> args = {KESH_PUBLISHER_PEER, std::to_string(domain), prefix};
    for (const auto& type : kTypes) args.push_back(type.first);
    kesh::testing::ChildProcess peer(args, kesh::testing::ChildProcess::Ending::CloseInput);
    ASSERT_TRUE(peer.waitForLine("publishing", std::chrono::seconds(60)));
    const bool arrived = kesh::testing::waitUntil(
        [&] {
            bool done = true;
            for (auto& ways : all) {
                // The pass goes on after an unfinished type instead of stopping there, so that
                // every type still waiting is polled each time.
                if (!ways.done()) {
                    ways.poll();
                    done = false;
                }
            }
            return done;
        },
        std::chrono::seconds(60));
    // Runs after a time-out too, so the report names each type that failed and the way it failed.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(all[i].done()) << kTypes[i].first;
        EXPECT_EQ(all[i].failures(), "") << kTypes[i].first;
    }
    EXPECT_TRUE(arrived);
}
