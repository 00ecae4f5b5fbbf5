// What the vyn subscribers (queued and most recent value) make of messages no
// vyn publisher would send, from a plain ZeroMQ PUB: each is refused with its
// log line, and neither the subscriber nor the samples after it are lost.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/vyn/Frames.hpp>

#include "SubscriberTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using keshif::XY;
using quon::tavo::KorrFactory;
using quon::tavo::Properties;
using quon::tavo::Uri;
using kesh::testing::LogCapture;
using Lines = std::vector<std::string>;

constexpr const char* SUBSCRIBER_LOG = "korr.tavo.vyn.subscriber";
const std::string FAILED = "Failed to process message. msg:";

// The x of every sample that a queued subscriber has received so far.
std::vector<double> drain(quon::tavo::ps::Subscriber<XY>& subscriber) {
    std::vector<double> xs;
    for (const auto& sample : subscriber.read(0)) xs.push_back(sample->getX());
    return xs;
}

// Both kinds of subscriber to one topic of a raw publisher.
struct Pair {
    Pair(const std::string& port, const std::string& topic, const Properties& properties = {})
        : topic(topic),
          queued(KorrFactory::getInstance().getSubscriber<XY>(uri(port, topic), {}, properties)),
          mrv(KorrFactory::getInstance().getMrvSubscriber<XY>(uri(port, topic), {}, properties)) {}

    static Uri uri(const std::string& port, const std::string& topic) {
        return Uri("vyn.ps://127.0.0.1:" + port + topic);
    }

    double latest() {
        const auto values = mrv->readMostRecent(0ms);
        return values.empty() ? 0.0 : values.front()->getX();
    }

    // Sends `message` until both have received a sample with x == marker;
    // what the queued one received on the way is returned.
    std::vector<double> await(subtest::RawPublisher& publisher, double marker, bool resend) {
        std::vector<double> received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        bool sent = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (resend || !sent) publisher.send(subtest::xyMessage(topic, marker));
            sent = true;
            std::this_thread::sleep_for(5ms);
            for (double x : drain(*queued)) received.push_back(x);
            if (std::find(received.begin(), received.end(), marker) != received.end() && latest() == marker) break;
        }
        return received;
    }

    const std::string topic;
    std::unique_ptr<quon::tavo::ps::Subscriber<XY>> queued;
    std::unique_ptr<quon::tavo::ps::MrvSubscriber<XY>> mrv;
};

class SubscriberWireTest : public ::testing::Test {
protected:
    subtest::RawPublisher publisher;
    const std::string topic = "/kesh/wire";
    Pair pair{publisher.port(), topic};
    const std::string id = quon::tavo::util::getSubscriberId(subtest::topicFrame(topic));
    // What a refused type's line adds to the hashes: who refused what.
    std::string refusedBy(const std::string& received) const {
        return " The subscriber of keshif::XY at " + Pair::uri(publisher.port(), topic).string() +
               " received a sample of " + received + ".";
    }

    void SetUp() override {
        // Probes until both have joined; those still on the way are dropped.
        pair.await(publisher, -1, true);
        std::this_thread::sleep_for(50ms);
        drain(*pair.queued);
    }
};

}  // namespace

