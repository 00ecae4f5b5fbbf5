// What a listener may do on a thread of the middleware, for every binding:
// ListenerEntitiesProgram's listener makes every kind of entity, lets go of
// every kind made beforehand and, over vyn, makes a blocking call, each step
// at once (within a second, three under the sanitizers: KESH_AT_ONCE_MS);
// what it made carries samples afterwards, and the program ends by itself.
// DDS refuses to make entities there (Fast DDS's receive thread would wait
// for a lock of its own), vyn makes them and refuses the blocking call (its
// reply would wait for the very thread the listener runs on), OPC UA makes
// them and publishes, waiting for the server's answers as it does anywhere
// else but never for the listener's thread. A peer process publishes the
// topic the listener hears (DDS, vyn), a server process answers the vyn
// calls, node-opcua-server reports the OPC UA changes. KESH_ENDING_RUNS runs
// each (3 by default; 10 for a thorough run).
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/EnvironmentSetting.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>
#include <keshxolif/opcua/GpMeasurements.hpp>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestServer.hpp"
#include "opcua/OpcUaEntityUri.hpp"

using kesh::testing::ChildProcess;
using kesh::testing::silentProgram;
using std::chrono::seconds;

namespace {

// A step of the listener: what its line starts with, the texts its detail
// must hold, and whether it waits for a server's answer, as OPC UA's makes
// and publish do inside a listener as anywhere else.
struct Step {
    std::string what;
    std::vector<std::string> holds;
    bool answered = false;
};

std::vector<Step> listenerSteps(const std::string& middleware) {
    const auto refusedInside = [](const std::string& kind) {
        return Step{"refused " + kind, {"cannot be made inside a listener", kind}};
    };
    if (middleware == "dds") {
        return {refusedInside("publisher"),
                refusedInside("instance publisher"),
                refusedInside("subscriber"),
                refusedInside("most-recent-value subscriber"),
                {"closed publisher", {}},
                {"closed instance publisher", {}},
                {"destroyed subscription", {}},
                {"closed subscriber", {}},
                {"destroyed most-recent-value subscriber", {}},
                {"returned from the listener", {}}};
    }
    if (middleware == "vyn") {
        return {{"made publisher", {}},
                {"made subscriber", {}},
                {"made most-recent-value subscriber", {}},
                {"made client", {}},
                {"closed publisher", {}},
                {"destroyed subscription", {}},
                {"closed subscriber", {}},
                {"destroyed most-recent-value subscriber", {}},
                {"closed client", {}},
                {"refused call", {"inside a vyn listener"}},
                {"returned from the listener", {}}};
    }
    return {{"made publisher", {}},
            {"made subscriber", {}, true},
            {"made most-recent-value subscriber", {}, true},
            {"published sample", {}, true},
            {"closed publisher", {}},
            {"destroyed subscription", {}},
            {"closed subscriber", {}},
            {"destroyed most-recent-value subscriber", {}},
            {"returned from the listener", {}}};
}

// What main() says once the listener has returned: the entities it made
// carry samples.
std::vector<std::string> carriedLines(const std::string& middleware) {
    if (middleware == "dds") return {"carried subscriber made afterwards"};
    std::vector<std::string> lines = {"carried subscriber", "carried most-recent-value subscriber",
                                      "carried publisher"};
    if (middleware == "vyn") lines.push_back("carried client");
    lines.push_back("carried subscriber made afterwards");
    return lines;
}

int runs() { return kesh::testing::settingFromEnvironment("KESH_ENDING_RUNS", 3); }

// Reads the timed lines of a listener, "<what> in <ms> ms[: <detail>]", one
// for each of `steps`: each must have taken less than `bound` ms, the last
// (the whole listener call) less than `lastBound` besides the steps that
// waited for a server. Those wait as long as the server takes to answer,
// which on two busy cores took two seconds: one that waited for the
// listener's own thread instead would wait until the client gives up, after
// KESH_OPCUA_WAIT_MS, and say so on its standard error; that is their bound.
// The first line waits for discovery or the connections; each later one
// gets ten seconds to say how long it took when it is late. A program that
// says nothing more is shown as it stands: its threads' stacks and its
// standard error.
void checkSteps(ChildProcess& program, const std::vector<Step>& steps, long bound, long lastBound) {
    const std::regex timedLine("(.*) in ([0-9]+) ms(: (.*))?");
    bool firstLine = true;
    long answered = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        std::string line;
        ASSERT_TRUE(program.readLine(line, seconds(firstLine ? 30 : 10)))
            << "the listener said nothing more; next: " << step.what << silentProgram(program);
        firstLine = false;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, timedLine)) << line;
        EXPECT_EQ(m[1].str(), step.what) << line;
        const long ms = std::stol(m[2].str());
        if (step.answered) {
            answered += ms;
            EXPECT_LT(ms, KESH_OPCUA_WAIT_MS) << line << ": as long as the client waits for a server";
        } else if (i + 1 == steps.size()) {
            EXPECT_LT(ms - answered, lastBound) << line << ", " << answered << " ms of it waiting for the server";
        } else {
            EXPECT_LT(ms, bound) << line;
        }
        for (const auto& text : step.holds) EXPECT_NE(m[4].str().find(text), std::string::npos) << line;
    }
}

