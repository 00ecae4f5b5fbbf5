// VynServer seen from a plain ZeroMQ DEALER, its executor, and the plug-in's
// factory operations through a fake binding library.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <boost/thread/future.hpp>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Ports.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "FakeBinding.hpp"
#include "VynTestSupport.hpp"

namespace {

using namespace quon::tavo;
using namespace std::chrono_literals;
using vyntest::Frames;

// Raw frames go from a DEALER over TCP to a running server, and the frames that come back are
// compared with expected ones. The fixture binds a server on a free port with an echo service, one
// that finishes on a worker thread and one that throws. A request is a topic frame, a header and a
// payload; a service is called with the payload still to be read from the socket, and a late reply
// comes back through the server's executor. The fixture's tests send one request at a time, so a
// reply is matched by its order. The remaining tests drive the executor directly, or go through
// the plug-in's entry points and check what the fake library captured or the text of the
// exception.
std::string topicFrame(const std::string& topic) { return util::createFrame0(util::topicNameHash(topic)); }

// Without a text the field stays unset rather than empty: the expected reply is compared byte for
// byte with what the server serialized.
std::string status(vyn::rr::CompletionCode code, const std::optional<std::string>& text = std::nullopt) {
    vyn::rr::ReplyHeader header;
    header.set_code(code);
    if (text) header.set_errortext(*text);
    return header.SerializeAsString();
}

// The server's reply header repeats the request's sampleSeq and typeHash.

// Completes its reply on another thread; the continuation is sent from the
// server's executor.
class LateService : public rr::VynRrEntity {
public:
    explicit LateService(rr::VynServer& server) : server_(server) {}
    // Destroying a joinable std::thread ends the program, so the workers are joined first. This
    // can take up to the 300 ms of a "slow" request.
    ~LateService() override {
        for (auto& worker : workers_) worker.join();
    }

    // Returns before the reply exists. The worker fulfils the promise, which hands the
    // continuation to the server's executor, and the continuation sends the reply there.
    void processRequest(zmq::socket_t& socket, const std::string& e1, const std::string& e2, const std::string& e3,
                        const vyn::rr::VynHeader&) override {
        // The payload has to be taken from the socket now, on the thread that owns it; the worker
        // gets a copy of the string and never touches the socket.
        const std::string request = util::readFrame(socket);
        ++received;
        boost::promise<std::string> promise;
        // The future is taken and its continuation attached before the promise moves into the
        // worker. The strings are captured by value because the caller's references end with this
        // call. The socket is captured by reference and must only be used on the server's thread,
        // as ZeroMQ sockets may not be shared between threads.
        promise.get_future().then(server_.getExecutor(), [this, &socket, e1, e2, e3](boost::future<std::string> done) {
            onServerThread = server_.isServerThread();
            if (!server_.sendReply(socket, e1, e2, e3, done.get())) ++refused;
        });
        workers_.emplace_back([promise = std::move(promise), request]() mutable {
            // 300 ms leaves a requester time to close its socket before the reply is sent; 20 ms
            // is enough to make the reply come from another thread without slowing the other
            // tests.
            std::this_thread::sleep_for(request == "slow" ? 300ms : 20ms);
            promise.set_value("late:" + request);
        });
    }