TEST_F(SubscriberWireTest, MalformedMessagesAreRefusedWithTheirLogLinesAndTheNextSampleArrives) {
    using quon::tavo::util::hexStr;
    const std::string frame = subtest::topicFrame(topic);
    const std::string header = subtest::header(subtest::XY_HASH, 5.0);
    const std::string payload = subtest::xyPayload(7);
    quon::tavo::vyn::rr::VynHeader noHash;
    noHash.set_sourcetimestamp(5.0);

    struct Case {
        const char* what;
        std::vector<std::string> frames;
        Lines queuedLines;  // of the queued subscriber
        Lines mrvLines;     // of the most-recent-value subscriber
        bool delivered;     // the sample itself is taken
    };
    const std::vector<Case> cases = {
        // A SUB socket filters by prefix, so only a longer frame can differ.
        {"foreign topic frame",
         {frame + "x", header, payload},
         {"Topic Id mismatch on received frame, expected: " + hexStr(frame) + " received: " + hexStr(frame + "x")},
         {},
         false},
        {"topic frame alone", {frame}, {FAILED + "Malformed message, missing frames"},
         {FAILED + "Malformed message, missing frames"}, false},
        {"no payload frame", {frame, header}, {FAILED + "Malformed message, missing frames"},
         {FAILED + "Malformed message, missing frames"}, false},
        {"header that does not parse", {frame, "\xff\xff\xff", payload},
         {FAILED + "Parsing vynHeader failed for VynSubscriber socket:" + id},
         {FAILED + "Parsing vynHeader failed for subscriber socket:" + id}, false},
        {"type hash of HmpsYZ", {frame, subtest::header(0xc4aadcf1u, 5.0), payload},
         {FAILED + "Remote data entity type hash does not match (-1387268737 != -995435279)." +
          refusedBy("keshif::HmpsYZ")},
         {FAILED + "Remote data entity type hash does not match (-1387268737 != -995435279)." +
          refusedBy("keshif::HmpsYZ")},
         false},
        {"header without a type hash", {frame, noHash.SerializeAsString(), payload},
         {FAILED + "Remote data entity type hash does not match (-1387268737 != 0)." +
          refusedBy("a type that is not one of keshif's")},
         {FAILED + "Remote data entity type hash does not match (-1387268737 != 0)." +
          refusedBy("a type that is not one of keshif's")},
         false},
        {"payload that does not parse", {frame, header, "\xff\xff"},
         {FAILED + "Parsing vynDataEntity failed for VynSubscriber socket:" + id},
         {FAILED + "Parsing vynDataEntity failed for subscriber socket:" + id}, false},
        {"empty payload", {frame, header, ""},
         {FAILED + "Parsing vynDataEntity failed for VynSubscriber socket:" + id},
         {FAILED + "Parsing vynDataEntity failed for subscriber socket:" + id}, false},
        {"payload without a required field", {frame, header, subtest::xyPayload(7, false)},
         {FAILED + "Parsing vynDataEntity failed for VynSubscriber socket:" + id},
         {FAILED + "Parsing vynDataEntity failed for subscriber socket:" + id}, false},
        // The extra frame must not be read as the next message's topic frame.
        {"frame after the payload", {frame, header, payload, "extra"},
         {"Discarded frames after the vynDataEntityFrame from VynSubscriber socket: " + id},
         {"Discarded frames after the vynDataEntityFrame from subscriber socket: " + id}, true},
    };

    double marker = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(SUBSCRIBER_LOG, log4cplus::WARN_LOG_LEVEL);
        publisher.send(c.frames);
        marker += 1;
        const std::vector<double> received = pair.await(publisher, marker, false);
        const std::vector<double> expected = c.delivered ? std::vector<double>{7, marker} : std::vector<double>{marker};
        EXPECT_EQ(received, expected);
        EXPECT_EQ(pair.latest(), marker);

        Lines lines = c.queuedLines;
        lines.insert(lines.end(), c.mrvLines.begin(), c.mrvLines.end());
        Lines logged = log.messages();
        std::sort(lines.begin(), lines.end());
        std::sort(logged.begin(), logged.end());
        EXPECT_EQ(logged, lines);
    }
}

TEST_F(SubscriberWireTest, DisabledTypeHashCheckTakesSamplesOfAnotherTypeWithTheSameLayout) {
    const std::string openTopic = "/kesh/wire-open";
    Pair open(publisher.port(), openTopic, {{"vyn.ps.disableTypeHashCheck", "true"}});
    open.await(publisher, -1, true);
    std::this_thread::sleep_for(50ms);
    drain(*open.queued);

    // An HmpsYZ (y, z) reads as an XY (x, y); the checking pair refuses it.
    keshif::vyn::HmpsYZImpl yz;
    yz.setY(42);
    yz.setZ(-42);
    std::string bytes;
    ASSERT_TRUE(yz.toByteArray(bytes));
    LogCapture log(SUBSCRIBER_LOG, log4cplus::WARN_LOG_LEVEL);
    for (const std::string& t : {openTopic, topic}) {
        publisher.send({subtest::topicFrame(t), subtest::header(0xc4aadcf1u, 5.0), bytes});
    }
    kesh::testing::waitUntil([&] { return open.latest() == 42; }, 5s);
    EXPECT_EQ(open.latest(), 42);
    EXPECT_EQ(open.await(publisher, 43, false), (std::vector<double>{42, 43}));
    EXPECT_EQ(pair.await(publisher, 43, false), std::vector<double>{43});
    const std::string refused =
        FAILED + "Remote data entity type hash does not match (-1387268737 != -995435279)." + refusedBy("keshif::HmpsYZ");
    EXPECT_EQ(log.messages(), (Lines{refused, refused}));
}

// The engine lets a notifier's exception out unless it is a
// std::runtime_error; whatever it is, the poller thread must not see it.
TEST_F(SubscriberWireTest, ExceptionsOutOfTheEngineAreLoggedAndReadingGoesOn) {
    std::atomic<int> fault{0};
    auto subscription = pair.queued->subscribeAsync(quon::tavo::ps::DataEventFilter<XY>(),
                                                    [&fault](quon::tavo::ps::Subscriber<XY>&) {
                                                        switch (fault.exchange(0)) {
                                                            case 1: throw std::logic_error("notifier broke");
                                                            case 2: throw 42;
                                                            default: break;
                                                        }
                                                    });
    struct Case {
        int fault;
        std::string line;
    };
    double marker = 200;
    for (const Case& c : {Case{1, FAILED + "notifier broke"}, Case{2, FAILED + "unknown exception"}}) {
        SCOPED_TRACE(c.line);
        LogCapture log(SUBSCRIBER_LOG, log4cplus::WARN_LOG_LEVEL);
        fault = c.fault;
        publisher.send(subtest::xyMessage(topic, 7));
        marker += 1;
        // The sample whose notifier failed is lost, the next one is not.
        EXPECT_EQ(pair.await(publisher, marker, false), std::vector<double>{marker});
        EXPECT_EQ(log.messages(), Lines{c.line});
    }
}
