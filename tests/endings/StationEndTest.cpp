// How a station's end goes whatever holds its entities: its last work (the
// last samples of a vyn, a DDS and an OPC UA publisher, a call, the closes of
// those, of a subscriber of each and of a vyn server)
// comes in the program's own exit work, in each way a C++ program can hold
// them, beside a peer process that counts what arrives. And a vyn server
// that goes while its handler runs still sends that handler's reply, and
// runs none of the requests that wait behind it. And a
// DDS listener that its own process's writes call on a thread whose
// thread-local objects are gone writes no memory that was freed.
// Also in a plug-in host, a program that links none of the libraries and
// loads a module that uses them, which hands its station's last work to a
// global of the host or of a library that the host loaded first (that work
// runs after the libraries' own end), or keeps it in a static object of its
// own.
// KESH_ENDING_RUNS programs per case, 3 by default; 10 for a thorough run.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>

#include <keshxolif/opcua/GpMeasurements.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "TestServer.hpp"
#include "opcua/OpcUaEntityUri.hpp"

using kesh::testing::ChildProcess;
using kesh::testing::onlyExpectedErrors;
using std::chrono::seconds;

namespace {

int runs() { return kesh::testing::settingFromEnvironment("KESH_ENDING_RUNS", 3); }

// The bounds below as a plain build needs them, three times as long under
// the sanitizers (KESH_AT_ONCE_MS), whose programs and peers run several
// times slower.
constexpr int SLOWER = KESH_AT_ONCE_MS / 1000;
// From the word to end to the program's exit: the end's own waits (the DDS
// publisher's for its readers' acknowledgements among them).
constexpr seconds ENDS_WITHIN{12 * SLOWER};
// How long the peer may take to have every last sample once the program has
// ended: DDS resends what a reader missed at its writer's heartbeats, and a
// busy peer hands what it has to its listeners late.
constexpr seconds ARRIVES_WITHIN{10 * SLOWER};

std::string describe(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += "\n  " + line;
    return all;
}

// Reads the peer's lines until each of `wanted` has come, or `timeout`;
// on failure, what it said when (ms since `since`).
::testing::AssertionResult awaitLines(ChildProcess& peer, std::set<std::string> wanted, seconds timeout,
                                      std::chrono::steady_clock::time_point since) {
    std::vector<std::string> heard;
    const auto end = std::chrono::steady_clock::now() + timeout;
    const auto at = [since] {
        return " (at " +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    since)
                                  .count()) +
               " ms)";
    };
    std::string line;
    while (!wanted.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !peer.readLine(line, left)) break;
        heard.push_back(line + at());
        wanted.erase(line);
    }
    if (wanted.empty()) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "the peer did not say";
    for (const auto& missing : wanted) failure << " \"" << missing << "\"";
    return failure << " within " << timeout.count() << " s; it said:" << describe(heard) << "\nby then" << at();
}

class StationEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(StationEnd, EndsWithItsStatusAndWhatWasPublishedArrives) {
    const std::string shape = GetParam();
    // A plug-in host ends with exit(7) too.
    const bool hosted = shape.rfind("host_", 0) == 0;
    const bool exits = shape.rfind("exit", 0) == 0 || hosted;
    // Past the libraries' own end, a publish may be refused, saying why: the
    // host's holders come after it, the module's own statics before.
    const bool late = shape == "after_the_libraries" || (hosted && shape != "host_module");
    opcuatest::TestServer server(0, {"--definition", KESHXOLIF_DEFINITION});
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string vyn = "vyn.ps://127.0.0.1:" + kesh::testing::freePortText() + "/station-end/XY";
        const std::string dds = "dds.ps://" + std::to_string(kesh::testing::testDomain(run)) + "/station-end/XY";
        const std::string service = "vyn.rr://127.0.0.1:" + kesh::testing::freePortText() + "/CplcCmds";
        const std::string own = "vyn.rr://127.0.0.1:" + kesh::testing::freePortText();
        const std::string opcua = opcuatest::entityUri<generated::opcua::keshxolif::GpMeasurements>(server.port());
        const std::vector<std::string> uris{vyn, dds, service, own, opcua};

