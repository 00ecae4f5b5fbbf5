// Peers that send garbage, oversized frames or more than a subscriber reads:
// the plug-in's memory and log output stay bounded and it keeps serving.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <kesh/testing/LogCapture.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/RawZmq.hpp>
#include "VynTestSupport.hpp"

namespace {

using namespace quon::tavo;
using namespace std::chrono_literals;
using vyntest::Frames;

constexpr std::size_t MAX_MESSAGE = 1024 * 1024;

std::shared_ptr<VynTavo> limitedTavo() {
    Properties properties = VynTavo::defaultProperties();
    properties["vyn.maxMessageSize"] = std::to_string(MAX_MESSAGE);
    properties["vyn.ps.sendHighWaterMark"] = "1000";
    properties["vyn.ps.receiveHighWaterMark"] = "1000";
    return std::make_shared<VynTavo>(properties);
}

// AddressSanitizer keeps freed memory in quarantine and ThreadSanitizer adds
// shadow memory for every byte touched, so under either resident memory says
// nothing about what is held.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_MEASURABLE = false;
#else
constexpr bool MEMORY_MEASURABLE = true;
#endif

// Growth of resident memory since `before`, 0 where it cannot be measured.
std::size_t residentBytes();
std::size_t growthSince(std::size_t before) {
    const std::size_t now = residentBytes();
    return MEMORY_MEASURABLE && now > before ? now - before : 0;
}

// Resident memory of this process, in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::string topicFrame(const std::string& topic) { return util::createFrame0(util::topicNameHash(topic)); }

// No line longer than a screenful, and no more of them than the throttles let
// through in the time the test takes.
void expectBounded(const kesh::testing::LogCapture& log, std::size_t maxLines) {
    const auto messages = log.messages();
    EXPECT_LE(messages.size(), maxLines);
    for (const auto& message : messages) EXPECT_LE(message.size(), 400u) << message.substr(0, 200);
}

}  // namespace

TEST(HostilePeers, ServerKeepsServingThroughGarbageAndOversizedFrames) {
    kesh::testing::LogCapture log("korr.tavo.vyn");
    auto tavo = limitedTavo();
    const std::string port = std::to_string(kesh::testing::freePort());
    rr::VynServer server(Uri("vyn.rr://127.0.0.1:" + port), tavo);
    std::shared_ptr<rr::VynRrEntity> echo = std::make_shared<vyntest::EchoService>(server);
    server.registerService("/echo", echo);

    const std::size_t before = residentBytes();
    {
        kesh::testing::ChildProcess peer({VYN_FLOOD_PEER_PATH, server.endpoint(), "3000", std::to_string(MAX_MESSAGE)});
        // Under a sanitizer the peer copies its quarter of a gigabyte, and the
        // server reads it, slowly.
        ASSERT_TRUE(peer.waitForLine("sent", 120s));
        // What it sent is on its way; give the server time to take it all.
        std::this_thread::sleep_for(1s);
    }

    zmq::context_t context;
    zmq::socket_t requester(context, zmq::socket_type::dealer);
    requester.set(zmq::sockopt::rcvtimeo, 60000);
    requester.set(zmq::sockopt::linger, 0);
    requester.connect(server.endpoint());
    ASSERT_TRUE(kesh::testing::sendFrames(requester, {topicFrame("/echo"), vyntest::header(1, 0), "still there"}));
    EXPECT_EQ(kesh::testing::receiveFrames(requester),
              (Frames{topicFrame("/echo"), vyntest::header(1, 0), "echo:still there"}));

    expectBounded(log, 100);
    EXPECT_TRUE(log.contains("similar lines suppressed") || log.messages().size() < 30);
    EXPECT_LT(growthSince(before), 64u * 1024 * 1024);
}

// A subscriber that has stopped reading costs only itself: the publishing
// process drops for it what it cannot queue, tells of it (counted and
// logged) and its memory stays bounded, while a subscriber beside it that
// keeps up receives every message, in order; whether the publisher sends
// through the poller (on its DEALER) or straight onto the PUB (through its
// link).
TEST(HostilePeers, AStoppedSubscriberCostsOnlyItself) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer slows the relay to a few hundred samples a second here
    // (it still checks every access libzmq makes): this flood would outlast its time-out.
    GTEST_SKIP() << "a flood is too slow under ThreadSanitizer";
