// The listening sockets of vyn servers and publishers: a close waits for its
// own listener and for no other process's, a server closed by its own
// service is made again at once in the same process, a forked child keeps
// no listener of its parent's, a publisher closed and made again at full
// rate beside subscribers that come and go never ends its process, and
// peers that a process at its limit of open files cannot accept are logged,
// throttled. The other processes are kesh_listener_peer's (and
// kesh_lifecycle_peer's busy loop).
#include <sched.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

namespace {

using namespace std::chrono_literals;
using kesh::testing::ChildProcess;
using kesh::testing::freePortText;
using quon::tavo::KorrFactory;
using quon::tavo::TavoTypeTraits;
using quon::tavo::Uri;
namespace ps = quon::tavo::ps;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int SLOWER = 4;
#else
constexpr int SLOWER = 1;
#endif

KorrFactory& factory() { return KorrFactory::getInstance(); }

std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{KESH_LISTENER_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(all, ChildProcess::Ending::CloseInput, std::vector<std::string>{},
                                          ChildProcess::Errors::Kept);
}

bool soak() {
    const char* soak = std::getenv("KESH_SOAK");
    return soak != nullptr && std::string(soak) == "1";
}

// The last CPU this process may run on, with a loop that keeps it busy at
// the lowest priority, as a loaded machine does.
class BusyCpu {
public:
    BusyCpu() {
        cpu_set_t set;
        CPU_ZERO(&set);
        sched_getaffinity(0, sizeof set, &set);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) cpu_ = CPU_ISSET(cpu, &set) ? std::to_string(cpu) : cpu_;
        spinner_ = std::make_unique<ChildProcess>(std::vector<std::string>{KESH_LIFECYCLE_PEER, "spin", cpu_},
                                                  ChildProcess::Ending::CloseInput);
    }
    const std::string& cpu() const { return cpu_; }
    bool spinning() { return spinner_->waitForLine("spinning", 30s); }

private:
    std::string cpu_ = "0";
    std::unique_ptr<ChildProcess> spinner_;
};

std::unique_ptr<keshif::CplcCmdsSync> client(const std::string& port) {
    return factory().getClient<keshif::CplcCmdsSync>(Uri("vyn.rr://127.0.0.1:" + port + "/CplcCmds"),
                                                     {std::make_shared<quon::tavo::rr::qos::ReplyTime>(10s)});
}

// Two processes hand one endpoint to each other: the one that takes it makes
// its entity there every millisecond while the other closes, so that the
// port is taken by the other process the moment the close has let it go.
// Waiting for a listener that another process holds would cost that close
// a second; its own is gone within a few.
class Handover : public testing::TestWithParam<const char*> {};

TEST_P(Handover, EachCloseWaitsForItsOwnListenerAlone) {
    const std::string port = freePortText();
    std::unique_ptr<ChildProcess> sides[] = {peer({"handover", GetParam(), port}), peer({"handover", GetParam(), port})};
    sides[0]->send("take");
    ASSERT_TRUE(sides[0]->waitForLine("taken", 20s));
    long slowest = 0;
    for (int turn = 0; turn < 100; ++turn) {
        ChildProcess& holder = *sides[turn % 2];
        ChildProcess& taker = *sides[(turn + 1) % 2];
        taker.send("take");
        ASSERT_TRUE(taker.waitForLine("trying", 10s)) << "turn " << turn << ": " << taker.errors();
        holder.send("close");
        std::string closed;
        ASSERT_TRUE(holder.readLine(closed, 10s)) << "turn " << turn;
        ASSERT_EQ(closed.rfind("closed ", 0), 0u) << closed;
        const long micros = std::stol(closed.substr(7));
        slowest = std::max(slowest, micros);
        EXPECT_LT(micros, 50000L * SLOWER) << "turn " << turn;
        ASSERT_TRUE(taker.waitForLine("taken", 10s)) << "turn " << turn << ": " << taker.errors();
    }
    RecordProperty("slowest_close_us", std::to_string(slowest));
}