        ChildProcess peer({KESH_STATION_END_PEER, "station", vyn, dds, service, opcua}, ChildProcess::Ending::CloseInput,
                          {}, ChildProcess::Errors::Kept);
        ASSERT_TRUE(peer.waitForLine("serving", seconds(20))) << "the peer did not start";

        std::vector<std::string> args{KESH_STATION_END_PROGRAM, shape};
        std::vector<std::string> environment;
        if (hosted) {
            args = {KESH_STATION_END_HOST, shape.substr(5), KESH_STATION_END_MODULE, KESH_STATION_END_HOLDER};
            args.insert(args.end(), uris.begin(), uris.end());
        } else if (shape == "global") {
            environment = {"KESH_STATION_END_GLOBAL=1", "KESH_STATION_END_VYN=" + vyn, "KESH_STATION_END_DDS=" + dds,
                           "KESH_STATION_END_SERVICE=" + service, "KESH_STATION_END_SERVER=" + own,
                           "KESH_STATION_END_OPCUA=" + opcua};
        } else {
            args.insert(args.end(), uris.begin(), uris.end());
        }
        ChildProcess program(args, ChildProcess::Ending::CloseInput, environment, ChildProcess::Errors::Kept);
        ASSERT_TRUE(program.waitForLine("warm", seconds(20))) << program.errors();
        ASSERT_TRUE(awaitLines(peer, {"heard vyn", "heard dds", "heard opcua"}, seconds(20),
                               std::chrono::steady_clock::now()));

        program.send("end");
        const auto told = std::chrono::steady_clock::now();
        const auto status = program.waitForExit(ENDS_WITHIN);
        std::vector<std::string> lines;
        for (std::string line; program.readLine(line, std::chrono::milliseconds(200));) lines.push_back(line);
        ASSERT_TRUE(status.has_value()) << "the program did not end within " << ENDS_WITHIN.count()
                                        << " s; it said:" << describe(lines) << kesh::testing::silentProgram(program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == (exits ? 7 : 3))
            << "wait status " << *status << "; it said:" << describe(lines);
        // A read of the OPC UA subscriber that a busy server answers late
        // says so; nothing else may be said.
        EXPECT_TRUE(onlyExpectedErrors(
            program, kesh::testing::logLine("WARN", "korr.tavo.opcua.subscriber",
                                            "Msg:OpcUaSubscriber for nodes .*: read timed out")));