    // Written while the server handles requests and read by the test thread, hence atomic. The
    // flag keeps the result of the latest continuation; refused counts the replies for which
    // sendReply returned false.
    std::atomic<bool> onServerThread{false};
    std::atomic<int> received{0};
    std::atomic<int> refused{0};

private:
    rr::VynServer& server_;
    std::vector<std::thread> workers_;
};

// Throws with the payload frame still unread. The case that follows it in the table therefore also
// shows that the leftover frame is not taken for the start of the next request.
class ThrowingService : public rr::VynRrEntity {
public:
    void processRequest(zmq::socket_t&, const std::string&, const std::string&, const std::string&,
                        const vyn::rr::VynHeader&) override {
        throw std::runtime_error("boom");
    }
};

class VynServerTest : public ::testing::Test {
protected:
    // The order matters: the server must exist before the services that refer to it, and the
    // requester connects last because it asks the server for its endpoint.
    void SetUp() override {
        server = std::make_unique<rr::VynServer>(Uri("vyn.rr://127.0.0.1:" + port), tavo);
        std::shared_ptr<rr::VynRrEntity> echo = std::make_shared<vyntest::EchoService>(*server);
        // Kept under its own type so that tests can read its counters; the copy typed as the base
        // class is what gets registered. The server then shares ownership of it.
        late = std::make_shared<LateService>(*server);
        std::shared_ptr<rr::VynRrEntity> lateEntity = late;
        std::shared_ptr<rr::VynRrEntity> throwing = std::make_shared<ThrowingService>();
        server->registerService("/echo", echo);
        server->registerService("late", lateEntity);  // the same as "/late"
        server->registerService("/throws", throwing);

        // A reply that never comes ends the receive after 5 s instead of hanging the test. Linger
        // 0 discards unsent messages on close, which could otherwise hold up the end of the ZeroMQ
        // context.
        requester.set(zmq::sockopt::rcvtimeo, 5000);
        requester.set(zmq::sockopt::linger, 0);
        requester.connect(server->endpoint());
    }

    // Sends one request and takes the next message as its reply, without checking the sequence
    // number. It uses EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    Frames call(const Frames& request) {
        EXPECT_TRUE(kesh::testing::sendFrames(requester, request));
        return kesh::testing::receiveFrames(requester);
    }

    // Members are destroyed in reverse order, so the requester closes before the instance whose
    // context it uses is let go.
    std::shared_ptr<VynTavo> tavo = std::make_shared<VynTavo>();
    const std::string port = std::to_string(kesh::testing::freePort());
    std::unique_ptr<rr::VynServer> server;
    std::shared_ptr<LateService> late;
    zmq::socket_t requester{tavo->context(), zmq::socket_type::dealer};
};

TEST_F(VynServerTest, AnswersEachKindOfMessage) {
    struct Case {
        const char* what;
        Frames request;
        std::optional<Frames> reply;  // none: dropped without an answer
    };
    // Has a type hash but no sampleSeq, to tell a missing sequence number from one that is merely
    // zero or negative.
    vyn::rr::VynHeader noSeq;
    noSeq.set_typehash(1);
    // The cases run in order on one connection, so an unexpected extra reply would make the next
    // case fail. Replies must match whole: the request with sequence 3 and type hash 7 gets both
    // back, followed by a status frame. A heartbeat has an empty second frame and returns as the
    // same two frames; for an unknown service a third frame carries the code without a text. The
    // short topic frame has 7 bytes.
    const Case cases[] = {
        {"request", {topicFrame("/echo"), vyntest::header(1, 0), "a"},
         Frames{topicFrame("/echo"), vyntest::header(1, 0), "echo:a"}},
        {"request completed on another thread", {topicFrame("/late"), vyntest::header(2, 0), "b"},
         Frames{topicFrame("/late"), vyntest::header(2, 0), "late:b"}},
        {"service that throws", {topicFrame("/throws"), vyntest::header(3, 7), "c"},
         Frames{topicFrame("/throws"), vyntest::header(3, 7), status(vyn::rr::UNHANDLED_EXCEPTION, "boom")}},
        {"no such service", {topicFrame("/nobody"), vyntest::header(-4, 0), "d"},
         Frames{topicFrame("/nobody"), vyntest::header(-4, 0),
                status(vyn::rr::NO_SUCH_SERVICE,
                       "No service for topic id 0x" + util::hexStr(topicFrame("/nobody").substr(0, 4)) + " at " +
                           server->endpoint() +
                           ": the id is the hash of the service path asked for, and this server serves /echo, "
                           "/late, /throws")}},
        {"heartbeat", {topicFrame("/echo"), ""}, Frames{topicFrame("/echo"), ""}},
        {"heartbeat without service",
         {topicFrame("/nobody"), ""},
         Frames{topicFrame("/nobody"), "", status(vyn::rr::NO_SUCH_SERVICE)}},
        {"other protocol version", {util::createFrame0(util::topicNameHash("/echo"), 2), vyntest::header(5, 0), "e"},
         std::nullopt},
        {"short topic frame", {"1234567", vyntest::header(5, 0), "e"}, std::nullopt},
        {"header without sample sequence", {topicFrame("/echo"), noSeq.SerializeAsString(), "f"}, std::nullopt},
        {"no header", {topicFrame("/echo")}, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.reply) {
            EXPECT_EQ(call(c.request), *c.reply) << c.what;
            continue;
        }
        // What comes back first must be the answer to the request after it.
        EXPECT_TRUE(kesh::testing::sendFrames(requester, c.request));
        // 99 is used by no case in the table, so a reply to the request that should have been
        // dropped, which carries 5 or no sequence, cannot pass for the probe's.
        EXPECT_EQ(call({topicFrame("/echo"), vyntest::header(99, 0), "probe"}),
                  (Frames{topicFrame("/echo"), vyntest::header(99, 0), "echo:probe"}))
            << c.what;
    }
    // The "/late" case has been answered by now, and the continuation sets this flag before it
    // sends, so the value is final.
    EXPECT_TRUE(late->onServerThread);
}

