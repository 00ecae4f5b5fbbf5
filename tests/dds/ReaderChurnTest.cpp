// DDS readers made and deleted through the layer as fast as they go, in a
// process of its own, while two peer processes make and close writers of
// their topics every 2 ms, so that discovery keeps matching the readers
// being deleted: no process crashes and none stands still. Once with every
// participant kept by an entity of its process, once with the churned
// entities the only ones of each process, whose participant would go and
// come with them but for the second it outlives its last entity.
//
// Each form runs KESH_READER_CHURN_SECONDS (3) per run, KESH_READER_CHURN_RUNS
// (1) runs; 60 and 5 for a thorough run.
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>

#include "StressProcess.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using kesh::testing::StressProcess;
using std::chrono::seconds;

namespace {

class ReaderChurn : public ::testing::TestWithParam<const char*> {};

TEST_P(ReaderChurn, NoProcessCrashesOrStandsStill) {
    const std::string form = GetParam();
    const int length = kesh::testing::settingFromEnvironment("KESH_READER_CHURN_SECONDS", 3);
    const int runs = kesh::testing::settingFromEnvironment("KESH_READER_CHURN_RUNS", 1);
    // A cycle takes milliseconds, seconds on a machine that is very busy; a
    // process that counted none for this long stands still.
    const auto stall = seconds(30);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1) + " of " + form);
        const std::string domain = std::to_string(kesh::testing::testDomain(form == "kept" ? 3 : 4));
        // A second more for the processes to start.
        const std::string end = kesh::testing::stressEnd(seconds(length + 1));
        std::vector<std::unique_ptr<StressProcess>> peers;
        for (int i = 0; i < 2; ++i) {
            peers.push_back(
                std::make_unique<StressProcess>("writers " + std::to_string(i),
                                       std::vector<std::string>{KESH_READER_CHURN_PEER, "writers", domain, end, form}));
        }
        peers.push_back(std::make_unique<StressProcess>(
            "readers", std::vector<std::string>{KESH_READER_CHURN_PEER, "readers", domain, end, form}));
        for (bool running = true; running;) {
            running = false;
            for (auto& peer : peers) {
                if (!peer->poll()) continue;
                running = true;
                if (const auto ended = peer->endedUnfinished()) FAIL() << *ended;
                if (peer->stoodStill(stall)) {
                    std::vector<StressProcess*> all;
                    for (auto& each : peers) all.push_back(each.get());
                    FAIL() << peer->name << " stood still:" << kesh::testing::stacksOfAll(all);
                }
            }
        }
        for (auto& peer : peers) peer->expectFinished();
        std::printf("%s: %ld reader cycles in %d s\n", form.c_str(), peers.back()->cycles, length);
    }
}

INSTANTIATE_TEST_SUITE_P(Participants, ReaderChurn, ::testing::Values("kept", "none"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "kept" ? "kept" : "going_and_coming";
                         });

}  // namespace