        // Every step came, none failed; a call is done or refused because
        // the program is ending, a publish is done (or so refused past the
        // libraries' end), a close and a destruction are done.
        const std::regex step("(published|answered|closed|destroyed|refused|failed) ([a-z]+) in [0-9]+ ms(: (.*))?");
        std::set<std::string> published;
        int closes = 0;
        bool done = false;
        for (const auto& line : lines) {
            std::smatch m;
            if (line == "last work done") done = true;
            if (!std::regex_match(line, m, step)) continue;
            const std::string what = m[1].str();
            if (what == "published") published.insert(m[2].str());
            if (what == "closed" || what == "destroyed") ++closes;
            const bool ending = m[4].str().rfind("The program is ending", 0) == 0;
            const bool call = m[2].str() == "call";
            if (what == "failed" || (what == "refused" && (!ending || !(call || late)))) ADD_FAILURE() << line;
        }
        EXPECT_TRUE(done) << "the last work did not end; it said:" << describe(lines);
        // Four publishers and a client, three subscribers and a server.
        EXPECT_EQ(closes, 16) << describe(lines);
        if (!late) {
            EXPECT_EQ(published.size(), 3u) << describe(lines);
        }
        std::set<std::string> arrived;
        for (const auto& middleware : published) arrived.insert("all " + middleware);
        // What arrived when, since the word to end, and how much of it.
        const auto all = awaitLines(peer, arrived, ARRIVES_WITHIN, told);
        if (!all) {
            peer.send("count");
            std::string counted;
            peer.readLine(counted, seconds(5));
            ADD_FAILURE() << all.message() << "\nthen: " << counted << "\nthe program said:" << describe(lines)
                          << "\nthe program's standard error:\n" << program.errors()
                          << "\nthe peer's standard error:\n" << peer.errors();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, StationEnd,
                         ::testing::Values("locals", "static", "global", "holder", "atexit_before", "atexit_after",
                                           "exit", "exit_thread", "after_the_libraries", "host_global",
                                           "host_library", "host_module"));

// The program's own exit work and a thread's end destroy the thread's
// thread-local objects before the destructors that publish there; each
// write still calls the listener of the process's own subscriber, and the
// program checks that no block it freed was written afterwards.
class ThreadEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadEnd, ListenerCalledAfterTheThreadLocalsWritesNoFreedMemory) {
    const std::string uri = "dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/thread-end/XY";
    ChildProcess program({KESH_THREAD_END_LISTENER_PROGRAM, GetParam(), uri}, ChildProcess::Ending::Kill, {},
                         ChildProcess::Errors::Kept);
    const auto status = program.waitForExit(ENDS_WITHIN);
    std::vector<std::string> lines;
    for (std::string line; program.readLine(line, std::chrono::milliseconds(200));) lines.push_back(line);
    ASSERT_TRUE(status.has_value()) << "the program did not end within " << ENDS_WITHIN.count()
                                    << " s; it said:" << describe(lines);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "wait status " << *status << "; it said:" << describe(lines);
    // The warm-up samples and the last ones.
    EXPECT_EQ(lines, (std::vector<std::string>{"heard 30", "freed memory untouched"})) << describe(lines);
    EXPECT_TRUE(onlyExpectedErrors(program));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ThreadEnd, ::testing::Values("static", "thread"));

class ServerClosing : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerClosing, SendsTheReplyOfTheHandlerUnderWayAndRunsNoneQueuedBehindIt) {
    const std::string shape = GetParam();
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string uri = "vyn.rr://127.0.0.1:" + kesh::testing::freePortText() + "/CplcCmds";
        ChildProcess program({KESH_SERVER_CLOSING_PROGRAM, shape, uri}, ChildProcess::Ending::Kill, {},
                             ChildProcess::Errors::Kept);
        ASSERT_TRUE(program.waitForLine("serving", seconds(20))) << program.errors();
        ChildProcess client({KESH_STATION_END_PEER, "call", uri}, ChildProcess::Ending::Kill, {},
                            ChildProcess::Errors::Kept);
        ASSERT_TRUE(program.waitForLine("handling", seconds(20))) << program.errors();
        // The call under way is answered; the one queued behind it, which
        // came before the close began, is not served.
        std::string line;
        std::vector<std::string> said;
        while (said.size() < 3 && client.readLine(line, seconds(15))) said.push_back(line);
        EXPECT_EQ(said.size(), 3u) << "the client said:" << describe(said);
        if (said.size() == 3) {
            EXPECT_TRUE(std::regex_match(said[1], std::regex("answered call in [0-9]+ ms: powered"))) << said[1];
            EXPECT_TRUE(std::regex_match(said[2], std::regex("refused queued in [0-9]+ ms: Client disconnected")))
                << said[2];
        }
        const auto status = program.waitForExit(ENDS_WITHIN);
        std::vector<std::string> lines;
        for (std::string each; program.readLine(each, std::chrono::milliseconds(200));) lines.push_back(each);
        ASSERT_TRUE(status.has_value()) << "the program did not end" << kesh::testing::silentProgram(program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "ran PowerOff"), 0) << "it said:" << describe(lines);
        EXPECT_TRUE(onlyExpectedErrors(program));
        EXPECT_TRUE(onlyExpectedErrors(client));
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ServerClosing, ::testing::Values("return", "static", "global", "exit", "close"));

}  // namespace