TEST_F(VynServerTest, AReplyForARequesterThatHasGoneIsRefused) {
    {
        zmq::socket_t gone(tavo->context(), zmq::socket_type::dealer);
        gone.set(zmq::sockopt::linger, 0);
        gone.connect(server->endpoint());
        ASSERT_TRUE(kesh::testing::sendFrames(gone, {topicFrame("/late"), vyntest::header(1, 0), "slow"}));
        // The socket may close only once the request has arrived: with linger 0, closing earlier
        // could discard it unsent. The count rises before the worker starts its 300 ms sleep, so
        // the scope ends well before the reply is due.
        for (auto end = std::chrono::steady_clock::now() + 5s; late->received == 0 && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_EQ(late->received, 1);
    }
    // The reply finds no route (ZMQ_ROUTER_MANDATORY): sendReply says so
    // instead of ZeroMQ dropping it unseen, and the server serves on.
    for (auto end = std::chrono::steady_clock::now() + 5s; late->refused == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(late->refused, 1);
    // The fixture's requester has a connection of its own, which the failed reply must not have
    // disturbed.
    EXPECT_EQ(call({topicFrame("/echo"), vyntest::header(2, 0), "a"}).back(), "echo:a");
}

TEST_F(VynServerTest, UnregisteredServicesAreNoLongerServed) {
    ASSERT_EQ(call({topicFrame("/echo"), vyntest::header(1, 0), "a"}).back(), "echo:a");
    // Given without the slash, yet it removes the service registered as "/echo": names are brought
    // to the same form here as at registration.
    server->unregisterService("echo");
    const Frames reply = call({topicFrame("/echo"), vyntest::header(2, 0), "b"});
    vyn::rr::ReplyHeader status;
    ASSERT_TRUE(status.ParseFromString(reply.back()));
    // Just the code is compared, since the text also lists the services that remain.
    EXPECT_EQ(status.code(), vyn::rr::NO_SUCH_SERVICE);

    // Two names with one topic id cannot both be served; a name may be
    // registered again.
    std::shared_ptr<rr::VynRrEntity> echo = std::make_shared<vyntest::EchoService>(*server);
    EXPECT_NO_THROW(server->registerService("/echo", echo));
    EXPECT_NO_THROW(server->registerService("/echo", echo));
    EXPECT_EQ(call({topicFrame("/echo"), vyntest::header(3, 0), "c"}).back(), "echo:c");
}

TEST(VynServerSetUp, RefusesWhatItCannotBind) {
    auto tavo = std::make_shared<VynTavo>();
    const std::string port = std::to_string(kesh::testing::freePort());
    // Holds the port for the whole test, so that the first case fails on an address in use. The
    // others must be refused for their own reason, before any bind is tried.
    rr::VynServer first(Uri("vyn.rr://127.0.0.1:" + port), tavo);
    char name[256] = {};
    // One byte less than the buffer keeps the last zero in place, as gethostname need not
    // terminate a name that it cuts short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string hostName = name;
    // URI and a part of the expected error, with placeholders filled in below. Taken modulo 65536,
    // 70000 would be port 4464 and 131071 would be 65535, both of which could be bound, so the
    // range has to be checked on the number as written.
    const std::pair<const char*, const char*> cases[] = {
        {"vyn.rr://127.0.0.1:PORT", "Cannot bind server endpoint tcp://127.0.0.1:PORT"},
        {"vyn.ps://127.0.0.1:PORT", "is not a vyn.rr URI"},
        {"vyn.rr://0.0.0.0:PORT", "would bind every interface"},
        {"vyn.rr://localhost:PORT",
         "Uri vyn.rr://localhost:PORT names its host, localhost, by a name: a server binds an IP address, such as "
         "127.0.0.1 for this machine alone or the address of one of its interfaces, not a name"},
        {"vyn.rr://HOSTNAME:PORT", "names its host, HOSTNAME, by a name: a server binds an IP address"},
        {"vyn.rr://127.0.0.1", "has no host and port to bind"},
        // ZeroMQ would bind these modulo 65536, or a random port for 0.
        {"vyn.rr://127.0.0.1:70000/server", "Uri vyn.rr://127.0.0.1:70000/server has an invalid port"},
        {"vyn.rr://127.0.0.1:131071", "has an invalid port"},
        {"vyn.rr://127.0.0.1:99999999999", "has an invalid port"},
        {"vyn.rr://127.0.0.1:0", "has an invalid port"},
    };
    for (const auto& [text, error] : cases) {
        std::string uri = text;
        std::string expected = error;
        for (std::string* text : {&uri, &expected}) {
            // One replacement per string is enough, as no entry has PORT twice. It comes before
            // the host name is put in, so a machine whose name contains PORT keeps its name
            // unchanged.
            if (auto at = text->find("PORT"); at != std::string::npos) text->replace(at, 4, port);
            // The machine's own name.
            if (auto at = text->find("HOSTNAME"); at != std::string::npos) text->replace(at, 8, hostName);
        }
        try {
            // Just TavoException is caught; an exception of another type fails the test as well.
            rr::VynServer second(Uri(uri), tavo);
            ADD_FAILURE() << uri << " accepted";
        } catch (const TavoException& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
}

// Drives the executor without a server: the test thread plays the owner, and the callback that
// would wake the poller merely counts.
TEST(VynServerExecutor, RunsTasksOnItsOwnerOnly) {
    std::atomic<int> notified{0};
    rr::detail::pollable_thread_pool pool([&] { ++notified; });
    pool.setOwner(pthread_self());
    // Needs no lock: the tasks that run do so on this thread, and the other threads are joined
    // before it is read.
    std::vector<int> ran;

    // On the owner: at once, without a wake-up.
    pool.submit([&] { ran.push_back(1); });
    EXPECT_EQ(ran, std::vector<int>{1});
    EXPECT_EQ(notified, 0);

    // Elsewhere: queued in order, one wake-up each, run by the owner.
    std::thread([&] {
        pool.submit([&] { ran.push_back(2); });
        pool.submit([&] { ran.push_back(3); });
    }).join();
    EXPECT_EQ(notified, 2);
    // Still the one inline task: submitting from another thread has queued 2 and 3 but run
    // neither.
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_TRUE(pool.try_executing_one());
    EXPECT_TRUE(pool.try_executing_one());
    // False means that the queue is empty, which is how an owner knows when to stop draining it.
    EXPECT_FALSE(pool.try_executing_one());
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));

    // Closed: refused elsewhere without a wake-up, still run on the owner.
    pool.close();
    EXPECT_TRUE(pool.closed());
    std::thread([&] {
        // The refusal reaches the submitting thread as an exception, so task 4 is never queued.
        EXPECT_THROW(pool.submit([&] { ran.push_back(4); }), boost::concurrent::sync_queue_is_closed);
    }).join();
    EXPECT_EQ(notified, 2);
    pool.submit([&] { ran.push_back(5); });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 5}));

    // Once the owner has left, no thread runs tasks inline.
    pool.clearOwner();
    // This is the same thread that ran task 5 inline a moment ago. Without an owner it counts as
    // any other thread, and the closed queue refuses its task.
    EXPECT_THROW(pool.submit([&] { ran.push_back(6); }), boost::concurrent::sync_queue_is_closed);
}