// The program ends within `bound`, with status 0, and writes to its
// standard error only lines that `expectedErrors` matches (none by default).
void checkExit(ChildProcess& program, std::chrono::seconds bound, const std::string& expectedErrors = "") {
    const auto status = program.waitForExit(bound);
    ASSERT_TRUE(status.has_value()) << "the program did not end" << silentProgram(program);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_TRUE(kesh::testing::onlyExpectedErrors(program, expectedErrors));
}

void checkEnded(ChildProcess& program, std::chrono::seconds bound, const std::string& expectedErrors = "") {
    std::string line;
    ASSERT_TRUE(program.readLine(line, seconds(10))) << "the program did not say it ended" << silentProgram(program);
    EXPECT_EQ(line, "ended");
    checkExit(program, bound, expectedErrors);
}

// What the layer logs of the refusals that the listener is told of (DDS
// makes, the vyn call); OPC UA refuses nothing.
std::string refusalLines(const std::string& middleware) {
    using kesh::testing::logLine;
    if (middleware == "dds") {
        return logLine("ERROR", "korr.tavo.dds", "A DDS [a-z -]+ cannot be made inside a listener Uri: dds\\.ps://.*");
    }
    if (middleware == "vyn") {
        return logLine("ERROR", "korr.tavo.vyn",
                       "A vyn client's blocking call [A-Za-z.]+ cannot be made inside a vyn listener Uri: vyn\\.rr://.*");
    }
    return "";
}

// Reads the program's lines and checks each against what the middleware's
// listener and main() must say.
void checkProgram(ChildProcess& program, const std::string& middleware) {
    checkSteps(program, listenerSteps(middleware), KESH_AT_ONCE_MS, KESH_AT_ONCE_MS);
    if (::testing::Test::HasFatalFailure()) return;
    std::vector<std::string> carried;
    std::string line;
    bool said = false;
    while ((said = program.readLine(line, seconds(30))) && line.rfind("longest later listener call", 0) != 0) {
        carried.push_back(line);
    }
    EXPECT_EQ(carried, carriedLines(middleware));
    ASSERT_TRUE(said) << "the program said nothing more after: " << line << silentProgram(program);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("longest later listener call returned in ([0-9]+) ms")))
        << "instead of the longest later listener call: " << line;
    EXPECT_LT(std::stol(m[1].str()), KESH_AT_ONCE_MS) << line;
    checkEnded(program, seconds(10), refusalLines(middleware));
}

class ListenerEntities : public ::testing::TestWithParam<const char*> {};

