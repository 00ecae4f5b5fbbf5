// Services answering commands end to end: a server process serves every
// command interface, clients in this process call them.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynClients.hpp>
#include <keshif/vyn/KeshifVynTestSupport.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/rr/ServerContextVyn.hpp>
#include <tavo/rr/ServiceAdapter.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynServer.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/proto/Keshif.pb.h>

using quon::tavo::KorrFactory;
using quon::tavo::Uri;

namespace {

// Calls a server process through typed clients and hand-built ZeroMQ frames, and checks replies,
// error classes, concurrency and disconnection. The fixture starts one server for its whole suite
// and shares it through static members, so its tests must leave that server serving; several end
// with an ordinary call to prove it. The test that kills its server starts a separate process. The
// last tests need no server process: they exercise registration, the adapter that turns a blocking
// call into a ready future, and the server context directly.
class Station : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        port = kesh::testing::freePort();
        server = std::make_unique<kesh::testing::ChildProcess>(
            std::vector<std::string>{TEST_SERVER, std::to_string(port)});
        ASSERT_TRUE(server->waitForLine("ready", std::chrono::seconds(20)));
    }
    // Ends the child with the suite; as a static member it would otherwise live until the program
    // exits.
    static void TearDownTestSuite() { server.reset(); }

    static Uri uri(const std::string& service) {
        return Uri("vyn.rr://127.0.0.1:" + std::to_string(port) + service);
    }

    template <typename Client>
    static std::unique_ptr<Client> client(const std::string& service,
                                          std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos = {}) {
        auto made = KorrFactory::getInstance().getClient<Client>(uri(service), qos);
        // Wait until the server answers, so that no call races the connection.
        EXPECT_EQ(made->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        return made;
    }

    static inline int port = 0;
    static inline std::unique_ptr<kesh::testing::ChildProcess> server;
};

// Takes the future by value because get() uses it up. Handlers are tried in order, so
// TavoException stands last and gets only what the more specific ones above did not match; an
// exception of another kind passes through to the test.
std::string errorOf(boost::future<std::string> result) {
    try {
        result.get();
        return "no error";
    } catch (const vuqif::VuqException& e) {
        return std::string("VuqException ") + e.getDesc();
    } catch (const quon::tavo::HashMismatchException& e) {
        return std::string("HashMismatchException ") + e.what();
    } catch (const quon::tavo::UnhandledRemoteException& e) {
        return std::string("UnhandledRemoteException ") + e.what();
    } catch (const quon::tavo::DataEntityNullException& e) {
        return std::string("DataEntityNullException ") + e.what();
    } catch (const quon::tavo::TavoException& e) {
        return std::string("TavoException ") + e.what();
    }
}

}  // namespace

TEST_F(Station, EveryMethodOfEveryInterfaceAnswers) {
    // The keys must equal the interfaceName of the rows below, since at() throws for a name that
    // is not there.
    std::map<std::string, std::unique_ptr<quon::tavo::rr::ClientRrEntity>> clients;
    clients["ObpCmds"] = client<keshif::ObpCmdsAsync>("/ObpCmds");
    clients["GpCmds"] = client<keshif::GpCmdsAsync>("/GpCmds");
    clients["CplcCmds"] = client<keshif::CplcCmdsAsync>("/CplcCmds");
    clients["RecCmds"] = client<keshif::RecCmdsAsync>("/RecCmds");
    clients["DcsCmds"] = client<keshif::DcsCmdsAsync>("/DcsCmds");
    clients["CsCmds"] = client<keshif::CsCmdsAsync>("/CsCmds");
    clients["HmpsCmds"] = client<keshif::HmpsCmdsAsync>("/HmpsCmds");
    clients["PacCmds"] = client<keshif::PacCmdsAsync>("/PacCmds");
    const auto calls = keshif::testing::allMethodCalls();
    // Pins the size of the table, so that a row lost from it is noticed instead of shortening the
    // loop unseen.
    ASSERT_EQ(calls.size(), 33u);
    for (const auto& row : calls) {
        auto result = row.invoke(*clients.at(row.interfaceName));
        // The bounded wait comes first, because get() on a reply that never arrives would block
        // the test for good.
        ASSERT_EQ(result.wait_for(boost::chrono::seconds(10)), boost::future_status::ready) << row.call;
        // The server answers with the name of the method it was asked for, so a call dispatched to
        // the wrong method shows up as a different text.
        EXPECT_EQ(result.get(), row.call);
    }
}

