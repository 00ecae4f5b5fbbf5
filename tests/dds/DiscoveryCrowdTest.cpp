// Every process of a domain on one machine meets every other, with default
// settings: processes with one publisher and one queued subscriber of one
// topic, started 0.1 s apart, until every publisher has reached every other
// process's subscriber. The environment sets the crowd: KESH_DDS_CROWD_PROCESSES
// (default 16; well past the ten participant ids that unicast discovery
// probes) and KESH_DDS_CROWD_RUNS (default 1).
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef KESH_CROWD_PEER
#error "KESH_CROWD_PEER must name the peer executable"
#endif

using kesh::testing::ChildProcess;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// The peers' latest counts of other processes heard.
struct Crowd {
    std::vector<std::unique_ptr<ChildProcess>> peers;
    std::vector<int> heard;

    void drain() {
        std::string line;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            while (peers[i]->readLine(line, milliseconds(2))) {
                if (line.rfind("heard ", 0) == 0) heard[i] = std::stoi(line.substr(6));
            }
        }
    }

    int pairs() const {
        int sum = 0;
        for (int h : heard) sum += h;
        return sum;
    }
};

}  // namespace

TEST(DdsDiscoveryCrowd, EveryPublisherReachesEverySubscriberOfTheMachine) {
    const int count = kesh::testing::settingFromEnvironment("KESH_DDS_CROWD_PROCESSES", 16);
    const int runs = kesh::testing::settingFromEnvironment("KESH_DDS_CROWD_RUNS", 1);
    const int allPairs = count * (count - 1);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string domain = std::to_string(kesh::testing::testDomain(40 + run));
        Crowd crowd;
        crowd.heard.assign(static_cast<std::size_t>(count), 0);
        for (int i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(milliseconds(100));
            crowd.peers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{KESH_CROWD_PEER, domain, "crowd/topic", std::to_string(i)},
                ChildProcess::Ending::CloseInput));
            crowd.drain();
        }
        const auto lastStart = steady_clock::now();
        while (crowd.pairs() < allPairs && steady_clock::now() - lastStart < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(milliseconds(20));
            crowd.drain();
        }
        const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - lastStart);
        EXPECT_EQ(crowd.pairs(), allPairs) << "publisher-subscriber pairs that delivered within 30 s";
        RecordProperty("run" + std::to_string(run) + "_ms", std::to_string(took.count()));
        std::cout << count << " processes: " << crowd.pairs() << " of " << allPairs << " pairs in " << took.count()
                  << " ms after the last start" << std::endl;
    }
}
