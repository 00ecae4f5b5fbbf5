// The process's signals while a C++ program uses the libraries, each case a
// program of its own (SignalsProgram.cpp) beside its peers: a server
// process that answers vyn calls, node-opcua-server for OPC UA.
//
// Once entities of every binding are made and samples and a call have gone
// through them, every thread of the program but its main thread blocks the
// signals sent to a process (all but those of a thread's own fault), as
// /proc/<pid>/task/<tid>/status shows.
//
// SIGALRM every 0.5 ms, counted by a handler installed without SA_RESTART,
// while the main thread makes and closes entities of a binding: no make or
// close is refused and the program ends with status 0, writing nothing on
// its standard error. KESH_SOAK=1 runs the long form: 10 programs of 8 s
// per binding, 20 for DDS; by default 2 programs of 2 s, 3 for DDS.
//
// SIGALRM every 0.1 ms, as above, while each read, poll and call of a
// binding waits out its time-out of 300 ms (1 s under the sanitizers): the
// subscribers' reads of a busy
// topic that a peer process publishes (a sample every millisecond), the
// most-recent-value read, a vyn call to a raw ZeroMQ peer that never
// answers. Each returns at its time-out, within 1.3 times it. KESH_SOAK=1
// runs 10 programs per binding, 2 by default.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "TestServer.hpp"
#include "opcua/OpcUaEntityUri.hpp"
#include <keshxolif/opcua/GpMeasurements.hpp>

using kesh::testing::ChildProcess;
using kesh::testing::freePortText;
using kesh::testing::silentProgram;
using std::chrono::seconds;

namespace {

bool soak() {
    const char* soak = std::getenv("KESH_SOAK");
    return soak != nullptr && std::string(soak) == "1";
}

// Every signal that a thread can block but those that its own fault
// raises, by number: glibc keeps 32 and 33 for itself.
bool mustBeBlocked(int signal) {
    switch (signal) {
        case SIGKILL:
        case SIGSTOP:
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
            return false;
        default:
            return signal < 32 || signal >= SIGRTMIN;
    }
}

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// The threads of `pid` other than its main thread that leave a signal of
// the process unblocked, one line each: "<tid> <name>: <signals>"; and how
// many threads were looked at.
std::vector<std::string> threadsTakingSignals(pid_t pid, int& looked) {
    std::vector<std::string> found;
    looked = 0;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        const std::string tid = task.path().filename();
        if (tid == std::to_string(pid)) continue;
        std::ifstream status(task.path() / "status");
        std::string line;
        std::uint64_t blocked = 0;
        bool read = false;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) != 0) continue;
            blocked = std::stoull(line.substr(7), nullptr, 16);
            read = true;
        }
        // A thread that ended meanwhile.
        if (!read) continue;
        ++looked;
        std::string open;
        for (int signal = 1; signal <= 64; ++signal) {
            if (mustBeBlocked(signal) && (blocked & (std::uint64_t{1} << (signal - 1))) == 0) {
                open += " " + std::to_string(signal);
            }
        }
        if (!open.empty()) found.push_back(tid + " " + firstLine(task.path() / "comm") + ":" + open);
    }
    return found;
}

std::unique_ptr<ChildProcess> vynServer(std::string& port) {
    port = freePortText();
    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{KESH_TEST_SERVER, port});
    if (!server->waitForLine("ready", seconds(20))) return nullptr;
    return server;
}

std::string opcuaUri(const opcuatest::TestServer& server) {
    return opcuatest::entityUri<generated::opcua::keshxolif::GpMeasurements>(server.port());
}