TEST_F(Station, BlockingClientsAnswerToo) {
    auto gp = client<keshif::GpCmdsSync>("/GpCmds");
    auto xy = std::make_shared<keshif::vyn::GpXYImpl>();
    xy->copy(keshif::vyn::GpXYImpl());
    EXPECT_EQ(gp->MoveGPTo(xy), "GpCmds.MoveGPTo");
    EXPECT_EQ(gp->StopFollowingTrajectory(keshif::GuideProbeId::B), "GpCmds.StopFollowingTrajectory");
    auto rec = client<keshif::RecCmdsSync>("/RecCmds");
    auto properties = std::make_shared<pomif::vyn::RecPropertiesImpl>();
    properties->copy(pomif::vyn::RecPropertiesImpl());
    // RecStart returns an entity, not a string, so the name of the call comes back in its id.
    EXPECT_EQ(rec->RecStart(properties)->getId(), "RecCmds.RecStart");
    auto pac = client<keshif::PacCmdsSync>("/PacCmds");
    EXPECT_EQ(pac->SetPower(""), "PacCmds.SetPower");
}

TEST_F(Station, FailuresReachTheCallerAsTheirOwnClass) {
    // The last part of the service name selects how the server behaves: refuse with a
    // VuqException, throw something else, or return no entity.
    auto vuq = client<keshif::GpCmdsAsync>("/GpCmds/vuq");
    auto boom = client<keshif::GpCmdsAsync>("/GpCmds/boom");
    auto nullStatus = client<keshif::RecCmdsAsync>("/RecCmds/null");
    // A GpCmds client addressed to the PacCmds service: its type hash is refused.
    auto mismatch = client<keshif::GpCmdsAsync>("/PacCmds");
    // RecPause yields an entity pointer while errorOf takes a string future. The get() inside the
    // continuation rethrows, and then() carries that exception into the new future; the empty
    // string is reached only when nothing was thrown.
    auto recNull = nullStatus->RecPause().then([](boost::future<std::shared_ptr<pomif::RecStatus>> f) {
        f.get();
        return std::string();
    });
    std::vector<std::pair<boost::future<std::string>, std::string>> cases;
    cases.emplace_back(vuq->StartControlling(), "VuqException refused GpCmds.StartControlling");
    cases.emplace_back(boom->StopControlling(), "UnhandledRemoteException Code:7 Message:boom");
    cases.emplace_back(std::move(recNull), "DataEntityNullException Code:8 Message:Server did not return data entity value");
    cases.emplace_back(mismatch->StartControlling(), "HashMismatchException Code:9 Message:type hash mismatch");
    // Boost futures can only be moved, hence the non-const loop variable and the move out of the
    // pair.
    for (auto& row : cases) EXPECT_EQ(errorOf(std::move(row.first)), row.second);
}

