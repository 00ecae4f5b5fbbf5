// Servers and publishers made and closed again and again, each in a process of
// its own (kesh_lifecycle_peer): they keep no descriptor once closed, their
// endpoint is free for the next process as soon as close() or the destructor
// has returned, and no make of any binding ends the process at its limit of
// open files. KESH_SOAK=1 runs the long forms.
#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

#include "AtTheLimit.hpp"
#include "TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using kesh::testing::ChildProcess;
using kesh::testing::freePortText;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
namespace ps = quon::tavo::ps;

bool soak() {
    const char* soak = std::getenv("KESH_SOAK");
    return soak != nullptr && std::string(soak) == "1";
}

// Under the sanitizers a cycle takes several times as long.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWER = 4;
#else
constexpr int SLOWER = 1;
#endif

std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args,
                                   const std::vector<std::string>& environment = {}) {
    std::vector<std::string> all{KESH_LIFECYCLE_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(all, ChildProcess::Ending::CloseInput, environment,
                                          ChildProcess::Errors::Kept);
}

struct Cycles {
    const char* name;
    const char* kind;  // "alone", "client" or "clients" (20)
    int count;
    int threads;
    const char* openFiles;
    bool besideABusyCpu = false;
};

// The CPU the peers of a test share, the last one this process may run on.
std::string sharedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) last = CPU_ISSET(cpu, &set) ? cpu : last;
    return std::to_string(last);
}

// After a served call a server's close takes the half second that it keeps
// its connections after its last reply, and its listener's close little
// more. A close that waited out its listener's whole second of ZeroMQ's
// would take 1.5 s.
constexpr auto CLOSE_AFTER_A_CALL = std::chrono::milliseconds(500 + 300 * SLOWER);

