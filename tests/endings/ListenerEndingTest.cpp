// Listeners that close the publisher of their own process whose sample they
// receive, or end the program there, each run in a program of its own: DDS
// delivers such a sample on the publishing thread, under the publish; vyn on
// the poller thread, which also confirms the publisher's unregistration.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Ports.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>

using kesh::testing::ChildProcess;
using std::chrono::seconds;

namespace {

struct Ending {
    const char* middleware;
    const char* action;
};

std::string topicUri(const std::string& middleware) {
    if (middleware == "dds") return "dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/ending/XY";
    return "vyn.ps://127.0.0.1:" + std::to_string(kesh::testing::bindLoopback(0)) + "/ending/XY";
}

// A few runs each (KESH_ENDING_RUNS, 3 by default; 10 for a thorough run):
// what went wrong here went wrong in most runs.
int runs() {
    const char* runs = std::getenv("KESH_ENDING_RUNS");
    return runs != nullptr ? std::atoi(runs) : 3;
}

class ListenerEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ListenerEnding, ReturnsAtOnceAndTheProgramEnds) {
    const std::string action = GetParam().action;
    for (int run = 0; run < runs(); ++run) {
        ChildProcess peer({KESH_LISTENER_ENDING_PEER, topicUri(GetParam().middleware), action});
        if (action != "exit") {
            std::string line;
            ASSERT_TRUE(peer.readLine(line, seconds(30))) << "the listener's close() did not return";
            ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
            EXPECT_LT(std::stol(line.substr(7)), 1000) << "close() took " << line.substr(7) << " ms";
        }
        const auto status = peer.waitForExit(seconds(30));
        ASSERT_TRUE(status.has_value()) << "the program did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ListenerEnding,
                         ::testing::Values(Ending{"dds", "close"}, Ending{"dds", "exit"}, Ending{"dds", "close-exit"},
                                           Ending{"vyn", "close"}, Ending{"vyn", "exit"}, Ending{"vyn", "close-exit"}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             std::string name = std::string(info.param.middleware) + "_" + info.param.action;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