TEST_F(Station, ManyClientsAtOnceEachGetTheirOwnReplies) {
    constexpr int threads = 6, callsEach = 40;
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // Each worker makes its own client. The lambda captures by reference, so the threads have
        // to be joined before good goes out of scope.
        workers.emplace_back([&] {
            auto cs = client<keshif::CsCmdsAsync>("/CsCmds");
            std::vector<boost::future<std::string>> pending;
            // All 40 calls go out before the first wait, and they alternate: even ones call
            // EnableSourceLight, odd ones SelectFilter. A reply matched to its neighbour's call
            // would therefore carry the wrong text.
            for (int i = 0; i < callsEach; ++i) pending.push_back(i % 2 ? cs->SelectFilter("f") : cs->EnableSourceLight());
            for (int i = 0; i < callsEach; ++i) {
                // A call that times out is skipped, not waited for; it shows as a total below 6 *
                // 40 = 240.
                if (pending[i].wait_for(boost::chrono::seconds(20)) != boost::future_status::ready) continue;
                // The comparison binds tighter than +=, so this adds 1 for a right reply and 0 for
                // a wrong one.
                good += pending[i].get() == (i % 2 ? "CsCmds.SelectFilter" : "CsCmds.EnableSourceLight");
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(good.load(), threads * callsEach);
}

TEST_F(Station, ClientsThatLeaveMidCallLeaveTheServerServing) {
    for (int i = 0; i < 3; ++i) {
        auto slow = client<keshif::GpCmdsAsync>("/GpCmds/slow");
        // The future outlives its client: destroying the client completes it with an exception, so
        // a caller still waiting is released.
        auto abandoned = slow->StartControlling();
        slow.reset();  // gone before the reply
        EXPECT_EQ(errorOf(std::move(abandoned)), "TavoException Client disconnected");
    }
    auto gp = client<keshif::GpCmdsAsync>("/GpCmds");
    EXPECT_EQ(gp->StartControlling().get(), "GpCmds.StartControlling");
}

// A blocking service holds the server's thread for 4.5 s, longer than the
// clients' heartbeats would wait (3 s): the server stays connected, the
// other client's call is served after the slow one, and a server that is
// then killed is still noticed within the heartbeats' 3 to 4 s. Its own
// process, since it is killed; default heartbeats, since the point is theirs.
TEST(BusyServer, IsNoLostServerButAKilledOneIsNoticedInTime) {
    using Clock = std::chrono::steady_clock;
    const int port = kesh::testing::freePort();
    kesh::testing::ChildProcess server({TEST_SERVER, std::to_string(port)});
    ASSERT_TRUE(server.waitForLine("ready", std::chrono::seconds(20)));
    auto uri = [&](const std::string& service) { return Uri("vyn.rr://127.0.0.1:" + std::to_string(port) + service); };
    // The slow call alone takes 4.5 s and the other client's call queues behind it, so both
    // clients get a reply time well above that. The idle client makes no call and keeps the
    // defaults.
    const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> tenSeconds{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(10))};
    auto slow = KorrFactory::getInstance().getClient<keshif::DcsCmdsAsync>(uri("/DcsCmds/slow"), tenSeconds);
    auto other = KorrFactory::getInstance().getClient<keshif::DcsCmdsSync>(uri("/DcsCmds"), tenSeconds);
    auto idle = KorrFactory::getInstance().getClient<keshif::GpCmdsAsync>(uri("/GpCmds"));

    // When each client heard its server was lost (it may have heard of the
    // connection before its listener was there).
    std::mutex mutex;
    // Holds an entry only for clients that heard of a loss, so its size counts clients, not
    // events. The listeners write to it by reference, under the mutex.
    std::map<std::string, std::vector<Clock::time_point>> lost;
    // Declared after the mutex and the map, so the registrations are destroyed before the things
    // their listeners refer to.
    std::vector<quon::tavo::rr::ListenerRegistration> listening;
    for (auto [name, client] : std::vector<std::pair<std::string, quon::tavo::rr::ClientRrEntity*>>{
             {"slow", slow.get()}, {"other", other.get()}, {"idle", idle.get()}}) {
        // The init-capture copies the name: each listener outlives the loop's temporary vector,
        // and a structured binding cannot portably be captured by reference.
        listening.push_back(client->registerConnectionListener([&, name = name](bool up) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!up) lost[name].push_back(Clock::now());
        }));
        ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    }
    // Returns a copy made under the lock, so that callers can look through it while listeners go
    // on writing.
    auto lostNow = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return lost;
    };

    // Taken before the slow call is sent, so the 4500 ms bound below cannot be missed by a late
    // start of the clock.
    auto start = Clock::now();
    auto set = slow->SetConfig("4500");
    // Gives the slow call time to reach the server first. The other client then waits for the
    // remaining 4 s or so, and 500 + 4000 gives the 4500 ms expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(other->GetConfig(""), "DcsCmds.GetConfig");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4500));  // it waited behind the slow call
    ASSERT_EQ(set.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    EXPECT_EQ(set.get(), "SetConfig after 4500 ms");
    // Served one after the other, never counted lost, still connected.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The pause before this call leaves time for a late report of a lost connection to arrive
    // before the map is checked.
    EXPECT_EQ(other->GetConfig(""), "DcsCmds.GetConfig");
    EXPECT_TRUE(lostNow().empty());

    const auto killed = Clock::now();
    server.kill();
    // Polls until all three clients have reported or 10 s have passed; the checks below then name
    // the client that did not report.
    for (auto end = killed + std::chrono::seconds(10); Clock::now() < end && lostNow().size() < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string name : {"slow", "other", "idle"}) {
        // The subscript works on the returned copy and gives an empty vector for a client that
        // heard nothing, which the size check then catches. Exactly one entry also means the loss
        // was not reported twice.
        const auto heard = lostNow()[name];
        ASSERT_EQ(heard.size(), 1u) << name;
        // 3 to 4 s on an idle machine; the bound leaves room for a busy one.
        EXPECT_LT(heard.front() - killed, std::chrono::seconds(6)) << name;
    }
}