#endif
    for (const bool direct : {false, true}) {
        SCOPED_TRACE(direct ? "link" : "DEALER");
        kesh::testing::LogCapture log("korr.tavo.vyn");
        // ZeroMQ learns what a subscriber's connection has taken a batch at
        // a time (about 1,000 messages above a mark of 2,048, half the mark
        // below), and counts what it has not heard of as queued: a mark of
        // 10,000 leaves the reader that keeps up room for its batches.
        Properties properties = VynTavo::defaultProperties();
        properties["vyn.ps.sendHighWaterMark"] = "10000";
        auto tavo = std::make_shared<VynTavo>(properties);
        const std::string port = std::to_string(kesh::testing::freePort());
        const std::string endpoint = "tcp://127.0.0.1:" + port;
        auto dealer = tavo->createDealer();
        auto handler = std::make_shared<vyntest::Recorder>();
        tavo->registerPublisher(endpoint, util::getSocketIdentity(*dealer), handler, {});
        ASSERT_TRUE(handler->waitFor(REGISTERED));
        const auto link = tavo->publisherLink(util::getSocketIdentity(*dealer));
        ASSERT_TRUE(link);

        zmq::context_t context;
        zmq::socket_t stopped(context, zmq::socket_type::sub);
        stopped.set(zmq::sockopt::linger, 0);
        stopped.set(zmq::sockopt::rcvhwm, 100);
        stopped.set(zmq::sockopt::subscribe, "");
        stopped.connect(endpoint);
        // The one that keeps up: it reads each message as it comes, and
        // checks that none is missing.
        std::atomic<std::size_t> received{0};
        std::atomic<bool> inOrder{true};
        std::atomic<bool> reading{true};
        zmq::socket_t keepsUp(context, zmq::socket_type::sub);
        keepsUp.set(zmq::sockopt::linger, 0);
        keepsUp.set(zmq::sockopt::rcvtimeo, 100);
        keepsUp.set(zmq::sockopt::subscribe, "");
        keepsUp.connect(endpoint);
        std::this_thread::sleep_for(200ms);
        std::thread reader([&] {
            while (reading) {
                zmq::message_t first;
                if (!keepsUp.recv(first)) continue;
                const Frames rest = kesh::testing::receiveFrames(keepsUp);
                if (rest.size() != 2 || rest[0] != std::to_string(received.load())) inOrder = false;
                ++received;
            }
        });

        const std::size_t before = residentBytes();
        const std::string payload(1024, 'p');
        auto send = [&](std::size_t n) {
            const Frames message{topicFrame("/flood"), std::to_string(n), payload};
            if (!direct) return kesh::testing::sendFrames(*dealer, message);
            for (std::size_t i = 0; i < message.size(); ++i) {
                zmq::message_t frame(message[i].data(), message[i].size());
                link->send(frame, i + 1 < message.size());
            }
            return true;
        };
        const std::size_t flood = 300000;
        std::size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (sent < flood && std::chrono::steady_clock::now() < deadline) {
            // Never further ahead of the reader that keeps up than a hundred
            // messages: it does keep up, however slow this machine.
            if (sent >= received + 100 || !send(sent)) {
                std::this_thread::sleep_for(100us);  // the relay or the reader catches up
            } else {
                ++sent;
            }
        }
        ASSERT_EQ(sent, flood);
        for (const auto drained = std::chrono::steady_clock::now() + 20s;
             received < sent && std::chrono::steady_clock::now() < drained;) {
            std::this_thread::sleep_for(10ms);
        }
        reading = false;
        reader.join();
        EXPECT_EQ(received, sent);
        EXPECT_TRUE(inOrder);
        // 300 MB went out; what the stopped subscriber's queues hold is a few
        // MB. The publisher is told of it when its queue first fills, and
        // again when it fills once more after ZeroMQ has let it read.
        EXPECT_GE(tavo->droppedSamples(), 1u);
        EXPECT_LT(growthSince(before), 100u * 1024 * 1024);
        EXPECT_TRUE(log.contains("A subscriber of " + endpoint + " does not keep up"));
        expectBounded(log, 40);

        tavo->unregisterPublisher(endpoint, util::getSocketIdentity(*dealer), handler);
        ASSERT_TRUE(handler->waitFor(UNREGISTERED));
        dealer.reset();
    }
}