TEST_F(VynServerTest, CloseLetsEveryServiceGoAndRefusesNewOnes) {
    // Completes a late request first, so that the service has a worker to join when it is
    // released.
    ASSERT_EQ(call({topicFrame("/late"), vyntest::header(1, 0), "a"}).back(), "late:a");
    std::weak_ptr<LateService> released = late;
    // Drops the fixture's reference; whatever still keeps the service alive is then on the
    // server's side, and close() must let go of it before it returns.
    late.reset();
    server->close();
    EXPECT_TRUE(released.expired());
    std::shared_ptr<rr::VynRrEntity> echo = std::make_shared<vyntest::EchoService>(*server);
    EXPECT_THROW(server->registerService("/echo", echo), TavoException);
    // Closing twice must be harmless, since the fixture destroys the server after this as well.
    EXPECT_NO_THROW(server->close());
}

TEST(VynPlugin, FactoryMakesServersOfTheUrisMiddleware) {
    KorrFactory factory;
    const std::string port = std::to_string(kesh::testing::freePort());
    // The path is no part of the bound address. That is why "/again" below collides with "/any" on
    // the same port while this server lives.
    std::shared_ptr<rr::Server> server = factory.getServer(Uri("vyn.rr://127.0.0.1:" + port + "/any"));
    auto vyn = std::dynamic_pointer_cast<rr::VynServer>(server);
    ASSERT_TRUE(vyn);
    EXPECT_EQ(vyn->endpoint(), "tcp://127.0.0.1:" + port);
    EXPECT_THROW(factory.getServer(Uri("vyn.rr://127.0.0.1:" + port + "/again")), TavoException);  // bound already
}