// The servers of one program, made and closed; a client's call costs the
// half second a closing server keeps its connections after its last reply,
// so the calling ones run side by side. The open files are counted after
// each tenth of the cycles: after the first tenth they stay as they are.
// Beside a busy CPU, the program's threads and ZeroMQ's wait their turn.
TEST(ServerLifecycle, ServersMadeAndClosedAgainAndAgainKeepNoDescriptor) {
    const std::vector<Cycles> runs =
        soak() ? std::vector<Cycles>{{"alone", "alone", 5000, 1, "-"},
                                     {"with a client's call", "client", 5000, 25, "-"},
                                     {"with a client's call, beside a busy CPU", "client", 600, 10, "-", true},
                                     {"after 20 clients' calls", "clients", 100, 1, "-"},
                                     {"alone, 256 open files", "alone", 1000, 1, "256"},
                                     {"with a client's call, 256 open files", "client", 1000, 10, "256"}}
               : std::vector<Cycles>{{"alone", "alone", 2000 / SLOWER, 1, "-"},
                                     {"with a client's call", "client", 100, 10, "-"},
                                     {"with a client's call, beside a busy CPU", "client", 100, 10, "-", true},
                                     {"after 20 clients' calls", "clients", 20, 1, "-"},
                                     {"alone, 256 open files", "alone", 1000 / SLOWER, 1, "256"},
                                     {"with a client's call, 256 open files", "client", 40, 4, "256"}};
    for (const Cycles& run : runs) {
        SCOPED_TRACE(run.name);
        std::string ports = freePortText();
        for (int t = 1; t < run.threads; ++t) ports += "," + freePortText();
        std::vector<std::string> args{"cycles", ports, std::to_string(run.count), run.kind, run.openFiles};
        std::unique_ptr<ChildProcess> spinner;
        if (run.besideABusyCpu) {
            const std::string cpu = sharedCpu();
            spinner = peer({"spin", cpu});
            ASSERT_TRUE(spinner->waitForLine("spinning", 30s));
            args.push_back(cpu);
        }
        const auto cycles = peer(args);
        std::vector<int> open;
        std::string line;
        while (cycles->readLine(line, 600s) && line.rfind("FDS ", 0) == 0) {
            open.push_back(std::stoi(line.substr(line.rfind(' ') + 1)));
        }
        std::smatch done;
        ASSERT_TRUE(std::regex_match(line, done, std::regex("DONE ([0-9]+), the longest close ([0-9]+) ms"))) << line;
        EXPECT_EQ(done[1], std::to_string(run.count));
        if (std::string(run.kind) != "alone") {
            EXPECT_LT(std::stol(done[2]), CLOSE_AFTER_A_CALL.count()) << "ms, the longest close";
        }
        ASSERT_EQ(open.size(), 10u);
        EXPECT_LE(open.back(), open.front()) << "open files after the first tenth of the cycles and at the end";
        EXPECT_TRUE(kesh::testing::onlyExpectedErrors(*cycles));
        const auto status = cycles->waitForExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

// Two processes that take an endpoint in turn, each making its server or
// publisher again once the other's close (or destructor) has returned, or at
// once after its own. They share one CPU with a process that keeps it busy,
// as a loaded machine does: ZeroMQ's thread that closes a listener then
// waits its turn, and a close that returned before it had would leave the
// port taken (hundreds of the makes of a thousand, measured so).
class Turns {
public:
    explicit Turns(const std::string& kind) : port_(freePortText()) {
        const std::string cpu = sharedCpu();
        spinner_ = peer({"spin", cpu});
        for (const char* name : {"1", "2"}) peers_.push_back(peer({"endpoint", kind, port_, name, cpu}));
    }

    const std::string& port() const { return port_; }
    bool spinning() { return spinner_->waitForLine("spinning", 30s); }

    // What process `who` says to `command`: "up <n>", "closed", or what it
    // said instead.
    std::string tell(int who, const std::string& command) {
        peers_[who]->send(command);
        std::string line;
        return peers_[who]->readLine(line, 30s) ? line : "nothing";
    }

    ::testing::AssertionResult endedQuietly() {
        for (auto& each : peers_) {
            if (auto result = kesh::testing::onlyExpectedErrors(*each); !result) return result;
        }
        return ::testing::AssertionSuccess();
    }

private:
    const std::string port_;
    std::unique_ptr<ChildProcess> spinner_;
    std::vector<std::unique_ptr<ChildProcess>> peers_;
};

constexpr int TURNS = 1000;

// Checks after every fiftieth make (a call makes the closing server keep its
// connections half a second), after every make with KESH_SOAK=1.
bool checkAfter(int n) { return soak() || n % 50 == 0; }

// Turn n: the entity goes by close() or by its destructor, in turn, and the
// next is made by the other process twice, then by the same one twice.
// `check(holder, incarnation)` looks at the entity made last.
template <class Check>
void takeTurns(Turns& turns, Check check) {
    ASSERT_TRUE(turns.spinning());
    int holder = 0;
    std::vector<int> incarnations{0, 0};
    ASSERT_EQ(turns.tell(holder, "make"), "up 1");
    incarnations[holder] = 1;
    int refused = 0;
    for (int n = 1; n <= TURNS && refused < 5; ++n) {
        if (checkAfter(n)) {
            check(holder, incarnations[holder], n);
        }
        const std::string letGo = n % 2 == 0 ? "close" : "drop";
        const int next = (n / 2) % 2;
        std::string made;
        if (next == holder) {
            made = turns.tell(holder, letGo + " and make");
        } else {
            ASSERT_EQ(turns.tell(holder, letGo), "closed") << "turn " << n;
            holder = next;
            made = turns.tell(holder, "make");
        }
        if (made != "up " + std::to_string(++incarnations[holder])) {
            ADD_FAILURE() << "turn " << n << ": " << made;
            ++refused;
        }
    }
    EXPECT_TRUE(turns.endedQuietly());
}

TEST(ServerLifecycle, AClosedServersEndpointIsFreeForTheNextServerAtOnce) {
    Turns turns("server");
    auto client = KorrFactory::getInstance().getClient<keshif::CplcCmdsSync>(
        Uri("vyn.rr://127.0.0.1:" + turns.port() + "/CplcCmds"),
        {std::make_shared<quon::tavo::rr::qos::ReplyTime>(10s)});
    // The server made last, no other, answers: its process and incarnation.
    // A call that leaves before the client has heard that the connection to
    // the server closed before goes with that connection, and fails as lost
    // ("Client disconnected"; the closed server ran nothing after its close
    // began): it is made again.
    takeTurns(turns, [&](int holder, int incarnation, int n) {
        std::string answer;
        for (int attempt = 0; attempt < 3; ++attempt) {
            try {
                answer = client->PowerOn();
                break;
            } catch (const std::exception& e) {
                answer = e.what();
                if (answer != "Client disconnected") break;
            }
        }
        EXPECT_EQ(answer, std::to_string(holder + 1) + " " + std::to_string(incarnation)) << "turn " << n;
    });
    client->close();
}

TEST(PublisherLifecycle, AClosedPublishersEndpointIsFreeForTheNextPublisherAtOnce) {
    Turns turns("publisher");
    auto subscriber =
        KorrFactory::getInstance().getSubscriber<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + turns.port() + "/xy"));
    // A sample of the publisher made last: x its incarnation, y its process.
    takeTurns(turns, [&](int holder, int incarnation, int n) {
        std::vector<std::shared_ptr<ps::DataEvent<keshif::XY>>> events;
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            events.clear();
            subscriber->readDataEvents(ps::DataEventFilter<keshif::XY>(), events, 0, 100ms);
            for (const auto& event : events) {
                const auto& sample = *event->getData();
                if (sample.getX() == incarnation && sample.getY() == holder + 1) return;
            }
        }
        ADD_FAILURE() << "turn " << n << ": no sample of the publisher made last";
    });
    subscriber->close();
}