INSTANTIATE_TEST_SUITE_P(Kinds, Handover, testing::Values("server", "publisher"));

class ClosingPlc : public keshif::CplcCmds {
public:
    explicit ClosingPlc(std::promise<void>& returning) : returning_(returning) {}
    std::string PowerOn() override { return "on"; }
    // Closes its own server, as a station's "close" command does.
    std::string PowerOff() override {
        if (const auto own = server.lock()) own->close();
        returning_.set_value();
        return "off";
    }
    std::weak_ptr<quon::tavo::rr::Server> server;

private:
    std::promise<void>& returning_;
};

// The closed server's listener stays until its connections have lingered
// after its last reply; a make of the same process waits for it rather than
// be refused "Address already in use".
TEST(ServerClosedByItsService, IsMadeAgainAtOnceAndAnswers) {
    const std::string port = freePortText();
    const Uri uri("vyn.rr://127.0.0.1:" + port);
    std::shared_ptr<quon::tavo::rr::Server> server;
    auto returning = std::make_unique<std::promise<void>>();
    const auto serve = [&] {
        server = factory().getServer(uri);
        returning = std::make_unique<std::promise<void>>();
        auto service = std::make_shared<ClosingPlc>(*returning);
        service->server = server;
        server->registerService("CplcCmds", service, TavoTypeTraits<keshif::CplcCmds>::libraryName,
                                TavoTypeTraits<keshif::CplcCmds>::name);
    };
    serve();
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto caller = client(port);
        std::thread call([&] { EXPECT_EQ(caller->PowerOff(), "off"); });
        returning->get_future().wait();
        const std::shared_ptr<quon::tavo::rr::Server> closed = server;
        std::unique_ptr<std::promise<void>> closedReturning = std::move(returning);
        try {
            serve();
        } catch (const std::exception& e) {
            call.join();
            FAIL() << e.what();
        }
        call.join();
        EXPECT_EQ(client(port)->PowerOn(), "on");
    }
}

// As above, the server in a process of its own, and the make made while the
// closed server is still held, as `server = factory.getServer(...)` does;
// beside a busy CPU too, where the close's threads and ZeroMQ's wait their
// turn.
class ServerClosedByItsServiceInAPeer : public testing::TestWithParam<bool> {};

TEST_P(ServerClosedByItsServiceInAPeer, IsMadeAgainAtOnceWhileTheClosedOneIsHeld) {
    std::optional<BusyCpu> busy;
    if (GetParam()) {
        busy.emplace();
        ASSERT_TRUE(busy->spinning());
    }
    const std::string port = freePortText();
    auto serving = peer({"self-closing", port, busy ? busy->cpu() : "-"});
    ASSERT_TRUE(serving->waitForLine("up", 20s)) << serving->errors();
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(client(port)->PowerOff(), "off");
        std::string line;
        ASSERT_TRUE(serving->readLine(line, 20s)) << serving->errors();
        ASSERT_EQ(line, "remade");
        EXPECT_EQ(client(port)->PowerOn(), "on");
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, ServerClosedByItsServiceInAPeer, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "BesideABusyCpu" : "Quiet");
                         });

// A service that closes its own server and then makes a server or a
// publisher at that endpoint on its own thread (a restart command): the
// close ends only once the service has returned, so the make is refused at
// once, saying why, and the call that asked for the restart has its answer.
// Once the service has returned, the server is made again there.
class RestartFromItsService : public testing::TestWithParam<const char*> {};