TEST(VynPlugin, FactoryReachesTheBindingEntryPoints) {
    KorrFactory factory;
    auto tavo = std::dynamic_pointer_cast<VynTavo>(factory.getTavo(Uri("vyn.ps://127.0.0.1:1/t")));
    ASSERT_TRUE(tavo);
    // The vyn.ps and vyn.rr schemes must lead to one shared instance, not to one each.
    EXPECT_EQ(factory.getTavo(Uri("vyn.rr://127.0.0.1:1/t")), tavo);
    EXPECT_EQ(tavo->middleware(), "vyn");
    const Properties defaults = tavo->getDefaultProperties();
    EXPECT_EQ(defaults, VynTavo::defaultProperties());
    for (const auto& [key, value] : Properties{{"vyn.ps.disableTypeHashCheck", "false"},
                                               {"vyn.ps.slowJoinerDelayMs", "0"},
                                               {"vyn.rr.callTimeoutSec", "0"},
                                               {"vyn.maxMessageSize", "67108864"},
                                               {"vyn.ps.sendHighWaterMark", "100000"},
                                               {"vyn.ps.receiveHighWaterMark", "100000"}}) {
        // A missing key makes at() throw, so a default that disappears fails the test just as a
        // changed one does.
        EXPECT_EQ(defaults.at(key), value) << key;
    }

    const Uri uri("vyn.ps://127.0.0.1:1/t");
    const Properties properties{{"k", "v"}};
    const std::vector<std::shared_ptr<ps::qos::QoS>> psQos{std::make_shared<ps::qos::Latency>()};
    // Two entries here against one in psQos, so the count captured below shows which list reached
    // the library.
    const std::vector<std::shared_ptr<rr::qos::QoS>> rrQos{std::make_shared<rr::qos::ReplyTime>(1s),
                                                           std::make_shared<rr::qos::ReplyTime>(2s)};
    const std::pair<const char*, std::function<void*()>> cases[] = {
        {"Publisher", [&] { return tavo->createPublisher("vyntestif", "vyntestif_Thing", uri, psQos, properties); }},
        {"Subscriber", [&] { return tavo->createSubscriber("vyntestif", "vyntestif_Thing", uri, psQos, properties); }},
        {"MrvSubscriber",
         [&] { return tavo->createMrvSubscriber("vyntestif", "vyntestif_Thing", uri, psQos, properties); }},
        {"Client", [&] { return tavo->createClient("vyntestif", "vyntestif_Echo", uri, rrQos, properties); }},
    };
    for (const auto& [role, create] : cases) {
        // The entry points return void*, and the fake library's objects are taken back as
        // Captured. The unique_ptr owns the object, so it is freed even when an expectation fails.
        std::unique_ptr<vyntest::Captured> captured(static_cast<vyntest::Captured*>(create()));
        EXPECT_EQ(captured->role, role);
        EXPECT_EQ(captured->uri, uri);
        EXPECT_EQ(captured->qosCount, std::string(role) == "Client" ? 2u : 1u);
        EXPECT_EQ(captured->properties, properties);
        EXPECT_EQ(captured->tavo, tavo);
    }
    std::unique_ptr<vyntest::Captured> entity(
        static_cast<vyntest::Captured*>(tavo->createDataEntity("vyntestif", "vyntestif_Thing")));
    EXPECT_EQ(entity->role, "DataEntity");

    try {
        tavo->createPublisher("vyntestif", "vyntestif_Absent", uri, psQos, properties);
        ADD_FAILURE() << "no exception";
    } catch (const TavoException& e) {
        // The error must name the symbol that was looked up, which is built from the role and the
        // type name: Publisher and vyntestif_Absent here.
        EXPECT_NE(std::string(e.what()).find("generated_vyn_Publisher_vyntestif_Absent"), std::string::npos);
    }
}