namespace {
// A peer that speaks the wire protocol by hand.
class RawPeer {
public:
    // The socket is built from the context, which works because the context is declared first; it
    // is also destroyed last.
    explicit RawPeer(int port) : socket(context, zmq::socket_type::dealer) {
        // Without lingering, closing the socket drops unsent frames instead of holding up the
        // context's shutdown.
        socket.set(zmq::sockopt::linger, 0);
        // Turns a missing reply into an empty result after 5 s, where recv would otherwise block
        // without end.
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect("tcp://127.0.0.1:" + std::to_string(port));
    }
    // Sends the given frames to a service; returns the reply's third frame
    // parsed as a reply header, or nothing when no reply came.
    std::optional<quon::tavo::vyn::rr::ReplyHeader> ask(const std::string& service,
                                                         const std::vector<std::string>& frames) {
        const std::string frame0 = quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(service));
        std::vector<std::string> all{frame0};
        all.insert(all.end(), frames.begin(), frames.end());
        for (std::size_t i = 0; i < all.size(); ++i) {
            // All parts but the last carry sndmore, so ZeroMQ delivers them as one message. With
            // frame 0, a header and a request, the first two are flagged.
            socket.send(zmq::buffer(all[i]), i + 1 < all.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        std::vector<zmq::message_t> reply;
        for (;;) {
            zmq::message_t part;
            if (!socket.recv(part)) return std::nullopt;
            // Has to be read before the part is moved into the vector.
            const bool more = part.more();
            reply.push_back(std::move(part));
            if (!more) break;
        }
        if (reply.size() < 3) return std::nullopt;
        // Read as a GpCmds reply, which fits because GpCmds is the service the test asks.
        generated::vyn::keshif::GpCmds_Reply parsed;
        if (!parsed.ParseFromString(reply[2].to_string())) return std::nullopt;
        return parsed.header();
    }

private:
    zmq::context_t context;
    zmq::socket_t socket;
};

std::string header(std::uint32_t typeHash) {
    quon::tavo::vyn::rr::VynHeader h;
    h.set_sampleseq(7);
    // Zero stands for "no type hash": the field is then left out, not sent as 0.
    if (typeHash) h.set_typehash(typeHash);
    return h.SerializeAsString();
}
}  // namespace

TEST_F(Station, MalformedRequestsGetTheirCodesAndNeverStopTheServer) {
    RawPeer peer(port);
    generated::vyn::keshif::GpCmds_Request noMethod;
    // The mutable accessors mark header and data as present though both are empty, which makes a
    // well-formed request that names no method.
    noMethod.mutable_header();
    noMethod.mutable_data();
    generated::vyn::keshif::GpCmds_Request badEnum;
    badEnum.mutable_header();
    badEnum.mutable_data()->mutable_stopfollowingtrajectory()->set_id(generated::vyn::keshif::C);
    // The bytes are patched after encoding. The small enum value takes a single byte at the end,
    // so replacing it changes the value and leaves all length prefixes right.
    std::string badEnumBytes = badEnum.SerializeAsString();
    badEnumBytes.back() = 3;  // id = 3
    // The rows show the order of the server's checks. A missing request frame gives 4 whichever
    // hash was sent, so it is found before the hash is compared; 0x1100121b with a request gives
    // 9. A header without a hash is not a mismatch and goes on to parsing, where an empty request
    // or the patched enum gives 4. A request that parses but names no method gives 6, without
    // text.
    struct Case {
        std::vector<std::string> frames;
        int code;
        std::string text;
    } cases[] = {
        {{header(0x9f73c925)}, 4, "missing request frame"},
        {{header(0x1100121b)}, 4, "missing request frame"},
        {{header(0x1100121b), noMethod.SerializeAsString()}, 9, "type hash mismatch"},
        {{header(0x9f73c925), "\xff\xff garbage"}, 4, "Invalid Request: Request parsing failed"},
        {{header(0), ""}, 4, "Invalid Request: Request parsing failed"},
        {{header(0), badEnumBytes}, 4, "Invalid Request: Request parsing failed"},
        {{header(0x9f73c925), noMethod.SerializeAsString()}, 6, ""},
    };
    for (const auto& c : cases) {
        auto reply = peer.ask("/GpCmds", c.frames);
        ASSERT_TRUE(reply.has_value()) << c.text;
        EXPECT_EQ(static_cast<int>(reply->code()), c.code) << c.text;
        EXPECT_EQ(reply->errortext(), c.text);
        // Tells an absent text from an empty one: a reply with nothing to say must leave the field
        // unset.
        EXPECT_EQ(reply->has_errortext(), !c.text.empty());
    }
    auto gp = client<keshif::GpCmdsAsync>("/GpCmds");
    EXPECT_EQ(gp->StopControlling().get(), "GpCmds.StopControlling");
}

TEST(ServiceRegistration, RefusesAnImplementationOfAnotherInterfaceNoneAndAnEmptyName) {
    const Uri uri("vyn.rr://127.0.0.1:" + std::to_string(kesh::testing::freePort()) + "/x");
    auto tavo = std::dynamic_pointer_cast<quon::tavo::VynTavo>(KorrFactory::getInstance().getTavo(uri));
    quon::tavo::rr::VynServer server(uri, tavo);
    const keshif::testing::Handler echo = [](const std::string& call) { return call; };
    std::shared_ptr<quon::tavo::rr::RrEntity> obp = std::make_shared<keshif::testing::HandledAsyncObpCmds>(echo);
    try {
        // A valid ObpCmds implementation offered as GpCmds: the types are compared at
        // registration, and the message gives the expected type in its C++ spelling.
        server.registerService("/x", obp, "keshif", "keshif_AsyncGpCmds");
        // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
        FAIL() << "accepted";
    } catch (const quon::tavo::TavoException& e) {
        EXPECT_STREQ(e.what(), "Invalid service implementation. Should be: ::keshif::AsyncGpCmds");
    }
    std::shared_ptr<quon::tavo::rr::RrEntity> none;
    EXPECT_THROW(server.registerService("/x", none, "keshif", "keshif_GpCmds"), quon::tavo::TavoException);
    // No client URI could name a service of no name.
    std::shared_ptr<quon::tavo::rr::RrEntity> gp = std::make_shared<keshif::testing::HandledAsyncGpCmds>(echo);
    try {
        server.registerService("", gp, "keshif", "keshif_AsyncGpCmds");
        FAIL() << "accepted";
    } catch (const quon::tavo::TavoException& e) {
        EXPECT_STREQ(e.what(), "Invalid service name: argument name of registerService is empty");
    }
}

TEST(ServiceAdapter, KeepsTheClassOfWhatABlockingMethodThrows) {
    using quon::tavo::rr::adapter::ready;
    // Runs the thrower inside the adapter, so that what it throws arrives through the returned
    // future and not at the call itself.
    auto call = [](auto thrower) {
        return ready<vuqif::VuqException, vuqif::vyn::VuqExceptionImpl>([&]() -> std::string {
            thrower();
            return "unreached";
        });
    };
    // Thrown as the binding's implementation class, and caught below through its base VuqException
    // with the description intact.
    auto vuq = call([] { throw vuqif::vyn::VuqExceptionImpl(vuqif::VuqException("kept")); });
    // The adapter runs the method at once, so the future is ready without any wait.
    ASSERT_TRUE(vuq.is_ready());
    try {
        vuq.get();
        FAIL();
    } catch (const vuqif::VuqException& e) {
        EXPECT_EQ(e.getDesc(), "kept");
    }
    // Exceptions other than the declared VuqException must keep their own class too, not be turned
    // into a general one.
    EXPECT_THROW(call([] { throw quon::tavo::TimeoutException("late"); }).get(), quon::tavo::TimeoutException);
    EXPECT_THROW(call([] { throw quon::tavo::DataEntityNullException("x"); }).get(), quon::tavo::DataEntityNullException);
    try {
        call([] { throw std::runtime_error("plain"); }).get();
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "plain");
    }
    auto value = ready<vuqif::VuqException, vuqif::vyn::VuqExceptionImpl>([] { return std::string("v"); });
    EXPECT_EQ(value.get(), "v");
}

TEST(ServerContext, RefusesMultiReplyRequestsAndNeverKeepsTheInstanceAlive) {
    auto tavo = std::make_shared<quon::tavo::VynTavo>();
    quon::tavo::rr::ServerContextVyn<std::string> context(tavo);
    EXPECT_EQ(context.getTavo(), tavo);
    try {
        // This context was made for a single reply, so asking it for a multi-reply handle is
        // refused.
        context.createAmi();
        FAIL();
    } catch (const quon::tavo::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Non AMI request");
    }
    // Drops the last owner. The context must then return null, which shows that it only observes
    // the instance; a shared pointer inside it would keep the instance alive.
    tavo.reset();
    EXPECT_EQ(context.getTavo(), nullptr);
}
