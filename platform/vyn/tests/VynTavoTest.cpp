// VynTavo over real sockets: a second process (vyn_peer) publishes or serves
// on 127.0.0.1, on a port chosen at run time.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>

#include <future>
#include <tuple>
#include <utility>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "VynTestSupport.hpp"

namespace {

using namespace quon::tavo;
using namespace std::chrono_literals;
using kesh::testing::ChildProcess;
using vyntest::Frames;
using vyntest::Recorder;

std::string topicFrame(const std::string& topic) { return util::createFrame0(util::topicNameHash(topic)); }

// A publisher of this process: a DEALER registered with the instance.
class TestPublisher {
public:
    TestPublisher(VynTavo& tavo, const std::string& endpoint, const std::string& topic)
        : tavo_(tavo), dealer_(tavo.createDealer()), handler_(std::make_shared<Recorder>()), endpoint_(endpoint),
          topic_(topic) {
        tavo.registerPublisher(endpoint, util::getSocketIdentity(*dealer_), handler_, {});
        EXPECT_TRUE(handler_->waitFor(REGISTERED));
    }
    ~TestPublisher() {
        if (registered_) unregister();
    }

    void publish() { kesh::testing::sendFrames(*dealer_, {topicFrame(topic_), vyntest::header(seq_++, 1), topic_}); }
    std::string identity() const { return util::getSocketIdentity(*dealer_); }

