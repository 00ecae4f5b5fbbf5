// The order a station and its control client start in: the client's process
// subscribes to every type of both interfaces first (queued subscribers), and
// the station's process starts publishing a second later. The subscribers
// share the process's one participant of the domain, among the participant
// ids that discovery probes, so the station's participant meets it at once
// and every type's first sample arrives within seconds, run after run.
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsTestTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/DdsParticipants.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef KESH_STATION_PEER
#error "KESH_STATION_PEER must name the station's publisher executable"
#endif

namespace ps = quon::tavo::ps;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;

namespace {

struct Arrival {
    std::atomic<bool> arrived{false};
    // A sample whose source time is not its type's: it came from another topic.
    std::atomic<bool> foreign{false};
};

struct Reader {
    std::shared_ptr<Arrival> arrival;
    std::shared_ptr<void> subscriber;
    // Declared last, so released before its subscriber.
    std::shared_ptr<void> subscription;
};

// The station's peer publishes the type at position n (from 1) with the
// source time 1700000000 + n + 0.25 s.
template <typename T>
Reader subscribe(KorrFactory& factory, const std::string& uri, int seed) {
    auto arrival = std::make_shared<Arrival>();
    std::shared_ptr<ps::Subscriber<T>> subscriber = factory.getSubscriber<T>(Uri(uri));
    std::shared_ptr<ps::Subscription> subscription(
        subscriber
            ->subscribeAsync(ps::DataEventFilter<T>(),
                             [arrival, seed](ps::Subscriber<T>&, const ps::DataEvent<T>& event) {
                                 if (event.getSourceTimestamp() != 1700000000.25 + seed) arrival->foreign = true;
                                 arrival->arrived = true;
                             })
            .release());
    return {arrival, subscriber, subscription};
}

using Subscribe = Reader (*)(KorrFactory&, const std::string&, int);
#define KESH_READER(I, T) std::make_pair(std::string(#T), &subscribe<I::T>),
#define KESH_KESHIF_READER(T) KESH_READER(keshif, T)
#define KESH_KESHXOLIF_READER(T) KESH_READER(keshxolif, T)

// The data types of keshif and the measurement types of keshxolif.
const std::vector<std::pair<std::string, Subscribe>> kTypes = {
    KESHIF_DDS_EACH_TYPE(KESH_KESHIF_READER) KESHXOLIF_DDS_EACH_TYPE(KESH_KESHXOLIF_READER)};

}  // namespace

TEST(DdsStationOrder, SubscribersFirstReceiveEveryTypeOfAPublisherProcessStartedLater) {
    const std::string prefix = "station/";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int domain = kesh::testing::testDomain(60 + run);
        const std::string base = "dds.ps://" + std::to_string(domain) + "/" + prefix;
        std::vector<Reader> readers;
        int seed = 1;
        for (const auto& type : kTypes) readers.push_back(type.second(KorrFactory::getInstance(), base + type.first, seed++));
        EXPECT_EQ(kesh::testing::participantsOf(domain), 1u);

        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::vector<std::string> args = {KESH_STATION_PEER, std::to_string(domain), prefix};
        for (const auto& type : kTypes) args.push_back(type.first);
        kesh::testing::ChildProcess station(args, kesh::testing::ChildProcess::Ending::CloseInput);
        ASSERT_TRUE(station.waitForLine("publishing", std::chrono::seconds(60)));
        const auto took = kesh::testing::timed([&] {
            kesh::testing::waitUntil(
                [&] {
                    for (const auto& reader : readers) {
                        if (!reader.arrival->arrived) return false;
                    }
                    return true;
                },
                std::chrono::seconds(30));
        });

        std::string missing, foreign;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (!readers[i].arrival->arrived) missing += kTypes[i].first + " ";
            if (readers[i].arrival->foreign) foreign += kTypes[i].first + " ";
        }
        EXPECT_EQ(missing, "");
        EXPECT_EQ(foreign, "");
        // Matching at the station's first announcements, not at some later
        // retry (or never, as with readers beyond the probed ids).
        EXPECT_LE(took.count(), 5000) << "ms until every type's first sample";
        RecordProperty("run" + std::to_string(run) + "_ms", std::to_string(took.count()));
    }
}