// Turns the outcome into a string, so one comparison covers both a wrong message and a missing
// exception. Exceptions of other types pass through and fail the test.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const TavoException& e) {
        return e.what();
    }
    return "no exception";
}

TEST(VynPlugin, LimitsHoldForTheInstanceAndInvalidValuesAreRefusedAnywhere) {
    // Of the instance: nothing below 1 stands for the default, and the
    // high-water marks are ints.
    const std::pair<std::string, std::string> invalid[] = {{"vyn.maxMessageSize", "0"},
                                                           {"vyn.ps.sendHighWaterMark", "-5"},
                                                           {"vyn.ps.receiveHighWaterMark", "lots"},
                                                           {"vyn.ps.receiveHighWaterMark", "2147483648"}};
    for (const auto& [key, value] : invalid) {
        // Starts from valid defaults and spoils one key, so the error can only come from that key.
        // 2147483648 is one more than the largest 32-bit int.
        Properties properties = VynTavo::defaultProperties();
        properties[key] = value;
        EXPECT_EQ(failureOf([&] { VynTavo tavo(properties); }), "Invalid value for property " + key + ": " + value);
    }

    // Of an entity: an invalid value is refused by every role; a valid one
    // that differs from the instance's makes the entity, and a warning says
    // that it has no effect.
    auto tavo = std::make_shared<VynTavo>();
    const Uri uri("vyn.ps://127.0.0.1:1/t");
    // If creation throws, made is still null and nothing needs freeing; otherwise the entity is
    // deleted at once, since this test looks only at errors and log messages.
    const auto create = [&](const std::string& role, const Properties& properties) {
        const std::vector<std::shared_ptr<ps::qos::QoS>> psQos;
        void* made = nullptr;
        if (role == "Publisher") made = tavo->createPublisher("vyntestif", "vyntestif_Thing", uri, psQos, properties);
        if (role == "Subscriber") made = tavo->createSubscriber("vyntestif", "vyntestif_Thing", uri, psQos, properties);
        if (role == "MrvSubscriber") {
            made = tavo->createMrvSubscriber("vyntestif", "vyntestif_Thing", uri, psQos, properties);
        }
        if (role == "Client") made = tavo->createClient("vyntestif", "vyntestif_Echo", uri, {}, properties);
        delete static_cast<vyntest::Captured*>(made);
    };
    for (const std::string role : {"Publisher", "Subscriber", "MrvSubscriber", "Client"}) {
        // A new capture for each role, so that one role's warning is not counted for the next. It
        // also covers the refusals below, which must throw without logging anything.
        kesh::testing::LogCapture log("korr.tavo.vyn.internal");
        for (const auto& [key, value] : invalid) {
            Properties properties = tavo->getDefaultProperties();
            properties[key] = value;
            EXPECT_EQ(failureOf([&] { create(role, properties); }), "Invalid value for property " + key + ": " + value)
                << role;
        }
        // The instance's own values, as the factory merges them in, say nothing.
        create(role, tavo->getDefaultProperties());
        EXPECT_TRUE(log.messages().empty()) << role;
        Properties other = tavo->getDefaultProperties();
        other["vyn.ps.receiveHighWaterMark"] = "5";
        create(role, other);
        // Comparing the whole list also checks that there is exactly one warning: the properties
        // left at the instance's values must not add others.
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"Property vyn.ps.receiveHighWaterMark=5 given to the " + role +
                                           " of vyn.ps://127.0.0.1:1/t has no effect: it is a limit of the vyn "
                                           "middleware instance, which uses 100000"});
    }

    // A client's heartbeat settings are its own, checked alike.
    auto handler = std::make_shared<vyntest::Recorder>();
    for (const std::string key : {"vyn.rr.heartbeatIntervalMs", "vyn.rr.heartbeatLiveness"}) {
        // Given alone, without the other defaults, so the check must cope with a partial set of
        // properties.
        EXPECT_EQ(failureOf([&] { tavo->registerClient("c", Uri("vyn.rr://127.0.0.1:1/s"), handler, {{key, "0"}}); }),
                  "Invalid value for property " + key + ": 0");
    }
}