TEST(LibraryThreads, BlockTheSignalsOfTheProcess) {
    std::string port;
    const auto service = vynServer(port);
    ASSERT_TRUE(service) << "the GpCmds server did not start";
    opcuatest::TestServer opcua(0, {"--definition", KESHXOLIF_DEFINITION});
    const std::string dds = "dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/signals/XY";
    ChildProcess program({KESH_SIGNALS_PROGRAM, "threads", "vyn.ps://127.0.0.1:" + freePortText() + "/signals/XY",
                          "vyn.rr://127.0.0.1:" + port + "/GpCmds", "vyn.rr://127.0.0.1:" + freePortText() + "/own",
                          dds, opcuaUri(opcua)},
                         ChildProcess::Ending::CloseInput, {}, ChildProcess::Errors::Kept);
    std::string line;
    ASSERT_TRUE(program.readLine(line, seconds(90))) << "the program said nothing" << silentProgram(program);
    ASSERT_EQ(line, "flowed") << silentProgram(program);
    int looked = 0;
    const std::vector<std::string> taking = threadsTakingSignals(program.pid(), looked);
    std::ostringstream listed;
    for (const auto& thread : taking) listed << "\n  " << thread;
    EXPECT_TRUE(taking.empty()) << "threads that take the process's signals:" << listed.str();
    // The poller, ZeroMQ's two, Fast DDS's many, the OPC UA client's three
    // and more: a look that found few looked at the wrong process.
    EXPECT_GT(looked, 15);
    program.send("end");
    const auto status = program.waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(program);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(kesh::testing::onlyExpectedErrors(program));
}

class SignalStorm : public ::testing::TestWithParam<const char*> {};

TEST_P(SignalStorm, RefusesNoMakeAndEndsNoProcess) {
    const std::string binding = GetParam();
    const bool dds = binding == "dds";
    const int runs = soak() ? (dds ? 20 : 10) : (dds ? 3 : 2);
    const std::string duration = soak() ? "8" : "2";
    std::string port;
    std::unique_ptr<ChildProcess> service;
    std::unique_ptr<opcuatest::TestServer> opcua;
    if (binding == "vyn") {
        service = vynServer(port);
        ASSERT_TRUE(service) << "the GpCmds server did not start";
    } else if (binding == "opcua") {
        opcua =
            std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition", KESHXOLIF_DEFINITION});
    }
    const std::regex summary("made ([0-9]+) refused ([0-9]+) signals ([0-9]+)");
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::vector<std::string> args = {KESH_SIGNALS_PROGRAM, "storm", binding, duration};
        if (binding == "vyn") {
            args.insert(args.end(),
                        {"vyn.ps://127.0.0.1:" + freePortText() + "/storm/XY", "vyn.rr://127.0.0.1:" + port + "/GpCmds",
                         "vyn.rr://127.0.0.1:" + freePortText() + "/storm"});
        } else if (dds) {
            args.push_back("dds.ps://" + std::to_string(kesh::testing::testDomain(1 + run)) + "/storm/XY");
        } else {
            args.push_back(opcuaUri(*opcua));
        }
        ChildProcess program(args, ChildProcess::Ending::Kill, {}, ChildProcess::Errors::Kept);
        std::vector<std::string> refusals;
        std::string line;
        std::smatch m;
        while (program.readLine(line, seconds(60)) && !std::regex_match(line, m, summary)) refusals.push_back(line);
        const auto status = program.waitForExit(seconds(30));
        ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << "wait status " << *status
            << (WIFSIGNALED(*status) ? ", signal " + std::to_string(WTERMSIG(*status)) : "") << "\n"
            << program.errors();
        ASSERT_FALSE(m.empty()) << "the program did not sum up\n" << program.errors();
        std::printf("%s run %d of %d (%s s): %s\n", binding.c_str(), run + 1, runs, duration.c_str(),
                    m[0].str().c_str());
        std::ostringstream listed;
        for (const auto& refusal : refusals) listed << "\n  " << refusal;
        EXPECT_TRUE(refusals.empty()) << m[0].str() << ":" << listed.str();
        EXPECT_GT(std::stol(m[1].str()), 0) << line;
        // The timer's signals came while the makes ran.
        EXPECT_GT(std::stol(m[3].str()), 100) << line;
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(program));
    }
}

class TimeoutsUnderSignals : public ::testing::TestWithParam<const char*> {};

