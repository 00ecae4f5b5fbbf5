// What a listener may do on a thread of the middleware, for every binding:
// ListenerEntitiesProgram's listener makes every kind of entity, lets go of
// every kind made beforehand and, over vyn, makes a blocking call, each step
// at once (within a second, three under the sanitizers: KESH_AT_ONCE_MS);
// what it made carries samples afterwards, and the program ends by itself. DDS refuses to make entities there (Fast DDS's receive
// thread would wait for a lock of its own), vyn makes them and refuses the
// blocking call (its reply would wait for the very thread the listener
// runs on), OPC UA makes them and publishes. A peer process publishes the
// topic the listener hears (DDS, vyn), a server process answers the vyn
// calls, node-opcua-server reports the OPC UA changes. KESH_ENDING_RUNS runs
// each (3 by default; 10 for a thorough run).
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Ports.hpp>
#include <keshxolif/opcua/GpMeasurements.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "TestServer.hpp"
#include "opcua/OpcUaEntityUri.hpp"

using kesh::testing::ChildProcess;
using std::chrono::seconds;

namespace {

// A step of the listener: what its line starts with, the texts its detail
// must hold.
struct Step {
    std::string what;
    std::vector<std::string> holds;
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
            {"made subscriber", {}},
            {"made most-recent-value subscriber", {}},
            {"published sample", {}},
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

int runs() {
    const char* runs = std::getenv("KESH_ENDING_RUNS");
    return runs != nullptr ? std::atoi(runs) : 3;
}

// Reads the program's lines and checks each against what the middleware's
// listener and main() must say.
void checkProgram(ChildProcess& program, const std::string& middleware) {
    const std::regex timedLine("(.*) in ([0-9]+) ms(: (.*))?");
    bool firstLine = true;
    for (const Step& step : listenerSteps(middleware)) {
        std::string line;
        // The first waits for discovery or the connections; each step after it
        // has KESH_AT_ONCE_MS, and gets ten seconds to say how long it took
        // when it is late.
        ASSERT_TRUE(program.readLine(line, seconds(firstLine ? 30 : 10)))
            << "the listener said nothing more; next: " << step.what;
        firstLine = false;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, timedLine)) << line;
        EXPECT_EQ(m[1].str(), step.what) << line;
        EXPECT_LT(std::stol(m[2].str()), KESH_AT_ONCE_MS) << line;
        for (const auto& text : step.holds) EXPECT_NE(m[4].str().find(text), std::string::npos) << line;
    }
    std::vector<std::string> carried;
    std::string line;
    while (program.readLine(line, seconds(30)) && line.rfind("longest listener call", 0) != 0) carried.push_back(line);
    EXPECT_EQ(carried, carriedLines(middleware));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, timedLine)) << "instead of the longest listener call: " << line;
    EXPECT_EQ(m[1].str(), "longest listener call returned");
    EXPECT_LT(std::stol(m[2].str()), KESH_AT_ONCE_MS) << line;
    ASSERT_TRUE(program.readLine(line, seconds(10)));
    EXPECT_EQ(line, "ended");
    const auto status = program.waitForExit(seconds(10));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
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
        ChildProcess program(args);
        checkProgram(program, middleware);
        if (HasFatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Middlewares, ListenerEntities, ::testing::Values("dds", "vyn", "opcua"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