TEST_P(RestartFromItsService, IsRefusedAtOnceAndTheCallIsAnswered) {
    const std::string port = freePortText();
    auto serving = peer({"restarting", port});
    ASSERT_TRUE(serving->waitForLine("up", 20s)) << serving->errors();
    const Uri uri("vyn.rr://127.0.0.1:" + port + "/DcsCmds");
    const std::regex refused("refused in ([0-9]+) ms: Cannot bind " + std::string(GetParam()) +
                             " endpoint tcp://127\\.0\\.0\\.1:" + port +
                             ": its listener is being closed by this very thread, .*");
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto restart = factory().getClient<keshif::DcsCmdsSync>(
            uri, {std::make_shared<quon::tavo::rr::qos::ReplyTime>(20s)});
        const std::string answer = restart->SetConfig(GetParam());
        std::smatch match;
        ASSERT_TRUE(std::regex_match(answer, match, refused)) << answer;
        EXPECT_LT(std::stol(match[1]), 200L * SLOWER) << answer;
        std::string line;
        ASSERT_TRUE(serving->readLine(line, 20s)) << serving->errors();
        ASSERT_EQ(line, "remade");
        EXPECT_EQ(factory().getClient<keshif::DcsCmdsSync>(uri, {std::make_shared<quon::tavo::rr::qos::ReplyTime>(10s)})
                      ->GetConfig(""),
                  "up");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestartFromItsService, testing::Values("server", "publisher"));

// A publisher made on the main thread at the endpoint of a server whose
// service closed it and then sleeps: the make waits for that close on the
// main thread alone. The process's subscriber, reading a peer elsewhere,
// hears every sample meanwhile; the sleeping service then calls another
// process's server through a client made before and one it makes itself,
// and its own caller gets that answer. A make there inside the
// subscriber's listener is refused at once.
TEST(PublisherMadeAtTheEndpointOfAServerItsServiceCloses, WaitsOnItsOwnThreadWhileTheRestGoesOn) {
    constexpr int SLEEP_MS = 1500;
    const std::string feedPort = freePortText();
    const std::string otherPort = freePortText();
    auto feed = peer({"feeding", feedPort});
    auto other = peer({"serving", otherPort});
    ASSERT_TRUE(feed->waitForLine("up", 20s)) << feed->errors();
    ASSERT_TRUE(other->waitForLine("up", 20s)) << other->errors();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string port = freePortText();
        auto program = peer({"close-sleeping", port, feedPort, otherPort, std::to_string(SLEEP_MS)});
        ASSERT_TRUE(program->waitForLine("up", 30s)) << program->errors();
        auto closing = factory().getClient<keshif::DcsCmdsSync>(
            Uri("vyn.rr://127.0.0.1:" + port + "/DcsCmds"), {std::make_shared<quon::tavo::rr::qos::ReplyTime>(30s)});
        EXPECT_EQ(closing->SetConfig("close"), "answered on on");
        std::string line;
        ASSERT_TRUE(program->readLine(line, 30s)) << program->errors();
        const std::regex made("publisher made in ([0-9]+) ms");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, made)) << line;
        // It waited for the close, which ends once the service has returned.
        EXPECT_GE(std::stol(match[1]), SLEEP_MS) << line;
        ASSERT_TRUE(program->readLine(line, 30s)) << program->errors();
        const std::regex gap("largest gap ([0-9]+) ms");
        ASSERT_TRUE(std::regex_match(line, match, gap)) << line;
        EXPECT_LT(std::stol(match[1]), 1000L) << line;
        // A listener's thread never waits for a service.
        ASSERT_TRUE(program->readLine(line, 30s)) << program->errors();
        EXPECT_EQ(line, "in a listener: refused Cannot bind publisher endpoint tcp://127.0.0.1:" + port +
                            ": a vyn server of this process there closes once its service has returned, and a make "
                            "inside a listener does not wait for a service: make it outside the listener");
    }
}

// A child forked without exec lives on while its parent closes its server or
// publisher and makes it again at once: the child's copies of the listening
// socket would keep the port taken as long as it lives.
class ForkedChild : public testing::TestWithParam<const char*> {};