    // Publishes every 5 ms until `done` holds: subscribers join a little after
    // they register, like those of any PUB socket.
    template <class Predicate>
    bool publishUntil(Predicate done, std::chrono::milliseconds timeout = 5s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            publish();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    void unregister() {
        registered_ = false;
        tavo_.unregisterPublisher(endpoint_, util::getSocketIdentity(*dealer_), handler_);
        EXPECT_TRUE(handler_->waitFor(UNREGISTERED));
    }

private:
    VynTavo& tavo_;
    std::unique_ptr<zmq::socket_t> dealer_;
    std::shared_ptr<Recorder> handler_;
    std::string endpoint_;
    std::string topic_;
    int32_t seq_ = 0;
    bool registered_ = true;
};

std::size_t threadCount() {
    std::size_t count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

class VynTavoTest : public ::testing::Test {
protected:
    std::shared_ptr<VynTavo> tavo = std::make_shared<VynTavo>();
    const std::string port = std::to_string(kesh::testing::freePort());
    const std::string endpoint = "tcp://127.0.0.1:" + port;

    Uri psUri(const std::string& topic) const { return Uri("vyn.ps://127.0.0.1:" + port + topic); }
    std::shared_ptr<Recorder> subscribe(const std::string& topic,
                                        std::function<void(VynTavoEvent)> onEvent = nullptr) {
        auto subscriber = std::make_shared<Recorder>();
        subscriber->onEvent = std::move(onEvent);
        tavo->registerSubscriber(psUri(topic), topicFrame(topic), subscriber);
        EXPECT_TRUE(subscriber->waitFor(REGISTERED));
        return subscriber;
    }
};

TEST_F(VynTavoTest, SubscriberReceivesItsTopicFromAnotherProcess) {
    ChildProcess peer({VYN_PEER_PATH, "publish", port, "/kesh/gp/sv", "/kesh/other"});
    ASSERT_TRUE(peer.waitForLine("READY", 10s));

    auto subscriber = subscribe("/kesh/gp/sv");
    ASSERT_TRUE(subscriber->waitForMessages(5));

    const auto events = subscriber->events();
    EXPECT_EQ(events.front(), REGISTERED);
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_EQ(events[i], POLLER_READABLE) << i;
    for (const auto thread : subscriber->threads()) {
        EXPECT_NE(thread, std::this_thread::get_id());
    }

    // Whole three-frame samples of this topic only, in order.
    const auto messages = subscriber->messages();
    int32_t expectedSeq = -1;
    for (const Frames& message : messages) {
        ASSERT_EQ(message.size(), 3u);
        EXPECT_EQ(message[0], topicFrame("/kesh/gp/sv"));
        vyn::rr::VynHeader header;
        ASSERT_TRUE(header.ParseFromString(message[1]));
        EXPECT_EQ(header.typehash(), 0xfeedbeefu);
        EXPECT_EQ(header.topicidhash(), util::topicNameHash("/kesh/gp/sv"));
        EXPECT_EQ(header.sourcetimestamp(), 1.5);
        if (expectedSeq >= 0) {
            EXPECT_EQ(header.sampleseq(), expectedSeq);
        }
        expectedSeq = header.sampleseq() + 1;
        EXPECT_EQ(message[2], "/kesh/gp/sv#" + std::to_string(header.sampleseq()));
    }

    tavo->unregisterSubscriber(subscriber->socket(), subscriber);
    ASSERT_TRUE(subscriber->waitFor(UNREGISTERED));
    const std::size_t seen = subscriber->events().size();
    std::this_thread::sleep_for(300ms);  // the peer goes on publishing every 10 ms
    EXPECT_EQ(subscriber->events().size(), seen);
    EXPECT_EQ(subscriber->events().back(), UNREGISTERED);
}

TEST_F(VynTavoTest, ClientFollowsItsServerAcrossCrashAndRestart) {
    const std::string topic = "/kesh/echo";
    auto dealer = tavo->createDealer();
    auto client = std::make_shared<Recorder>();
    client->dealer = dealer.get();
    client->topicFrame = topicFrame(topic);
    const std::string identity = util::getSocketIdentity(*dealer);
    // Registered before the server exists: it connects once the server is up.
    tavo->registerClient(identity, Uri("vyn.rr://127.0.0.1:" + port + topic), client,
                         {{"vyn.rr.heartbeatIntervalMs", "100"}, {"vyn.rr.heartbeatLiveness", "5"}});
    ASSERT_TRUE(client->waitFor(REGISTERED));

    auto call = [&](int32_t id, const std::string& text, std::size_t replies) {
        ASSERT_TRUE(client->sendOnDealer({client->topicFrame, vyntest::header(id, 0x1100121b), text}));
        ASSERT_TRUE(client->waitForMessages(replies));
        const Frames reply = client->messages().back();
        ASSERT_EQ(reply.size(), 3u);
        EXPECT_EQ(util::getFrame0TopicId(reply[0]), util::topicNameHash(topic));
        EXPECT_EQ(util::getFrame0Version(reply[0]), unsigned(VynTavo::VYN_VERSION));
        vyn::rr::VynHeader header;
        ASSERT_TRUE(header.ParseFromString(reply[1]));
        EXPECT_EQ(header.sampleseq(), id);
        EXPECT_EQ(reply[2], "echo:" + text);
    };

    auto server = std::make_unique<ChildProcess>(std::vector<std::string>{VYN_PEER_PATH, "serve", port, topic});
    ASSERT_TRUE(server->waitForLine("READY", 10s));
    ASSERT_TRUE(client->waitFor(CONNECTED));
    call(7, "ping", 1);

    // Heartbeats keep an idle connection up.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(client->count(DISCONNECTED), 0u);
    EXPECT_GE(client->count(HEARTBEAT_REQUEST), 3u);

    server->kill();
    // ZeroMQ tells at once that the connection the server answered on is
    // gone (CONNECTION_LOST); the heartbeats count the server lost later.
    // Sent before they do, this call went with the connection or waits in the
    // link, which drops it on DISCONNECTED: no later server may execute it.
    ASSERT_TRUE(client->sendOnDealer({client->topicFrame, vyntest::header(100, 0x1100121b), "stale"}));
    ASSERT_TRUE(client->waitFor(DISCONNECTED, 3s));

    server = std::make_unique<ChildProcess>(std::vector<std::string>{VYN_PEER_PATH, "serve", port, topic});
    ASSERT_TRUE(server->waitForLine("READY", 10s));
    ASSERT_TRUE(client->waitFor(CONNECTED, 5s, 2));
    call(8, "again", 2);
    std::this_thread::sleep_for(200ms);
    for (const Frames& reply : client->messages()) EXPECT_NE(reply.back(), "echo:stale");

    tavo->unregisterClient(identity, client, client->socket());
    ASSERT_TRUE(client->waitFor(UNREGISTERED));
    const std::vector<VynTavoEvent> expected{REGISTERED,   CONNECTED, POLLER_READABLE, CONNECTION_LOST,
                                             DISCONNECTED, CONNECTED, POLLER_READABLE, UNREGISTERED};
    EXPECT_EQ(client->eventsWithout(HEARTBEAT_REQUEST), expected);
}

TEST_F(VynTavoTest, PublishersOfOneEndpointShareItsSocket) {
    TestPublisher first(*tavo, endpoint, "/a");
    TestPublisher second(*tavo, endpoint, "/b");
    auto a = subscribe("/a");
    auto b = subscribe("/b");
    ASSERT_TRUE(first.publishUntil([&] { return !a->messages().empty(); }));
    ASSERT_TRUE(second.publishUntil([&] { return !b->messages().empty(); }));

    // The endpoint stays bound while one of its publishers remains.
    first.unregister();
    const std::size_t before = b->messages().size();
    ASSERT_TRUE(second.publishUntil([&] { return b->messages().size() > before; }));
    for (const auto& message : a->messages()) EXPECT_EQ(message[2], "/a");
    for (const auto& message : b->messages()) EXPECT_EQ(message[2], "/b");
}

void sendOnLink(vyn::PublisherLink& link, const Frames& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        zmq::message_t frame(frames[i].data(), frames[i].size());
        link.send(frame, i + 1 < frames.size());
    }
}

// Each from a thread of its own, straight onto the shared PUB: the messages
// arrive whole, each publisher's in its order.
TEST_F(VynTavoTest, PublisherLinksOfOneEndpointSendWholeMessagesFromTheirOwnThreads) {
    TestPublisher first(*tavo, endpoint, "/a");
    TestPublisher second(*tavo, endpoint, "/b");
    auto a = subscribe("/a");
    auto b = subscribe("/b");
    ASSERT_TRUE(first.publishUntil([&] { return !a->messages().empty(); }));
    ASSERT_TRUE(second.publishUntil([&] { return !b->messages().empty(); }));
    const std::size_t joinedA = a->messages().size();
    const std::size_t joinedB = b->messages().size();
    EXPECT_FALSE(tavo->publisherLink("vyn-dealer-none"));

    constexpr int COUNT = 2000;
    auto publish = [this](const std::string& identity, const std::string& topic) {
        const auto link = tavo->publisherLink(identity);
        ASSERT_TRUE(link);
        for (int i = 0; i < COUNT; ++i) {
            sendOnLink(*link, {topicFrame(topic), vyntest::header(i, 1), topic + "#" + std::to_string(i)});
        }
    };
    std::thread one(publish, first.identity(), "/a");
    std::thread two(publish, second.identity(), "/b");
    one.join();
    two.join();

    for (const auto& [subscriber, joined, topic] :
         {std::tuple{a, joinedA, std::string("/a")}, std::tuple{b, joinedB, std::string("/b")}}) {
        SCOPED_TRACE(topic);
        ASSERT_TRUE(subscriber->waitForMessages(joined + COUNT, 10s));
        const auto messages = subscriber->messages();
        for (int i = 0; i < COUNT; ++i) {
            const Frames& message = messages[joined + i];
            ASSERT_EQ(message.size(), 3u);
            EXPECT_EQ(message[0], topicFrame(topic));
            EXPECT_EQ(message[2], topic + "#" + std::to_string(i));
        }
    }
}

// A publisher may hold its link past its registration: what it sends then is
// dropped and reported, and the endpoint is free for the next publisher.
TEST_F(VynTavoTest, ALinkOutlivingItsRegistrationDropsAndTheEndpointIsFree) {
    auto publisher = std::make_unique<TestPublisher>(*tavo, endpoint, "/t");
    const std::string identity = publisher->identity();
    const auto link = tavo->publisherLink(identity);
    ASSERT_TRUE(link);
    publisher.reset();

    {
        kesh::testing::LogCapture log("korr.tavo.vyn.internal");
        sendOnLink(*link, {topicFrame("/t"), vyntest::header(1, 1), "late"});
        EXPECT_TRUE(
            log.contains("Dropping a message from DEALER " + identity + " of this process: its registration has ended"));
    }
    // The unregistration of the endpoint's last publisher returns once its
    // listener is closed; a PUB kept open by the link would keep the port
    // taken for good.
    auto next = std::make_unique<TestPublisher>(*tavo, endpoint, "/t");
    auto subscriber = subscribe("/t");
    ASSERT_TRUE(next->publishUntil([&] { return !subscriber->messages().empty(); }));
    for (const Frames& message : subscriber->messages()) EXPECT_EQ(message.back(), "/t");
}

// Every thread of this process on one CPU while it lives, as on a loaded
// machine, where ZeroMQ's thread that closes a listener waits its turn.
class OnOneCpu {
public:
    OnOneCpu() {
        cpu_set_t one;
        CPU_ZERO(&one);
        sched_getaffinity(0, sizeof one, &one);
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &one)) ++cpu;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir)) {
                if (entry->d_name[0] == '.') continue;
                const pid_t thread = std::stoi(entry->d_name);
                cpu_set_t was;
                if (sched_getaffinity(thread, sizeof was, &was) != 0) continue;
                if (sched_setaffinity(thread, sizeof one, &one) == 0) kept_.emplace_back(thread, was);
            }
            closedir(dir);
        }
    }
    ~OnOneCpu() {
        for (auto& [thread, was] : kept_) sched_setaffinity(thread, sizeof was, &was);
    }
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