// A server or publisher destroyed as soon as its make has returned: its
// endpoint is free for another process once the destructor has returned
// (the publisher's make must not leave its end to the middleware's thread,
// which may still hold it for the event the make waited for). The peer runs
// on every CPU the test may use, where that thread and the program's run
// side by side.
class DroppedAsSoonAsMade : public ::testing::TestWithParam<const char*> {};

TEST_P(DroppedAsSoonAsMade, LeavesItsEndpointFreeForAnotherProcess) {
    const std::string port = freePortText();
    auto endpoint = peer({"endpoint", GetParam(), port, "1", "-"});
    const int times = soak() ? 10000 : 1000;
    int taken = 0;
    for (int n = 0; n < times; ++n) {
        endpoint->send("make and drop");
        std::string line;
        ASSERT_TRUE(endpoint->readLine(line, 30s)) << "make " << n;
        ASSERT_EQ(line, "closed") << "make " << n;
        if (kesh::testing::bindLoopback(std::stoi(port)) == 0) ++taken;
    }
    EXPECT_EQ(taken, 0) << "of " << times << " drops, the port still taken after these";
    // The peer's keeper, a subscriber of the endpoint, meets servers there
    // alone, never a publisher: once the drops have taken their first
    // seconds it says that it waits.
    const std::string keeperWaits =
        std::string(GetParam()) == "server"
            ? kesh::testing::logLine("WARN", "korr.tavo.vyn",
                                     "Subscriber of vyn\\.ps://127\\.0\\.0\\.1:" + port +
                                         "/xy waits for its publisher at tcp://127\\.0\\.0\\.1:" + port +
                                         ": no connection in [0-9.]+ s.*")
            : "";
    EXPECT_TRUE(kesh::testing::onlyExpectedErrors(*endpoint, keeperWaits));
}

INSTANTIATE_TEST_SUITE_P(ServerAndPublisher, DroppedAsSoonAsMade, ::testing::Values("server", "publisher"),
                         [](const auto& info) { return std::string(info.param); });

// Under UndefinedBehaviorSanitizer (built with AddressSanitizer here) a
// process at its limit has the sanitizer report sound objects as misread
// (AtTheLimit.hpp), and the report may change errno between a failing call
// and its reading: a refusal then names that error instead.
#ifdef __SANITIZE_ADDRESS__
constexpr bool NAMES_ITS_ERROR = false;
#else
constexpr bool NAMES_ITS_ERROR = true;
#endif