TEST_P(ForkedChild, KeepsNoListenerOfItsParentOpen) {
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string port = freePortText();
        auto parent = peer({"forking", GetParam(), port});
        std::string line;
        ASSERT_TRUE(parent->readLine(line, 20s)) << parent->errors();
        EXPECT_EQ(line, "remade");
        ASSERT_TRUE(parent->readLine(line, 20s)) << parent->errors();
        EXPECT_EQ(line, "child ended with status 7");
        if (std::string(GetParam()) == "server") {
            EXPECT_EQ(client(port)->PowerOn(), "on");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ForkedChild, testing::Values("server", "publisher"));

// A publisher closed and made again every 20 ms while it publishes as fast
// as it can, beside subscriber processes that make, read and close
// subscribers there and are killed a moment after they start: ZeroMQ's
// sessions of the subscribers that go, half-way through a message, end while
// the publisher's listener closes. The process keeps running, and ends by
// itself.
TEST(PublisherRemadeAtFullRate, BesideSubscribersThatComeAndAreKilledKeepsRunning) {
    const std::string port = freePortText();
    auto publishing = peer({"remaking", port, "20"});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> lifeMs(200, 500);
    struct Subscribing {
        std::unique_ptr<ChildProcess> process;
        std::chrono::steady_clock::time_point killAt;
    };
    std::vector<Subscribing> subscribers;
    int killed = 0;
    const auto end = std::chrono::steady_clock::now() + (soak() ? 120s : 8s);
    while (std::chrono::steady_clock::now() < end) {
        for (auto& each : subscribers) {
            if (each.process && std::chrono::steady_clock::now() >= each.killAt) {
                each.process->kill();
                each.process.reset();
                ++killed;
            }
        }
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(),
                                         [](const Subscribing& each) { return !each.process; }),
                          subscribers.end());
        while (subscribers.size() < 4) {
            subscribers.push_back({std::make_unique<ChildProcess>(
                                       std::vector<std::string>{KESH_LISTENER_PEER, "subscribing", port}),
                                   std::chrono::steady_clock::now() + std::chrono::milliseconds(lifeMs(random))});
        }
        std::this_thread::sleep_for(10ms);
        const auto status = publishing->waitForExit(0ms);
        ASSERT_FALSE(status) << "the publisher ended with status " << *status << ": " << publishing->errors();
    }
    publishing->send("end");
    std::string line;
    ASSERT_TRUE(publishing->readLine(line, 30s)) << publishing->errors();
    EXPECT_EQ(line.rfind("remade ", 0), 0u) << line;
    const auto status = publishing->waitForExit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << ": " << publishing->errors();
    RecordProperty("subscribers_killed", std::to_string(killed));
    RecordProperty("publishers_remade", line.substr(7));
}

// ZeroMQ's own fault, mended in the ZeroMQ the project builds: a publisher's
// socket unbinds while its session of a subscriber has taken part of a
// multi-part message, and the subscriber resets its connection before the
// session has ended. ZeroMQ then aborted its process
// ("Resource temporarily unavailable (src/session_base.cpp:260)"), most
// often at the first or second unbind.
TEST(RebuiltZeroMq, AnUnbindAsAPeerThatTookPartOfAMessageGoesDoesNotAbort) {
    void* publishers = zmq_ctx_new();
    void* subscribers = zmq_ctx_new();
    ASSERT_TRUE(publishers && subscribers);
    const std::string frame(5000, 'x');
    const int rounds = soak() ? 1000 : 100;
    for (int round = 0; round < rounds; ++round) {
        void* pub = zmq_socket(publishers, ZMQ_PUB);
        const int mark = 100000;
        const int linger = 0;
        zmq_setsockopt(pub, ZMQ_SNDHWM, &mark, sizeof mark);
        zmq_setsockopt(pub, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_bind(pub, "tcp://127.0.0.1:0"), 0) << zmq_strerror(zmq_errno());
        char endpoint[256];
        size_t size = sizeof endpoint;
        zmq_getsockopt(pub, ZMQ_LAST_ENDPOINT, endpoint, &size);
        // A subscriber that reads nothing, with little room: the session
        // stops, part-way through a message, when the connection is full.
        void* sub = zmq_socket(subscribers, ZMQ_SUB);
        const int room = 4096;
        zmq_setsockopt(sub, ZMQ_RCVBUF, &room, sizeof room);
        zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0);
        zmq_setsockopt(sub, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_connect(sub, endpoint), 0);
        std::this_thread::sleep_for(20ms);
        for (int i = 0; i < 300; ++i) {
            zmq_send(pub, frame.data(), frame.size(), ZMQ_SNDMORE);
            zmq_send(pub, frame.data(), frame.size(), ZMQ_SNDMORE);
            zmq_send(pub, frame.data(), frame.size(), 0);
        }
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(zmq_unbind(pub, endpoint), 0);
        // The session's pipe is terminating until the publisher's thread
        // takes its commands; a close with unread data resets the connection.
        std::this_thread::sleep_for(500us);
        zmq_close(sub);
        std::this_thread::sleep_for(2ms);
        zmq_close(pub);
    }
    zmq_ctx_term(subscribers);
    zmq_ctx_term(publishers);
}

