// Listeners that close the publisher of their own process whose sample they
// receive, or end the program there, each run in a program of its own: DDS
// delivers such a sample on the publishing thread, under the publish; vyn on
// the poller thread, which also confirms the publisher's unregistration.
// Listeners of samples from another process close their own subscriber, on
// the middleware's thread, and may end the program there. DDS listeners of
// two processes close the publishers of writing threads, which make them
// again, and no writer stands still.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using kesh::testing::ChildProcess;
using kesh::testing::logLine;
using kesh::testing::onlyExpectedErrors;
using kesh::testing::silentProgram;
using std::chrono::seconds;

namespace {

// A program under test, its standard error kept for onlyExpectedErrors.
std::unique_ptr<ChildProcess> program(const std::vector<std::string>& args) {
    return std::make_unique<ChildProcess>(args, ChildProcess::Ending::Kill, std::vector<std::string>{},
                                          ChildProcess::Errors::Kept);
}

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
int runs() { return kesh::testing::settingFromEnvironment("KESH_ENDING_RUNS", 3); }

class ListenerEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(ListenerEnding, ReturnsAtOnceAndTheProgramEnds) {
    const std::string action = GetParam().action;
    for (int run = 0; run < runs(); ++run) {
        const std::string uri = topicUri(GetParam().middleware);
        std::unique_ptr<ChildProcess> publisher;
        if (action.rfind("unsubscribe", 0) == 0) {
            publisher =
                std::make_unique<ChildProcess>(std::vector<std::string>{KESH_LISTENER_ENDING_PEER, uri, "publish"});
        }
        const auto ending = program({KESH_LISTENER_ENDING_PEER, uri, action});
        ChildProcess& peer = *ending;
        if (action != "exit") {
            std::string line;
            ASSERT_TRUE(peer.readLine(line, seconds(30)))
                << "the listener's close() did not return" << silentProgram(peer);
            ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
            EXPECT_LT(std::stol(line.substr(7)), 1000) << "close() took " << line.substr(7) << " ms";
        }
        // Once the listener has closed, the end waits for no discovery.
        const auto status = peer.waitForExit(seconds(action == "exit" ? 30 : 5));
        ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(peer);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_TRUE(onlyExpectedErrors(peer));
    }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ListenerEnding,
                         ::testing::Values(Ending{"dds", "close"}, Ending{"dds", "exit"}, Ending{"dds", "close-exit"},
                                           Ending{"dds", "unsubscribe"}, Ending{"dds", "unsubscribe-exit"},
                                           Ending{"vyn", "close"}, Ending{"vyn", "exit"}, Ending{"vyn", "close-exit"},
                                           Ending{"vyn", "unsubscribe"}, Ending{"vyn", "unsubscribe-exit"}),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                             std::string name = std::string(info.param.middleware) + "_" + info.param.action;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

// A DDS listener, called inside a write of its own process, lets go of every
// kind of entity, or makes entities there: each run a program of its own,
// several side by side on domains of their own. `runs` by default, or
// KESH_LISTENER_ENTITIES_RUNS. Each writes to its standard error only lines
// that `expectedErrors` matches.
template <class Check>
void runEntityPeers(const std::string& action, int runs, Check check, const std::string& expectedErrors = "") {
    runs = kesh::testing::settingFromEnvironment("KESH_LISTENER_ENTITIES_RUNS", runs);
    constexpr int atOnce = 5;
    for (int first = 0; first < runs; first += atOnce) {
        std::vector<std::unique_ptr<ChildProcess>> peers;
        for (int run = first; run < std::min(runs, first + atOnce); ++run) {
            const int domain = kesh::testing::testDomain(1 + run - first);
            peers.push_back(program({KESH_DDS_LISTENER_ENTITIES_PEER, std::to_string(domain), action}));
        }
        for (auto& peer : peers) {
            check(*peer);
            const auto status = peer->waitForExit(seconds(30));
            ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(*peer);
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
            ASSERT_TRUE(onlyExpectedErrors(*peer, expectedErrors));
        }
    }
}

class LetGoInsideAWrite : public ::testing::TestWithParam<const char*> {};

TEST_P(LetGoInsideAWrite, ReturnsAtOnceAndTheProgramEnds) {
    runEntityPeers(GetParam(), 50, [](ChildProcess& peer) {
        std::string line;
        ASSERT_TRUE(peer.readLine(line, seconds(30)))
            << "the listener did not let go of the entities" << silentProgram(peer);
        ASSERT_EQ(line.rfind("closed ", 0), 0u) << line;
        EXPECT_LT(std::stol(line.substr(7)), 1000) << "letting go took " << line.substr(7) << " ms";
    });
}

INSTANTIATE_TEST_SUITE_P(Dds, LetGoInsideAWrite, ::testing::Values("destroy", "destroy-exit"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "destroy" ? "destroy" : "destroy_exit";
                         });

// Four threads' listeners, inside their writes, close each other's
// publishers and make new ones: made, or refused at once with the text,
// which the layer logs as it refuses.
TEST(MakeInsideAWrite, IsRefusedAtOnceAndNothingHangs) {
    runEntityPeers("make", 10, [](ChildProcess& peer) {
        int attempts = 0;
        for (std::string line; peer.readLine(line, seconds(30)) && line != "ended";) {
            ++attempts;
            if (line.rfind("made ", 0) == 0) continue;
            ASSERT_EQ(line.rfind("refused ", 0), 0u) << line;
            EXPECT_NE(line.find("cannot be made inside a listener called by a write of this process"),
                      std::string::npos)
                << line;
        }
        EXPECT_EQ(attempts, 7) << "not every listener was done within 30 s";
    }, logLine("ERROR", "korr.tavo.dds",
               "A DDS [a-z -]+ cannot be made inside a listener called by a write of this process Uri: dds\\.ps://.*"));
}

// Two processes of one domain, each with four writing threads whose
// listeners (inside this process's writes, and on Fast DDS's thread for the
// other's samples) close each other's publishers, and whose writers make
// them again: no writer stands still for a second (three under the
// sanitizers: KESH_AT_ONCE_MS). A run of KESH_CLOSING_WRITERS_SECONDS (5)
// each, KESH_CLOSING_WRITERS_RUNS (1) runs; 15 and 3 for a thorough run.
TEST(ClosingWriters, NoWriterStandsStill) {
    const int length = kesh::testing::settingFromEnvironment("KESH_CLOSING_WRITERS_SECONDS", 5);
    const int runs = kesh::testing::settingFromEnvironment("KESH_CLOSING_WRITERS_RUNS", 1);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string domain = std::to_string(kesh::testing::testDomain(6));
        std::vector<std::unique_ptr<ChildProcess>> peers;
        for (int i = 0; i < 2; ++i) {
            peers.push_back(program({KESH_DDS_CLOSING_WRITERS_PEER, domain, std::to_string(length)}));
        }
        for (auto& peer : peers) {
            std::string line;
            for (int writer = 0; writer < 4; ++writer) {
                ASSERT_TRUE(peer->readLine(line, seconds(length + 30)))
                    << "writer " << writer << " said nothing" << silentProgram(*peer);
                int index = -1;
                long long still = -1;
                long publishes = -1;
                long remakes = -1;
                ASSERT_EQ(std::sscanf(line.c_str(),
                                      "writer %d stood still at most %lld ms over %ld publishes and %ld re-makes",
                                      &index, &still, &publishes, &remakes),
                          4)
                    << line;
                EXPECT_LT(still, KESH_AT_ONCE_MS) << line;
                EXPECT_GT(remakes, 0) << line;
            }
            ASSERT_TRUE(peer->readLine(line, seconds(5))) << "the listeners said nothing" << silentProgram(*peer);
            long inside = -1;
            long others = -1;
            ASSERT_EQ(
                std::sscanf(line.c_str(),
                            "listeners closed %ld publishers inside writes and %ld for samples of another process",
                            &inside, &others),
                2)
                << line;
            EXPECT_GT(inside, 0) << line;
            EXPECT_GT(others, 0) << line;
            ASSERT_TRUE(peer->readLine(line, seconds(10)) && line == "ended") << line << silentProgram(*peer);
            const auto status = peer->waitForExit(seconds(10));
            ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(*peer);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
            // A writer's publish on the publisher that a listener has just
            // closed is refused, and logged, before it makes it again.
            EXPECT_TRUE(onlyExpectedErrors(*peer, logLine("ERROR", "korr.tavo.dds", "Entity closed Uri: dds\\.ps://.*")));
        }
    }
}

}  // namespace