TEST_P(ListenerEntities, AreMadeOrRefusedAndLetGoAtOnce) {
    const std::string middleware = GetParam();
    std::unique_ptr<opcuatest::TestServer> server;
    if (middleware == "opcua") {
        server = std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition",
                                                                                     KESHXOLIF_DEFINITION});
    }
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        std::vector<std::string> args = {KESH_LISTENER_ENTITIES_PROGRAM};
        std::vector<std::unique_ptr<ChildProcess>> peers;
        if (middleware == "opcua") {
            const std::string uri = opcuatest::entityUri<generated::opcua::keshxolif::GpMeasurements>(server->port());
            args.insert(args.end(), {uri, uri, uri});
        } else {
            std::string base;
            if (middleware == "dds") {
                base = "dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/listener-entities/";
                args.insert(args.end(), {base + "heard", base + "made", base + "before"});
            } else {
                const auto at = [](const std::string& topic) {
                    return "vyn.ps://127.0.0.1:" + kesh::testing::freePortText() + "/listener-entities/" + topic;
                };
                args.insert(args.end(), {at("heard"), at("made"), at("before")});
                const std::string port = kesh::testing::freePortText();
                peers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{KESH_TEST_SERVER, port}));
                ASSERT_TRUE(peers.back()->waitForLine("ready", seconds(20))) << "the GpCmds server did not start";
                args.push_back("vyn.rr://127.0.0.1:" + port + "/GpCmds");
            }
            peers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{KESH_LISTENER_ENDING_PEER, args[1], "publish"}));
        }
        ChildProcess program(args, ChildProcess::Ending::Kill, {}, ChildProcess::Errors::Kept);
        checkProgram(program, middleware);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ListenerEntities, ::testing::Values("dds", "vyn", "opcua"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class BacklogListener : public ::testing::TestWithParam<const char*> {};

// A vyn listener on the program's own thread, with its subscriber's queue
// held (the samples queued before subscribeAsync, or those that poll serves)
// while its publisher keeps sending: the poller, which has that
// subscriber's next sample, leaves it where it is and goes on meanwhile,
// bringing another subscriber's samples and making what the listener
// makes; the subscriber has every sample in order afterwards. A program
// that stands still is shown with its threads' stacks.
TEST_P(BacklogListener, LeavesThePollerFree) {
    const std::string mode = GetParam();
    const std::string port = kesh::testing::freePortText();
    ChildProcess server({KESH_TEST_SERVER, port});
    ASSERT_TRUE(server.waitForLine("ready", seconds(20))) << "the GpCmds server did not start";
    const std::string service = "vyn.rr://127.0.0.1:" + port + "/GpCmds";
    const std::vector<std::string> expected = {"listener on the calling thread",
                                               "heard other subscriber",
                                               "made most-recent-value subscriber",
                                               "made client",
                                               "returned from the listener",
                                               "carried every sample in order",
                                               "carried most-recent-value subscriber",
                                               "carried client"};
    const std::regex timedLine("(.*) in [0-9]+ ms(: .*)?");
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string topic = "vyn.ps://127.0.0.1:" + kesh::testing::freePortText() + "/backlog-listener/XY";
        ChildProcess program({KESH_BACKLOG_LISTENER_PROGRAM, topic, service, mode}, ChildProcess::Ending::Kill, {},
                             ChildProcess::Errors::Kept);
        for (const std::string& next : expected) {
            std::string line;
            ASSERT_TRUE(program.readLine(line, seconds(30)))
                << "the program said nothing more; next: " << next << silentProgram(program);
            std::smatch m;
            EXPECT_EQ(std::regex_match(line, m, timedLine) ? m[1].str() : line, next) << line;
        }
        checkEnded(program, seconds(10));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(QueuedEvents, BacklogListener, ::testing::Values("subscribeAsync", "poll"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

struct Reading {
    const char* middleware;
    // "remote": a listener of another process's samples; "write": one that a
    // publish of the program calls.
    const char* mode;
};

// What ListenerReadsProgram's listener says of each read: inside a listener
// nothing waits. A DDS read with a count and no time-out, which would wait
// until that many came, is refused; vyn refuses every read of the
// subscriber whose listener runs, which holds its queue.
std::vector<Step> readSteps(const Reading& reading) {
    const bool dds = std::string(reading.middleware) == "dds";
    const std::string withoutTimeout =
        std::string("subscriber's read without a time-out cannot be made inside a listener") +
        (std::string(reading.mode) == "write" ? " called by a write of this process" : "");
    std::vector<Step> steps;
    for (const std::string which : {"same", "other"}) {
        const auto read = [&](const std::string& what, bool waitsWithoutEnd) -> Step {
            const std::string of = what + " of " + which;
            if (!dds && which == "same") return {"refused " + of, {"while it holds its queue"}};
            if (dds && waitsWithoutEnd) return {"refused " + of, {withoutTimeout}};
            return {"returned " + of, {}};
        };
        steps.push_back(read("readDataEvents with a time-out", false));
        steps.push_back(read("readDataEvents with a count and a time-out", false));
        steps.push_back(read("readDataEvents with a count", true));
        steps.push_back(read("poll with a time-out", false));
    }
    steps.push_back({"returned readMostRecent with a time-out of same", {}});
    steps.push_back({"returned readMostRecent with a time-out of other", {}});
    steps.push_back({"returned from the listener", {}});
    return steps;
}

class ListenerReads : public ::testing::TestWithParam<Reading> {};

// Each read returns or is refused at once (KESH_LISTENER_STEP_MS: 100 ms,
// a second under the sanitizers) while peers keep publishing both topics,
// and the program ends by itself.
TEST_P(ListenerReads, ReturnOrAreRefusedAtOnce) {
    const Reading reading = GetParam();
    const bool dds = std::string(reading.middleware) == "dds";
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const auto at = [&](const std::string& topic) {
            return dds ? "dds.ps://" + std::to_string(kesh::testing::testDomain(0)) + "/listener-reads/" + topic
                       : "vyn.ps://127.0.0.1:" + kesh::testing::freePortText() + "/listener-reads/" + topic;
        };
        const std::string heard = at("heard");
        const std::string other = at("other");
        std::vector<std::unique_ptr<ChildProcess>> peers;
        if (std::string(reading.mode) == "remote") {
            peers.push_back(std::make_unique<ChildProcess>(
                std::vector<std::string>{KESH_LISTENER_ENDING_PEER, heard, "publish"}));
        }
        peers.push_back(
            std::make_unique<ChildProcess>(std::vector<std::string>{KESH_LISTENER_ENDING_PEER, other, "publish"}));
        ChildProcess program({KESH_LISTENER_READS_PROGRAM, heard, other, reading.mode}, ChildProcess::Ending::Kill, {},
                             ChildProcess::Errors::Kept);
        checkSteps(program, readSteps(reading), KESH_LISTENER_STEP_MS, KESH_AT_ONCE_MS);
        if (HasFatalFailure()) return;
        // DDS logs its refusals of reads without a time-out; vyn's of the
        // reads of the subscriber whose queue it holds go unlogged.
        checkEnded(program, seconds(10),
                   dds ? kesh::testing::logLine("ERROR", "korr.tavo.dds",
                                                "A DDS subscriber's read without a time-out cannot be made inside a "
                                                "listener( called by a write of this process)? Uri: dds\\.ps://.*")
                       : "");
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ListenerReads,
                         ::testing::Values(Reading{"dds", "remote"}, Reading{"dds", "write"},
                                           Reading{"vyn", "remote"}),
                         [](const ::testing::TestParamInfo<Reading>& info) {
                             return std::string(info.param.middleware) + "_" + info.param.mode;
                         });

class ListenerCloses : public ::testing::TestWithParam<const char*> {};

// A listener of each kind (a subscriber's, for another process's samples
// over DDS and vyn or for the OPC UA server's value; a vyn client's
// connection listener, told that its server has gone) closes entities of
// every binding, a DDS publisher whose reliable reader in another process
// has stopped answering among them: each close returns at once (KESH_LISTENER_STEP_MS), and the program
// ends by itself once the publisher's wait for acknowledgements has run out.
TEST_P(ListenerCloses, EntitiesOfEveryBindingAtOnce) {
    const std::string kind = GetParam();
    std::unique_ptr<opcuatest::TestServer> server;
    if (kind == "opcua") {
        server = std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition",
                                                                                     KESHXOLIF_DEFINITION});
    }
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string domain = std::to_string(kesh::testing::testDomain(1));
        std::vector<std::unique_ptr<ChildProcess>> peers;
        const std::string servicePort = kesh::testing::freePortText();
        peers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{KESH_TEST_SERVER, servicePort}));
        ASSERT_TRUE(peers.back()->waitForLine("ready", seconds(20))) << "the GpCmds server did not start";
        const std::string service = "vyn.rr://127.0.0.1:" + servicePort + "/GpCmds";
        std::string heard;
        std::unique_ptr<ChildProcess> watched;
        if (kind == "connection") {
            const std::string port = kesh::testing::freePortText();
            watched = std::make_unique<ChildProcess>(std::vector<std::string>{KESH_TEST_SERVER, port});
            ASSERT_TRUE(watched->waitForLine("ready", seconds(20))) << "the watched server did not start";
            heard = "vyn.rr://127.0.0.1:" + port + "/GpCmds";
        }
        if (kind == "dds") heard = "dds.ps://" + domain + "/kesh/close/heard";
        if (kind == "vyn") heard = "vyn.ps://127.0.0.1:" + kesh::testing::freePortText() + "/kesh/close/heard";
        if (kind == "opcua") heard = opcuatest::entityUri<generated::opcua::keshxolif::GpMeasurements>(server->port());
        if (kind == "dds" || kind == "vyn") {
            peers.push_back(
                std::make_unique<ChildProcess>(std::vector<std::string>{KESH_LISTENER_ENDING_PEER, heard, "publish"}));
        }
        ChildProcess reader({KESH_PLAIN_READER_PEER, domain, "kesh/close/", "XY"}, ChildProcess::Ending::Kill,
                            {"KESH_PEER_HOLD=1"});
        ChildProcess program({KESH_LISTENER_CLOSES_PROGRAM, kind, heard, domain, kesh::testing::freePortText(),
                              kesh::testing::freePortText(), service},
                             ChildProcess::Ending::CloseInput, {}, ChildProcess::Errors::Kept);
        ASSERT_TRUE(program.waitForLine("published", seconds(30)))
            << "the program did not publish" << silentProgram(program);
        ASSERT_TRUE(reader.waitForLine("held", seconds(60))) << "the reader did not take the first sample";
        // A matched reader that no longer answers: what is written now stays
        // unacknowledged, and the publisher's release would wait for it.
        reader.signal(SIGSTOP);
        program.send("stopped");
        if (watched) {
            ASSERT_TRUE(program.waitForLine("listening", seconds(30)))
                << "the program did not listen" << silentProgram(program);
            // Its client's connection listener hears that it is gone.
            watched->kill();
        }
        std::vector<Step> steps;
        for (const char* entity :
             {"DDS publisher", "DDS subscriber", "vyn publisher", "vyn subscriber", "vyn client", "vyn server"}) {
            steps.push_back({std::string("closed ") + entity, {}});
        }
        steps.push_back({"returned from the listener", {}});
        checkSteps(program, steps, KESH_LISTENER_STEP_MS, KESH_LISTENER_STEP_MS);
        if (HasFatalFailure()) return;
        // The end waits for the release of the publisher, which waits for
        // acknowledgements as long as dds.wait_for_ack.timeout_ms (2 s here)
        // and says that they did not come.
        checkEnded(program, seconds(20),
                   kesh::testing::logLine("WARN", "korr.tavo.dds", "Writer waiting for acknowledgment failed code:1"));
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Listeners, ListenerCloses, ::testing::Values("dds", "vyn", "opcua", "connection"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

class ListenerBurst : public ::testing::TestWithParam<const char*> {};

// A burst to a reliable reader of another process, its publisher closed in
// a DDS listener of another process's samples: a program that returns from
// the listener and ends at once on its own thread loses nothing, since the
// end waits for the release and its acknowledgements; one that ends inside
// the listener ends at once, without them (what the reader had not received
// by then is lost: they would arrive on the very thread that the listener
// holds). KESH_ENDING_RUNS programs (3; 10 for a thorough run).
TEST_P(ListenerBurst, EndsAsTheDocumentsSay) {
    const std::string end = GetParam();
    constexpr int length = 3000;
    for (int run = 0; run < runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        const std::string domain = std::to_string(kesh::testing::testDomain(2));
        const std::string heard = "dds.ps://" + domain + "/kesh/burst/heard";
        ChildProcess publisher({KESH_LISTENER_ENDING_PEER, heard, "publish"});
        ChildProcess reader({KESH_BURST_READER_PEER, domain, "kesh/burst/XY"}, ChildProcess::Ending::CloseInput);
        ChildProcess program({KESH_LISTENER_BURST_PROGRAM, domain, heard, end, std::to_string(length)},
                             ChildProcess::Ending::CloseInput, {}, ChildProcess::Errors::Kept);
        ASSERT_TRUE(reader.waitForLine("first", seconds(60))) << "the reader did not meet the writer";
        program.send("go");
        std::string line;
        ASSERT_TRUE(program.readLine(line, seconds(30)))
            << "the listener did not close the publisher" << silentProgram(program);
        ASSERT_EQ(line.rfind("closed in ", 0), 0u) << line;
        const auto closedAt = std::chrono::steady_clock::now();
        // The program's publisher waits up to 30 s for acknowledgements.
        checkExit(program, seconds(45));
        if (HasFatalFailure()) return;
        const auto ending = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  closedAt);
        // What has arrived has been acknowledged, or never will be.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        reader.send("count");
        ASSERT_TRUE(reader.readLine(line, seconds(10)));
        long received = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "received %ld", &received), 1) << line;
        if (end == "return") {
            EXPECT_EQ(received, length) << "lost " << length - received << " of " << length << "; it ended "
                                        << ending.count() << " ms after the close";
        } else {
            EXPECT_LE(received, length);
            EXPECT_LT(ending.count(), KESH_AT_ONCE_MS) << "ending inside the listener waited";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ListenerBurst, ::testing::Values("return", "exit"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