// The lines of `text` that say a peer could not connect.
std::vector<std::string> refusals(const std::string& text) {
    static const std::regex line("[^\n]*A peer could not connect to[^\n]*");
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) found.push_back(it->str());
    return found;
}

bool answers(const std::string& port) {
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        try {
            if (client(port)->PowerOn() == "on") return true;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    return false;
}

bool delivers(const std::string& port) {
    auto subscriber = factory().getSubscriber<keshif::XY>(Uri("vyn.ps://127.0.0.1:" + port + "/xy"));
    std::vector<std::shared_ptr<ps::DataEvent<keshif::XY>>> events;
    for (const auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
        events.clear();
        subscriber->readDataEvents(ps::DataEventFilter<keshif::XY>(), events, 0, 100ms);
        for (const auto& event : events) {
            if (event->hasValidData()) return true;
        }
    }
    return false;
}

struct Crowded {
    const char* kind;
    const char* crowd;
    const char* logged;
};

void PrintTo(const Crowded& c, std::ostream* out) { *out << c.kind; }

class CrowdPastTheLimit : public testing::TestWithParam<Crowded> {};

// A crowd of another process's connections, more than the process may open
// files for: the ones it cannot take wait in the listener's queue, and the
// process says so once, throttled; once the crowd has gone it serves again.
TEST_P(CrowdPastTheLimit, PeersThatCannotConnectAreLoggedOnceAndTheProcessServesAgain) {
    const Crowded c = GetParam();
    const std::string port = freePortText();
    auto limited = peer({"limited", c.kind, port, "64"});
    ASSERT_TRUE(limited->waitForLine("up", 20s)) << limited->errors();
    const std::string logged = std::string(c.logged) + " tcp://127.0.0.1:" + port +
                               ": its connection cannot be accepted: Too many open files (this process may hold 64 "
                               "open files";
    {
        auto crowd = peer({"crowd", c.crowd, port, "200"});
        ASSERT_TRUE(crowd->waitForLine("connecting", 20s));
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (refusals(limited->errors()).empty() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
        }
        // The owner looks again every second meanwhile: no line more.
        std::this_thread::sleep_for(3s);
        const std::vector<std::string> lines = refusals(limited->errors());
        ASSERT_EQ(lines.size(), 1u) << limited->errors();
        EXPECT_NE(lines[0].find(" ERROR korr.tavo.vyn.internal - " + logged), std::string::npos) << lines[0];
    }
    if (std::string(c.kind) == "server") {
        EXPECT_TRUE(answers(port)) << limited->errors();
    } else {
        EXPECT_TRUE(delivers(port)) << limited->errors();
    }
    EXPECT_EQ(refusals(limited->errors()).size(), 1u) << limited->errors();
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrowdPastTheLimit,
                         testing::Values(Crowded{"server", "dealer", "A peer could not connect to the vyn server at"},
                                         Crowded{"publisher", "sub",
                                                 "A peer could not connect to the vyn publisher endpoint"}),
                         [](const testing::TestParamInfo<Crowded>& info) { return std::string(info.param.kind); });

}  // namespace
