// A station that keeps its DDS entities, monitor processes that each close a
// subscriber and make it again all the time, and client processes that
// subscribe and are killed with SIGKILL a moment later, one every 0.5 s: as
// each killed client's lease runs out, its peers' discovery removes it while
// the monitors' announcements of deleted entities still wait for its
// acknowledgements. No process may stand still or crash.
//
// KESH_KILLED_CLIENTS_SECONDS (90) per run, KESH_KILLED_CLIENTS_RUNS (1)
// runs, KESH_KILLED_CLIENTS_MONITORS (4) monitors remaking their subscriber
// every KESH_KILLED_CLIENTS_PERIOD_MS (20), the clients' lease
// KESH_KILLED_CLIENTS_LEASE_S (10; Fast DDS's default is 20). A process
// that counts nothing for 30 s stands still: the test prints every
// process's stacks and fails.
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "StressProcess.hpp"

using kesh::testing::StressProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// The clients' participants are given up `lease` seconds after they went
// silent, so that killed clients leave their peers early in a short run; the
// announcements of the deleted entities they never acknowledged pile up at
// the monitors meanwhile.
std::string clientProfiles(int lease) {
    const auto path =
        std::filesystem::temp_directory_path() / ("kesh-killed-clients-" + std::to_string(getpid()) + ".xml");
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <participant profile_name="killed_client" is_default_profile="true">
    <rtps>
      <builtin>
        <discovery_config>
          <leaseDuration><sec>)" << lease << R"(</sec></leaseDuration>
          <leaseAnnouncement><sec>0</sec><nanosec>500000000</nanosec></leaseAnnouncement>
        </discovery_config>
      </builtin>
    </rtps>
  </participant>
</profiles>
)";
    return path.string();
}

struct Client {
    std::unique_ptr<kesh::process::ChildProcess> process;
    Clock::time_point killAt;
    long samples = 0;
};

TEST(KilledClients, NoProcessStandsStillOrCrashes) {
    const int length = kesh::testing::settingFromEnvironment("KESH_KILLED_CLIENTS_SECONDS", 90);
    const int runs = kesh::testing::settingFromEnvironment("KESH_KILLED_CLIENTS_RUNS", 1);
    const int period = kesh::testing::settingFromEnvironment("KESH_KILLED_CLIENTS_PERIOD_MS", 20);
    const int monitorCount = kesh::testing::settingFromEnvironment("KESH_KILLED_CLIENTS_MONITORS", 4);
    const auto stall = seconds(30);
    const int lease = kesh::testing::settingFromEnvironment("KESH_KILLED_CLIENTS_LEASE_S", 10);
    const std::string profiles = clientProfiles(lease);
    std::mt19937 random(static_cast<unsigned>(getpid()));
    std::uniform_int_distribution<int> lifetime(1000, 3000);

    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string domain = std::to_string(kesh::testing::testDomain(5));
        const auto start = Clock::now();
        // Two seconds more for the processes to start.
        const std::string end = kesh::testing::stressEnd(seconds(length + 2));
        StressProcess station("station", {KESH_KILLED_CLIENTS_PEER, "station", domain, end});
        std::vector<std::unique_ptr<StressProcess>> monitors;
        std::vector<StressProcess*> watched{&station};
        for (int m = 0; m < monitorCount; ++m) {
            monitors.push_back(std::make_unique<StressProcess>(
                "monitor " + std::to_string(m + 1),
                std::vector<std::string>{KESH_KILLED_CLIENTS_PEER, "monitor", domain, end, std::to_string(period)}));
            watched.push_back(monitors.back().get());
        }
        std::vector<Client> clients;
        long started = 0;
        long withSamples = 0;
        auto nextClient = start + seconds(2);
        const auto lastClient = start + seconds(length + 2) - seconds(3);

        for (bool running = true; running;) {
            running = false;
            for (StressProcess* process : watched) {
                if (!process->poll()) continue;
                running = true;
                if (const auto ended = process->endedUnfinished()) FAIL() << *ended;
                if (process->stoodStill(stall)) {
                    FAIL() << process->name << " stood still "
                           << std::chrono::duration_cast<seconds>(Clock::now() - start).count()
                           << " s after the start, " << started << " clients started:"
                           << kesh::testing::stacksOfAll(watched);
                }
            }
            const auto now = Clock::now();
            if (running && now >= nextClient && now < lastClient) {
                clients.push_back({std::make_unique<kesh::process::ChildProcess>(
                                       std::vector<std::string>{KESH_KILLED_CLIENTS_PEER, "client", domain},
                                       kesh::process::ChildProcess::Ending::Kill,
                                       std::vector<std::string>{"FASTRTPS_DEFAULT_PROFILES_FILE=" + profiles}),
                                   now + milliseconds(lifetime(random))});
                ++started;
                nextClient = now + milliseconds(500);
            }
            for (auto it = clients.begin(); it != clients.end();) {
                std::string line;
                long n = 0;
                while (it->process->readLine(line, milliseconds(2))) {
                    if (std::sscanf(line.c_str(), "samples %ld", &n) == 1) it->samples = n;
                }
                if (Clock::now() < it->killAt) {
                    ++it;
                    continue;
                }
                it->process->kill();
                if (it->samples > 0) ++withSamples;
                it = clients.erase(it);
            }
        }
        for (StressProcess* process : watched) process->expectFinished();
        EXPECT_GT(started, 0);
        // A client lives a second at least, long enough to be matched and
        // read the station's samples; on a busy machine some may not.
        EXPECT_GT(withSamples, 0) << "of " << started << " clients";
        long remakes = 0;
        for (auto& monitor : monitors) remakes += monitor->cycles;
        std::printf("%ld clients killed (%ld got samples), %ld remakes of the monitors in %d s\n", started, withSamples,
                    remakes, length);
    }
    std::filesystem::remove(profiles);
}

}  // namespace