// What a process at its limit of open files logs as it refuses a make
// there: the layer's errors that name the limit, or the OPC UA client's
// warning of a first connection that could not be made. Under the
// sanitizer the error may be the one its report leaves behind (its isatty's).
std::string refusalsAtTheLimit() {
    const std::string error = NAMES_ITS_ERROR ? "Too many open files" : "(Too many open files|Inappropriate ioctl for device)";
    return kesh::testing::logLine("ERROR", "korr.tavo", ".*: " + error + ".*") + "|" +
           kesh::testing::logLine("WARN", "korr.tavo.opcua.client", "Cannot connect to .*: .*" + error + "; retrying");
}

// Every kind of entity of every binding, as the peer names them.
#define EVERY_KIND_AT_THE_LIMIT                                                                              \
    ::testing::Values("vyn-server", "vyn-publisher", "vyn-subscriber", "vyn-mrv", "vyn-client", "dds-publisher", \
                      "dds-subscriber", "dds-mrv", "opcua-publisher", "opcua-subscriber", "opcua-polled",         \
                      "opcua-mrv")

std::string kindName(const ::testing::TestParamInfo<const char*>& info) {
    std::string name = info.param;
    for (char& c : name) c = c == '-' ? '_' : c;
    return name;
}

// Every kind of entity of every binding, made with no descriptor to spare,
// one, two ... 24: refused, or made; never the end of the process. First as
// the first entity of its middleware, then beside a publisher and a
// subscriber of it, which carry samples before and after.
class MadeAtTheLimit : public ::testing::TestWithParam<const char*> {};

TEST_P(MadeAtTheLimit, IsRefusedOrMadeAndWhatWasMadeKeepsWorking) {
    const std::string kind = GetParam();
    std::unique_ptr<opcuatest::TestServer> server;
    std::string port = freePortText();
    if (kind.rfind("opcua", 0) == 0) {
        server = std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition", KESHXOLIF_DEFINITION});
        port = std::to_string(server->port());
    }
    // Fast DDS leaks what a participant that could not be made had taken.
    const std::string leaks = std::string("LSAN_OPTIONS=intercept_tls_get_addr=0:print_suppressions=0:suppressions=") +
                              KESH_SANITIZER_DIR + "/lsan-at-the-limit.supp";
    const auto squeezed = peer({"squeeze", kind, port, std::to_string(kesh::testing::testDomain(0))}, {leaks});
    const bool vyn = kind.rfind("vyn", 0) == 0;
    // The project's text, in a vyn refusal: the limit and how to raise it.
    const std::string limit =
        "Too many open files (this process may hold 512 open files, which its vyn sockets and connections share";
    // Or the loader's, when the plug-in or the binding library could not be
    // opened.
    const std::regex loader(".*cannot open shared object file: Too many open files.*");
    std::vector<std::string> lines;
    int made = 0;
    for (std::string line; squeezed->readLine(line, 120s);) {
        lines.push_back(line);
        if (line == "works after" || line == "fails after") break;
        if (line.rfind("free ", 0) != 0) continue;
        const std::string outcome = line.substr(line.find(": ") + 2);
        if (outcome == "made") {
            ++made;
        } else {
            // A TavoException that names the limit.
            EXPECT_EQ(outcome.rfind("refused ", 0), 0u) << line;
            EXPECT_EQ(outcome.rfind("refused, not a TavoException", 0), std::string::npos) << line;
            if (NAMES_ITS_ERROR) EXPECT_NE(outcome.find("Too many open files"), std::string::npos) << line;
            if (vyn && NAMES_ITS_ERROR && !std::regex_match(outcome, loader)) {
                EXPECT_NE(outcome.find(limit), std::string::npos) << line;
            }
        }
    }
    ASSERT_GE(lines.size(), 52u) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(lines[25], "works before");
    EXPECT_EQ(lines.back(), "works after");
    // With room enough, it is made, alone and beside.
    EXPECT_EQ(lines[24], "free 24 alone: made");
    EXPECT_EQ(lines[50], "free 24 beside: made");
    EXPECT_GT(made, 2);
    static const std::regex refusals(refusalsAtTheLimit());
    EXPECT_TRUE(
        vyntest::endedAsExpectedAtTheLimit(squeezed->errors(), squeezed->waitForExit(30s), true, refusals));
}

