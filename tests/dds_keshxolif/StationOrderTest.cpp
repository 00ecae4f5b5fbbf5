// The order a station and its control client start in: the client's process
// subscribes to every type of both interfaces first (queued subscribers), and
// the station's process starts publishing a second later. The subscribers
// share the process's one participant of the domain, which the station's
// participant meets at its first announcements, so every type's first
// sample arrives within seconds, run after run.
#include "StationReaders.hpp"

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/DdsParticipants.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#ifndef KESH_STATION_PEER
#error "KESH_STATION_PEER must name the station's publisher executable"
#endif

using quon::tavo::KorrFactory;
using namespace kesh::station;

TEST(DdsStationOrder, SubscribersFirstReceiveEveryTypeOfAPublisherProcessStartedLater) {
    const std::string prefix = "station/";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const int domain = kesh::testing::testDomain(60 + run);
        const std::string base = "dds.ps://" + std::to_string(domain) + "/" + prefix;
        std::vector<Reader> readers = subscribeStation(KorrFactory::getInstance(), base);
        EXPECT_EQ(kesh::testing::participantsOf(domain), 1u);

        std::this_thread::sleep_for(std::chrono::seconds(1));
        kesh::testing::ChildProcess station(stationPublisherArgs(KESH_STATION_PEER, domain, prefix),
                                            kesh::testing::ChildProcess::Ending::CloseInput);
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
            if (!readers[i].arrival->arrived) missing += stationTypes()[i].first + " ";
            if (readers[i].arrival->foreign) foreign += stationTypes()[i].first + " ";
        }
        EXPECT_EQ(missing, "");
        EXPECT_EQ(foreign, "");
        // Matching at the station's first announcements, not at some later
        // retry.
        EXPECT_LE(took.count(), 5000) << "ms until every type's first sample";
        RecordProperty("run" + std::to_string(run) + "_ms", std::to_string(took.count()));
    }
}