private:
    std::vector<std::pair<pid_t, cpu_set_t>> kept_;
};

// Inside another middleware's listener the unregistration of an endpoint's
// last publisher cannot wait for the poller, and returns while ZeroMQ may
// still be closing the listener: a publisher made there at once, at that
// endpoint, waits for it rather than find the port taken.
TEST_F(VynTavoTest, APublisherMadeWhereOneWasJustLetGoInAListenerBinds) {
    const OnOneCpu crowded;
    auto dealer = tavo->createDealer();
    auto handler = std::make_shared<Recorder>();
    tavo->registerPublisher(endpoint, util::getSocketIdentity(*dealer), handler, {});
    ASSERT_TRUE(handler->waitFor(REGISTERED));
    for (int n = 0; n < 100; ++n) {
        auto nextDealer = tavo->createDealer();
        auto nextHandler = std::make_shared<Recorder>();
        {
            util::ListenerThreadMark inListener;
            tavo->unregisterPublisher(endpoint, util::getSocketIdentity(*dealer), handler);
            ASSERT_NO_THROW(tavo->registerPublisher(endpoint, util::getSocketIdentity(*nextDealer), nextHandler, {}))
                << "make " << n;
        }
        ASSERT_TRUE(nextHandler->waitFor(REGISTERED));
        dealer = std::move(nextDealer);
        handler = std::move(nextHandler);
    }
    tavo->unregisterPublisher(endpoint, util::getSocketIdentity(*dealer), handler);
    EXPECT_TRUE(handler->waitFor(UNREGISTERED));
}