INSTANTIATE_TEST_SUITE_P(EveryBinding, MadeAtTheLimit, EVERY_KIND_AT_THE_LIMIT, kindName);

// What a make at the limit of open files may come to: made, or refused by a
// TavoException that says so.
::testing::AssertionResult madeOrRefusedSayingSo(const std::string& line, const std::string& what) {
    if (line.rfind(what + ": ", 0) != 0) return ::testing::AssertionFailure() << "no " << what << ": " << line;
    const std::string outcome = line.substr(what.size() + 2);
    if (outcome == "made") return ::testing::AssertionSuccess();
    if (outcome.rfind("refused ", 0) == 0 && outcome.find("Too many open files") != std::string::npos) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << line;
}

// Every kind of entity of every binding, made by a process of its own under
// a limit of 128 open files with 0 to 30 of them left: the first of its
// middleware in the process, then another beside it; each refused with a
// TavoException that names the limit, or made. Once 80 more are free the
// next is made, and nothing is logged. KESH_SOAK=1 runs every count ten
// times; otherwise a sample of them once.
class MadeUnderALimit : public ::testing::TestWithParam<const char*> {};

TEST_P(MadeUnderALimit, IsRefusedSayingSoOrMadeAndMadeOnceFilesAreFree) {
    const std::string kind = GetParam();
    std::unique_ptr<opcuatest::TestServer> server;
    std::string port = freePortText();
    const std::string laterPort = freePortText();
    if (kind.rfind("opcua", 0) == 0) {
        server = std::make_unique<opcuatest::TestServer>(0, std::vector<std::string>{"--definition", KESHXOLIF_DEFINITION});
        port = std::to_string(server->port());
    }
    const std::string domain = std::to_string(kesh::testing::testDomain(0));
    const std::string leaks = std::string("LSAN_OPTIONS=intercept_tls_get_addr=0:print_suppressions=0:suppressions=") +
                              KESH_SANITIZER_DIR + "/lsan-at-the-limit.supp";
    std::vector<int> counts;
    for (int free = 0; free <= 30; ++free) {
        if (soak() || free <= 4 || free % 4 == 0 || free == 30) counts.push_back(free);
    }
    const int repetitions = soak() ? 10 : 1;
    // Its refusals, and its line before the last make.
    static const std::regex refusal(refusalsAtTheLimit() + "|80 freed");
    for (const int free : counts) {
        for (int run = 0; run < repetitions; ++run) {
            SCOPED_TRACE("free " + std::to_string(free) + ", run " + std::to_string(run));
            const auto limited = peer({"limit", kind, port, laterPort, domain, std::to_string(free)}, {leaks});
            std::vector<std::string> lines;
            for (std::string line; lines.size() < 3 && limited->readLine(line, 60s);) lines.push_back(line);
            ASSERT_EQ(lines.size(), 3u) << (lines.empty() ? "nothing" : lines.back()) << "\n" << limited->errors();
            EXPECT_TRUE(madeOrRefusedSayingSo(lines[0], "first"));
            EXPECT_TRUE(madeOrRefusedSayingSo(lines[1], "later"));
            EXPECT_EQ(lines[2], "freed: made");
            const auto status = limited->waitForExit(30s);
            const std::string errors = limited->errors();
            const auto freed = errors.find("80 freed\n");
            ASSERT_NE(freed, std::string::npos) << errors;
            EXPECT_EQ(errors.find(" ERROR ", freed), std::string::npos) << errors;
            EXPECT_TRUE(vyntest::endedAsExpectedAtTheLimit(errors, status, true, refusal));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBinding, MadeUnderALimit, EVERY_KIND_AT_THE_LIMIT, kindName);

}  // namespace