TEST(VynPlugin, ServicesAreRegisteredThroughTheBindingEntryPoint) {
    auto tavo = std::make_shared<VynTavo>();
    rr::VynServer server(Uri("vyn.rr://127.0.0.1:" + std::to_string(kesh::testing::freePort())), tavo);
    std::shared_ptr<rr::RrEntity> service = std::make_shared<rr::RrEntity>();
    // A plain RrEntity cannot handle frames itself. The interface and type names select the entry
    // point in the binding library that makes it servable, and the "echo:x" expected below comes
    // back through it.
    server.registerService("/echo", service, "vyntestif", "vyntestif_Echo");

    std::shared_ptr<rr::RrEntity> none;
    // A null service must be refused at registration, not when the first request for it arrives.
    EXPECT_THROW(server.registerService("/other", none, "vyntestif", "vyntestif_Echo"), TavoException);

    // Declared after the instance and the server, so it closes before either of them is destroyed.
    zmq::socket_t requester(tavo->context(), zmq::socket_type::dealer);
    requester.set(zmq::sockopt::rcvtimeo, 5000);
    requester.set(zmq::sockopt::linger, 0);
    requester.connect(server.endpoint());
    ASSERT_TRUE(kesh::testing::sendFrames(requester, {topicFrame("/echo"), vyntest::header(1, 0), "x"}));
    EXPECT_EQ(kesh::testing::receiveFrames(requester).back(), "echo:x");
}

}  // namespace