TEST_P(TimeoutsUnderSignals, HoldWithinTheirBound) {
    // A sanitizer's process on a loaded machine loses tens of milliseconds
    // to its instrumentation now and then: a longer time-out, whose bound
    // leaves room for them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    constexpr long TIMEOUT_MS = 1000;
#else
    constexpr long TIMEOUT_MS = 300;
#endif
    const std::string binding = GetParam();
    const int runs = soak() ? 10 : 2;
    std::unique_ptr<opcuatest::TestServer> opcua;
    std::unique_ptr<ChildProcess> silent;
    std::vector<std::string> uris;
    if (binding == "vyn") {
        const std::string port = freePortText();
        silent = std::make_unique<ChildProcess>(std::vector<std::string>{KESH_SIGNALS_PROGRAM, "silent", port});
        ASSERT_TRUE(silent->waitForLine("ready", seconds(20))) << "the silent peer did not start";
        uris = {"vyn.ps://127.0.0.1:" + freePortText() + "/timeouts/XY", "vyn.rr://127.0.0.1:" + port + "/GpCmds"};
    } else if (binding == "dds") {
        const std::string domain = std::to_string(kesh::testing::testDomain(0));
        uris = {"dds.ps://" + domain + "/timeouts/XY", "dds.ps://" + domain + "/timeouts/nobody"};
    } else {
        opcua =
            std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition", KESHXOLIF_DEFINITION});
        uris = {opcuaUri(*opcua)};
    }
    ChildProcess publisher({KESH_SIGNALS_PROGRAM, "publish", uris[0]}, ChildProcess::Ending::Kill, {},
                           ChildProcess::Errors::Kept);
    const std::regex timed("([A-Za-z]+) took ([0-9]+) signals ([0-9]+)");
    std::vector<std::string> cases = {"readDataEvents", "poll", "readMostRecent"};
    if (binding == "vyn") cases.push_back("call");
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::vector<std::string> args = {KESH_SIGNALS_PROGRAM, "timeouts", binding, std::to_string(TIMEOUT_MS)};
        args.insert(args.end(), uris.begin(), uris.end());
        ChildProcess program(args, ChildProcess::Ending::Kill, {}, ChildProcess::Errors::Kept);
        std::vector<std::string> seen;
        std::string line;
        std::smatch m;
        while (program.readLine(line, seconds(60)) && line != "done") {
            if (!std::regex_match(line, m, timed)) {
                ADD_FAILURE() << line;
                continue;
            }
            seen.push_back(m[1].str());
            const double took = std::stod(m[2].str()) / 1000.0;
            std::printf("%s run %d of %d: %s %.1f ms of %ld ms (%.3fx), %s signals\n", binding.c_str(), run + 1, runs,
                        m[1].str().c_str(), took, TIMEOUT_MS, took / TIMEOUT_MS, m[3].str().c_str());
            EXPECT_GE(took, TIMEOUT_MS) << line;
            EXPECT_LE(took, 1.3 * TIMEOUT_MS) << line;
            EXPECT_GT(std::stol(m[3].str()), 0) << line;
        }
        EXPECT_EQ(line, "done") << silentProgram(program);
        EXPECT_EQ(seen, cases);
        const auto status = program.waitForExit(seconds(30));
        ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(program);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status << "\n"
                                                                     << program.errors();
        // What a vyn subscriber or client says once it has not reached its
        // peer in 3 s, which a sanitizer's process on busy cores may take to
        // connect.
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(
            program, kesh::testing::logLine("WARN", "korr.tavo.vyn",
                                            "(Subscriber|Client) of vyn\\.(ps|rr)://\\S+ waits for its (publisher|server) "
                                            "at tcp://\\S+: no connection in [0-9.]+ s.*")));
    }
}

INSTANTIATE_TEST_SUITE_P(Bindings, TimeoutsUnderSignals, ::testing::Values("vyn", "dds", "opcua"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Bindings, SignalStorm, ::testing::Values("vyn", "dds", "opcua"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
