// Every measurement type, published by our DDS publishers in another
// process, reaches a queued subscriber (listener) and a most-recent-value
// subscriber made through the factory, with every member intact: compared
// sample to sample, and once more through the accessors of the received
// view (the abstract assignment into a view of our own).
#include "KeshxolifDdsTypes.hpp"

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

namespace view = generated::ddsimpl::keshxolif;
namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using std::chrono::milliseconds;

#ifndef KESH_XOL_PUBLISHER_PEER
#error "KESH_XOL_PUBLISHER_PEER must name the peer executable"
#endif

namespace {

using kesh::testing::testDomain;

struct Ways {
    std::function<bool()> done;  // reads the most-recent-value subscriber too
    std::function<std::string()> failures;
    std::vector<std::shared_ptr<void>> held;
};

template <typename T, typename ST>
Ways subscribe(quon::tavo::KorrFactory& factory, const std::string& uri, const std::string& name, int seed) {
    using D = typename ST::DdsType;
    struct State {
        std::mutex mutex;
        D expected;
        int seed = 0;
        std::string failures;
        std::atomic<bool> queued{false}, recent{false};
        void check(const char* way, const T& value) {
            // Through the getters of the received view and the setters of ours.
            ST copy;
            static_cast<T&>(copy) = value;
            std::lock_guard<std::mutex> lock(mutex);
            if (!(*dynamic_cast<const ST&>(value).getDdsSample() == expected)) failures += std::string(way) + " differs; ";
            if (!(*copy.getDdsSample() == expected)) failures += std::string(way) + " differs through the accessors; ";
        }
    };
    auto state = std::make_shared<State>();
    state->seed = seed;
    kesh::ddsxoltest::fillSample(kesh::ddsxoltest::facts(name), &state->expected, 40, seed);

    std::shared_ptr<ps::Subscriber<T>> queued = factory.getSubscriber<T>(Uri(uri));
    std::shared_ptr<ps::MrvSubscriber<T>> recent = factory.getMrvSubscriber<T>(Uri(uri));
    std::shared_ptr<ps::Subscription> handle(
        queued->subscribeAsync(ps::DataEventFilter<T>(), [state](ps::Subscriber<T>&, const ps::DataEvent<T>& e) {
            if (state->queued.exchange(true)) return;
            state->check("queued", *e.getData());
            if (e.getSourceTimestamp() != 1700000000.25 + state->seed) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->failures += "queued source time; ";
            }
        }).release());
    Ways ways;
    ways.done = [state, recent] {
        if (!state->recent) {
            const auto values = recent->readMostRecent(milliseconds(0));
            if (values.size() > 1) {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->failures += "more than one most recent value; ";
            }
            if (!values.empty()) {
                state->check("most recent", *values[0]);
                state->recent = true;
            }
        }
        return state->queued && state->recent;
    };
    ways.failures = [state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        std::string missing;
        if (!state->queued) missing += "no listener call; ";
        if (!state->recent) missing += "no most recent value; ";
        return missing + state->failures;
    };
    // The handle before its subscriber.
    ways.held = {queued, recent, handle};
    return ways;
}

using Subscribe = Ways (*)(quon::tavo::KorrFactory&, const std::string&, const std::string&, int);
#define KESH_WAYS(T) std::make_pair(std::string(#T), &subscribe<keshxolif::T, view::T>)

const std::vector<std::pair<std::string, Subscribe>> kTypes = {
    KESH_WAYS(ObpMeasurements), KESH_WAYS(GpMeasurements), KESH_WAYS(CwmMeasurements),
    KESH_WAYS(CplcMeasurements), KESH_WAYS(CamMeasurements), KESH_WAYS(CsMeasurements),
    KESH_WAYS(HmpsMeasurements), KESH_WAYS(PacMeasurements),
};

}  // namespace

TEST(DdsSubscriberEveryMeasurement, PublishedInAnotherProcessReachesQueuedAndMostRecentValueSubscribers) {
    const int domain = testDomain(120);
    const std::string prefix = "keshxolif/every/";
    quon::tavo::KorrFactory factory;
    std::vector<std::string> args = {KESH_XOL_PUBLISHER_PEER, std::to_string(domain), prefix};
    for (const auto& type : kTypes) args.push_back(type.first);
    kesh::testing::ChildProcess peer(args, kesh::testing::ChildProcess::Ending::CloseInput);
    ASSERT_TRUE(peer.waitForLine("publishing", std::chrono::seconds(60)));
    std::vector<Ways> all;
    int seed = 1;
    for (const auto& type : kTypes) {
        all.push_back(type.second(factory, "dds.ps://" + std::to_string(domain) + "/" + prefix + type.first,
                                  type.first, seed++));
    }
    const bool arrived = kesh::testing::waitUntil(
        [&] {
            bool done = true;
            for (auto& ways : all) done = ways.done() && done;
            return done;
        },
        std::chrono::seconds(60));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].failures(), "") << kTypes[i].first;
    EXPECT_TRUE(arrived);
}