// A program that ends while one of its threads publishes: its instance
// stops at exit, and what the thread sends after that is dropped without a
// word, since the program's end is no fault of anyone's.
TEST(VynTavoEnding, SendsAfterTheInstanceStoppedAtExitAreDroppedSilently) {
    ChildProcess peer({VYN_PEER_PATH, "publish-through-exit", std::to_string(kesh::testing::freePort())},
                      ChildProcess::Ending::Kill, {}, ChildProcess::Errors::Kept);
    std::vector<std::string> lines;
    for (std::string line; peer.readLine(line, 30s);) lines.push_back(line);
    const auto status = peer.waitForExit(10s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(lines, (std::vector<std::string>{"READY", "AFTER THE END 100"}));
    EXPECT_TRUE(kesh::testing::onlyExpectedErrors(peer));
}

TEST_F(VynTavoTest, EndpointsThatCannotBeBoundAreRefusedAtRegistration) {
    // Port taken by a plain listening socket of this process.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(fd, 1), 0);

    auto dealer = tavo->createDealer();
    auto handler = std::make_shared<Recorder>();
    try {
        tavo->registerPublisher(endpoint, util::getSocketIdentity(*dealer), handler, {});
        ADD_FAILURE() << "registered on a port in use";
    } catch (const TavoException& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot bind publisher endpoint " + endpoint), std::string::npos);
    }
    close(fd);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(handler->events().empty());
}

TEST_F(VynTavoTest, AnEntityThatIsGoneIsSkippedAndDropped) {
    TestPublisher publisher(*tavo, endpoint, "/t");
    auto gone = subscribe("/t");
    auto alive = subscribe("/t");
    ASSERT_TRUE(publisher.publishUntil([&] { return !gone->messages().empty() && !alive->messages().empty(); }));

    kesh::testing::LogCapture log("korr.tavo.vyn.internal", log4cplus::DEBUG_LOG_LEVEL);
    gone.reset();  // destroyed without unregistering
    const std::size_t before = alive->messages().size();
    ASSERT_TRUE(publisher.publishUntil([&] { return alive->messages().size() > before + 5; }));
    EXPECT_TRUE(log.contains("Dropping the registration of a vyn entity that no longer exists"));
}

// Owned only by itself and destroyed on the poller thread, from its own
// callback, taking the last owner of its VynTavo with it.
class SelfOwned final : public Recorder {
public:
    std::shared_ptr<SelfOwned> self;
    std::shared_ptr<VynTavo> tavo;
    std::promise<bool> destroyedOnPoller;

    ~SelfOwned() {
        tavo->unregisterSubscriber(socket(), {});
        destroyedOnPoller.set_value(tavo->isPollerThread());
    }
};

TEST_F(VynTavoTest, AnEntityMayDestroyItselfAndItsInstanceOnThePollerThread) {
    TestPublisher publisher(*tavo, endpoint, "/t");
    const std::size_t threadsBefore = threadCount();

    auto entity = std::make_shared<SelfOwned>();
    std::future<bool> destroyedOnPoller = entity->destroyedOnPoller.get_future();
    entity->self = entity;
    entity->tavo = std::make_shared<VynTavo>();
    SelfOwned* raw = entity.get();
    entity->onEvent = [raw](VynTavoEvent event) {
        if (event == POLLER_READABLE) raw->self.reset();
    };
    entity->tavo->registerSubscriber(psUri("/t"), topicFrame("/t"), entity);
    ASSERT_TRUE(entity->waitFor(REGISTERED));
    entity.reset();

    ASSERT_TRUE(publisher.publishUntil(
        [&] { return destroyedOnPoller.wait_for(0s) == std::future_status::ready; }));
    EXPECT_TRUE(destroyedOnPoller.get());
    // The instance's poller and ZeroMQ threads all end.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (threadCount() > threadsBefore && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(VynTavoTest, UnregisteringDuringACallbackNeitherBlocksNorLeaksEvents) {
    TestPublisher publisher(*tavo, endpoint, "/t");

    // From inside its own callback, on the poller thread.
    auto inside = std::make_shared<Recorder>();
    std::weak_ptr<Recorder> weakInside = inside;
    VynTavo& instance = *tavo;
    inside->onEvent = [&instance, weakInside](VynTavoEvent event) {
        auto self = weakInside.lock();
        if (event == POLLER_READABLE && self->count(POLLER_READABLE) == 1) {
            instance.unregisterSubscriber(self->socket(), weakInside);
        }
    };

    // From the test thread while its callback is running.
    auto outside = std::make_shared<Recorder>();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    outside->onEvent = [&entered, released, first = true](VynTavoEvent event) mutable {
        if (event != POLLER_READABLE || !first) return;
        first = false;
        entered.set_value();
        released.wait_for(5s);
    };

    tavo->registerSubscriber(psUri("/t"), topicFrame("/t"), inside);
    tavo->registerSubscriber(psUri("/t"), topicFrame("/t"), outside);
    ASSERT_TRUE(inside->waitFor(REGISTERED) && outside->waitFor(REGISTERED));
    std::future<void> inCallback = entered.get_future();
    ASSERT_TRUE(publisher.publishUntil([&] { return inCallback.wait_for(0s) == std::future_status::ready; }));

    const auto start = std::chrono::steady_clock::now();
    tavo->unregisterSubscriber(outside->socket(), outside);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    release.set_value();

    for (const auto& entity : {inside, outside}) {
        ASSERT_TRUE(entity->waitFor(UNREGISTERED));
        const std::size_t seen = entity->events().size();
        for (int i = 0; i < 20; ++i) {
            publisher.publish();
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(entity->events().size(), seen);
        EXPECT_EQ(entity->events().back(), UNREGISTERED);
        EXPECT_EQ(entity->count(UNREGISTERED), 1u);
    }
}

// A plain PUB of another context, so that what it sends reaches the
// instance over TCP like a publisher of another process.
class RawPublisher {
public:
    explicit RawPublisher(const std::string& endpoint) : socket_(context_, zmq::socket_type::pub) {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::sndhwm, 0);
        socket_.bind(endpoint);
    }
    void send(const std::string& topic, const std::string& payload) {
        ASSERT_TRUE(kesh::testing::sendFrames(socket_, {topicFrame(topic), vyntest::header(0, 1), payload},
                                              zmq::send_flags::none));
    }
    // Sends "probe" until `subscriber` has one: past the slow joiner.
    void join(const std::string& topic, Recorder& subscriber) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (subscriber.messages().empty() && std::chrono::steady_clock::now() < end) {
            send(topic, "probe");
            subscriber.waitForMessages(1, 20ms);
        }
        ASSERT_FALSE(subscriber.messages().empty());
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

std::vector<std::string> payloadsWithout(const Recorder& subscriber, const std::string& skipped) {
    std::vector<std::string> payloads;
    for (const Frames& message : subscriber.messages()) {
        if (message.back() != skipped) payloads.push_back(message.back());
    }
    return payloads;
}

// Bursts of a few messages with pauses between them, so that the socket is
// read to empty again and again: a notification lost at the end of a batch
// would leave the last message of a burst waiting for the next one, and the
// last of all for ever.
TEST_F(VynTavoTest, EveryMessageOfBurstyTrafficArrivesInOrder) {
    RawPublisher publisher(endpoint);
    auto subscriber = subscribe("/bursts");
    publisher.join("/bursts", *subscriber);
    const std::size_t probes = subscriber->messages().size();

    std::vector<std::string> sent;
    for (int burst = 0; burst < 200; ++burst) {
        for (int i = 0; i <= burst % 7; ++i) {
            sent.push_back(std::to_string(sent.size()));
            publisher.send("/bursts", sent.back());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(burst % 3 * 300));
    }
    ASSERT_TRUE(subscriber->waitForMessages(probes + sent.size(), 10s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(payloadsWithout(*subscriber, "probe"), sent);
}

// A socket that always holds more is read a batch at a time, so that another
// socket's message is not held back until the busy one is empty.
TEST_F(VynTavoTest, ABusySocketDoesNotStarveTheOthers) {
    // The busy subscriber takes a while per message once armed, so that its
    // backlog lasts.
    std::atomic<bool> slow{false};
    auto busy = subscribe("/busy", [&slow](VynTavoEvent event) {
        if (event == POLLER_READABLE && slow) std::this_thread::sleep_for(200us);
    });
    std::atomic<std::size_t> busyWhenQuietRead{0};
    std::weak_ptr<Recorder> weakBusy = busy;
    auto quiet = subscribe("/quiet", [&busyWhenQuietRead, weakBusy](VynTavoEvent event) {
        if (event != POLLER_READABLE) return;
        if (auto busy = weakBusy.lock()) busyWhenQuietRead = busy->messages().size();
    });
    RawPublisher publisher(endpoint);
    publisher.join("/busy", *busy);
    publisher.join("/quiet", *quiet);

    constexpr std::size_t BACKLOG = 3000;
    const std::size_t probes = busy->messages().size();
    slow = true;
    for (std::size_t i = 0; i < BACKLOG; ++i) publisher.send("/busy", "backlog");
    // The busy socket has started on its backlog.
    ASSERT_TRUE(busy->waitForMessages(probes + 10));
    const std::size_t quietBefore = quiet->messages().size();
    publisher.send("/quiet", "now");

    ASSERT_TRUE(quiet->waitForMessages(quietBefore + 1, 10s));
    EXPECT_LT(busyWhenQuietRead.load(), probes + BACKLOG / 2);
    slow = false;
    ASSERT_TRUE(busy->waitForMessages(probes + BACKLOG, 20s));
    // No callback may run once this test's locals are gone.
    for (const auto& subscriber : {busy, quiet}) {
        tavo->unregisterSubscriber(subscriber->socket(), subscriber);
        ASSERT_TRUE(subscriber->waitFor(UNREGISTERED));
    }
}

}  // namespace
