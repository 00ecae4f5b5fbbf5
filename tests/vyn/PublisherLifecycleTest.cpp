// One vyn publisher (of keshif::XY) through its life: registration, refusals,
// the sequence, send failures and retries, close, destruction and instance
// publishers, on a real middleware instance and real sockets.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <keshif/vyn/KeshifVynPubSub.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/VynPublisherDelegator.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "EntityProbe.hpp"
#include "PubSubTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using keshif::vyn::XYImpl;
using pubsubtest::Frames;
using quon::tavo::IllegalStateException;
using quon::tavo::Properties;
using quon::tavo::TavoException;
using quon::tavo::TimeoutException;
using quon::tavo::Uri;
using quon::tavo::VynTavo;
using quon::tavo::VynTavoEvent;
using kesh::testing::expectThrowWithText;
using kesh::testing::expiresWithin;
using kesh::testing::LogCapture;
using kesh::testing::timed;
using kesh::testing::RawSubscriber;
using Delegator = quon::tavo::ps::VynPublisherDelegator<keshif::XY, XYImpl>;
using XYPublisher = quon::tavo::ps::VynPublisher<keshif::XY, XYImpl>;

// State and URI refusals, such as "Entity closed", are expected under the internal log, while the
// publisher's own errors, such as a refused data type or a negative time-out, are expected under
// this one. A test that captures the wrong one sees no such record.
constexpr const char* PUBLISHER_LOG = "korr.tavo.vyn.publisher";
constexpr const char* INTERNAL_LOG = "korr.tavo.vyn.internal";

// An XY of the caller's own making, which the vyn binding must refuse.
class ForeignXY : public keshif::XY {
public:
    // The copy is again a ForeignXY, so cloning never turns it into a type that the binding
    // accepts.
    std::unique_ptr<keshif::XY> clone() const override { return std::make_unique<ForeignXY>(*this); }
    bool keyEquals(const keshif::XY&) const override { return false; }
    std::unique_ptr<keshif::XY> cloneKey() const override { return std::make_unique<ForeignXY>(); }
    bool hasKey() const override { return false; }
    double getX() const override { return x; }
    void setX(double value) override { x = value; }
    double getY() const override { return y; }
    void setY(double value) override { y = value; }

private:
    double x = 0;
    double y = 0;
};

// A publisher the tests can look into and steer.
class ProbePublisher : public vynprobe::EntityProbe<XYPublisher> {
public:
    // WouldBlock makes sendFrame return false, as for a socket that cannot take the frame now.
    // Error makes it throw a zmq::error_t. None lets the frame through to the real socket.
    enum class Fault { None, WouldBlock, Error };

    using EntityProbe::EntityProbe;

    // The publishing thread's view: which frame each send tried (0, 1, 2),
    // and the fault to inject before it reaches the socket.
    std::function<Fault(std::size_t frame)> fault;
    // Filled before the fault is applied, so refused and failed attempts count as well. It has no
    // lock of its own: the tests clear and read it on the thread that publishes, between calls.
    std::vector<std::size_t> tried;

    zmq::socket_t& dealer() { return *socket; }
    std::int32_t entityState() const { return state.load(); }
    // Sets the number under publishMutex. The next sample carries exactly this value, which lets a
    // test reach the wrap-around without sending two billion samples.
    void setSampleSeq(std::uint32_t value) {
        std::lock_guard<quon::tavo::util::OwnedMutex> lock(publishMutex);
        sampleSeq = value;
    }
    // Counts the entries under the list's own mutex. A destroyed instance publisher leaves the
    // list, while a closed one stays in it until it is destroyed.
    std::size_t listed() {
        std::lock_guard<std::mutex> lock(instancePublishersMutex);
        return instancePublishers.size();
    }

protected:
    // Stands between the publisher's send logic and the socket: it notes the frame, applies the
    // chosen fault and otherwise forwards to the real sendFrame. A sample that meets no fault
    // leaves 0, 1, 2 in tried.
    bool sendFrame(zmq::message_t& frame, zmq::send_flags flags) override {
        const bool more = (flags & zmq::send_flags::sndmore) != zmq::send_flags::none;
        // The topic frame is known by its bytes. The other two differ by the sndmore flag: the
        // header still has a frame to follow and gets 1, the data entity ends the message and gets
        // 2.
        const std::size_t index = frame.to_string() == topicIdFrame ? 0 : more ? 1 : 2;
        tried.push_back(index);
        // An unset function means no fault. The check is needed because calling an empty
        // std::function throws, and tests assign nullptr to switch faults off.
        switch (fault ? fault(index) : Fault::None) {
            case Fault::WouldBlock: return false;
            // The error number comes back in the publisher's log record, so a test that compares
            // the record builds its text from ENOMEM too.
            case Fault::Error: throw zmq::error_t(ENOMEM);
            case Fault::None: break;
        }
        return XYPublisher::sendFrame(frame, flags);
    }
};

std::shared_ptr<keshif::XY> xy(double x, double y) {
    auto entity = std::make_shared<XYImpl>();
    entity->setX(x);
    entity->setY(y);
    return entity;
}

// A payload that does not parse marks the test as failed but does not stop it. The caller then
// goes on with whatever the entity holds.
XYImpl decode(const std::string& payload) {
    XYImpl entity;
    EXPECT_TRUE(entity.fromByteArray(payload));
    return entity;
}

// Each test gets a middleware instance and a port of its own. TearDown expects the fixture to be
// the last owner of the instance, so a test must have let go of its publishers by then, or they
// must be about to end.
class PublisherTest : public ::testing::Test {
protected:
    // So that the middleware instance ends here, joining its poller thread.
    void TearDown() override { EXPECT_TRUE(kesh::testing::waitUntilSoleOwner(tavo)); }

    const std::shared_ptr<VynTavo> tavo = std::make_shared<VynTavo>();
    std::string port = kesh::testing::freePortText();
    std::string topic = "/kesh/probe";

    // Built afresh at each call, so a test that changes port or topic gets the new address from
    // the next open() or uri().
    Uri uri() const { return Uri("vyn.ps://127.0.0.1:" + port + topic); }

    // The entry point's steps by hand, keeping a weak view of the publisher.
    std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> open(std::weak_ptr<ProbePublisher>& view,
                                                                const Properties& properties = {}) {
        // The probe is created directly, with no QoS, because the tests need its concrete type.
        // The handle that open() returns shows just the Publisher interface.
        auto publisher = std::make_shared<ProbePublisher>(uri(), std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>{},
                                                          properties, tavo);
        view = publisher;
        // The delegator takes its share before init() runs, so the publisher already has its owner
        // when it registers. The view is weak and does not prolong its life, which is what lets
        // tests watch for its end.
        std::unique_ptr<Delegator> delegator(new Delegator(publisher));
        publisher->init();
        return delegator;
    }

    // A subscriber that has joined, and the sequence number the publisher's
    // next sample will carry.
    std::int32_t join(RawSubscriber& subscriber, quon::tavo::ps::Publisher<keshif::XY>& publisher) {
        // Works out the next number from a sample that really arrived: if the one received carries
        // 4, the result is 5. The caller must not publish in between, as each publish that draws a
        // number moves the sequence on.
        const auto probe = xy(0, 0);
        subscriber.join([&] { publisher.publish(*probe, 100ms); });
        publisher.publish(*probe, 100ms);
        const Frames frames = subscriber.receive();
        EXPECT_EQ(frames.size(), 3u);
        // EXPECT_EQ does not leave the function, so the size is checked again before frames[1] is
        // read. With a wrong frame count the result is 0 and the test has already failed.
        return frames.size() == 3 ? pubsubtest::parseHeader(frames[1]).sampleseq() + 1 : 0;
    }
};

}  // namespace

TEST_F(PublisherTest, RefusesUrisItCannotPublishOnBeforeRegistering) {
    struct Case {
        std::string uri;
        std::string text;  // empty: the plug-in's own refusal
    };
    // In order: a profile other than publish/subscribe, the wildcard address, a URI without a
    // topic, and a host given by name. The first and last have their full text compared, the
    // middle two just need to throw a TavoException.
    const std::vector<Case> cases = {
        {"vyn.rr://127.0.0.1:" + port + "/kesh/x", "Uri vyn.rr://127.0.0.1:" + port + "/kesh/x is not Vyn PubSub profile"},
        {"vyn.ps://0.0.0.0:" + port + "/kesh/x", ""},
        {"vyn.ps://127.0.0.1:" + port + "/", ""},
        {"vyn.ps://localhost:" + port + "/kesh/x",
         "Uri vyn.ps://localhost:" + port + "/kesh/x names its host, localhost, by a name: a publisher binds an IP "
         "address, such as 127.0.0.1 for this machine alone or the address of one of its interfaces, not a name"},
    };
    // The baseline for finding leftovers: a refused publisher that still held the middleware
    // instance would push the count above it.
    const long shares = tavo.use_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        LogCapture internal(INTERNAL_LOG);
        try {
            // If a URI were accepted, the delete would end the publisher again before the failure
            // is reported, so the later cases would not run beside it.
            delete Delegator::create(Uri(c.uri), {}, {}, tavo);
            ADD_FAILURE() << "accepted";
        } catch (const TavoException& e) {
            if (!c.text.empty()) {
                EXPECT_EQ(std::string(e.what()), c.text);
                EXPECT_EQ(internal.messages(), std::vector<std::string>{c.text});
            }
        }
        EXPECT_EQ(tavo.use_count(), shares);
    }
    // Nothing was registered, so nothing took the port.
    EXPECT_NE(kesh::testing::bindLoopback(std::stoi(port)), 0);
}

TEST_F(PublisherTest, UnconfirmedRegistrationFailsAndTheEntryPointLeavesNothingBehind) {
    LogCapture publisherLog(PUBLISHER_LOG, log4cplus::ERROR_LOG_LEVEL);
    // The first knob keeps the REGISTERED event from being taken as confirmation, the second cuts
    // the wait to 200 ms so that the test stays short.
    const Properties knobs{{"test.ignore", "REGISTERED"}, {"test.registrationTimeoutMs", "200"}};
    const auto took = timed([&] {
        expectThrowWithText<TavoException>([&] { delete Delegator::create<ProbePublisher>(uri(), {}, knobs, tavo); },
                                           "VynPublisher did not receive registered event");
    });
    // The lower bound shows that the failure came from waiting out the time and not from an
    // earlier refusal.
    EXPECT_GE(took, 200ms);
    EXPECT_EQ(publisherLog.messages(), std::vector<std::string>{"VynPublisher did not receive registered event"});
    // The count is read right after the exception was caught, so the half-opened publisher must
    // have been destroyed while the exception was on its way, not at some later time.
    EXPECT_EQ(ProbePublisher::live.load(), 0);
    // Its destruction withdrew the registration that did happen.
    EXPECT_TRUE(kesh::testing::waitUntilReleased(port));
}

TEST_F(PublisherTest, StateChecksBeforeInitAndTheObjectsOwnCreateInstancePublisher) {
    // Held directly, without a delegator and without init(), because both open() and the entry
    // point would already have initialized it.
    auto publisher = std::make_shared<ProbePublisher>(uri(), std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>{},
                                                      Properties{}, tavo);
    const auto sample = xy(1, 2);
    {
        LogCapture internal(INTERNAL_LOG);
        expectThrowWithText<IllegalStateException>([&] { publisher->publish(*sample, 10ms); }, "Entity is not INITIALIZED");
        expectThrowWithText<IllegalStateException>([&] { publisher->createDataEntity(); }, "Entity is not INITIALIZED");
        EXPECT_EQ(internal.messages(), (std::vector<std::string>{"Entity is not INITIALIZED", "Entity is not INITIALIZED"}));
    }
    // Instance publishers come from the delegator only, in every state.
    LogCapture publisherLog(PUBLISHER_LOG);
    // Step 0 runs before init, step 1 once initialized, step 2 after close. The answer must be
    // "Not implemented" each time, so this method does not go through the state check that yields
    // "Entity is not INITIALIZED" or "Entity closed".
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        if (step == 1) publisher->init();
        if (step == 2) publisher->close();
        expectThrowWithText<IllegalStateException>([&] { publisher->createInstancePublisher(*sample); },
                                                   "Not implemented");
    }
    EXPECT_FALSE(publisherLog.contains("Not implemented"));
}

TEST_F(PublisherTest, SlowJoinerDelayHoldsBackTheFirstSample) {
    struct Case {
        const char* delay;  // null: property absent
        bool pauses;
    };
    // An absent property, zero and a negative number all mean no pause. With 300, creating the
    // publisher must take at least 300 ms.
    for (const Case& c : {Case{nullptr, false}, Case{"0", false}, Case{"-5", false}, Case{"300", true}}) {
        SCOPED_TRACE(c.delay ? c.delay : "absent");
        // A port of its own: the last case's may still be closing.
        port = kesh::testing::freePortText();
        // The subscriber exists before the publisher does, so it can connect as soon as the
        // endpoint appears. Created after the timed call, it would miss the pause it is meant to
        // use.
        RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));
        Properties properties;
        if (c.delay) properties["vyn.ps.slowJoinerDelayMs"] = c.delay;
        std::unique_ptr<quon::tavo::ps::Publisher<keshif::XY>> publisher;
        // Only the creation is timed, since the pause belongs to it: by the time the caller holds
        // the publisher, the delay is over.
        const auto took = timed([&] { publisher.reset(Delegator::create(uri(), {}, properties, tavo)); });
        if (!c.pauses) {
            EXPECT_LT(took, 300ms);
            continue;
        }
        EXPECT_GE(took, 300ms);
        // The subscriber connected during the pause gets the very first sample.
        publisher->publish(*xy(5, 6), 100ms);
        const Frames frames = subscriber.receive();
        ASSERT_EQ(frames.size(), 3u);
        // Number 0 shows that no earlier sample was sent, by the pause or by the registration.
        EXPECT_EQ(pubsubtest::parseHeader(frames[1]).sampleseq(), 0);
        EXPECT_EQ(decode(frames[2]).getX(), 5);
    }
}

TEST_F(PublisherTest, TraceRecordsShowTheTopicAndEveryFrame) {
    // A topic whose hash has its top bit set prints as a negative number.
    for (int n = 0; quon::tavo::util::topicNameHash(topic) < 0x80000000u; ++n) topic = "/kesh/trace" + std::to_string(n);
    // Taken after the loop has settled on a topic. A hash computed before it would belong to the
    // old name.
    const std::uint32_t hash = quon::tavo::util::topicNameHash(topic);
    const std::string frame0 = quon::tavo::util::createFrame0(hash);

    // Must be in place before open(), because the first records are written while the publisher is
    // constructed and registered.
    LogCapture trace(PUBLISHER_LOG);
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    const auto construction = trace.messages();
    ASSERT_GE(construction.size(), 3u);
    // The hash is unsigned but is logged as a signed 32-bit number. With the top bit set,
    // 0x80000000 for example reads -2147483648, and the cast here reproduces that.
    EXPECT_EQ(construction[0], "VynPublisher topicName:" + topic + " topicIdHash:" +
                                   std::to_string(static_cast<std::int32_t>(hash)) +
                                   " topicIdFrame:" + quon::tavo::util::hexStr(frame0));
    EXPECT_EQ(construction[1], "Register VynPublisher with TAVO ");
    EXPECT_EQ(construction[2], "REGISTERED event received for VynPublisher ");

    const auto sample = xy(1.5, -3);
    // Passing the source timestamp makes the header predictable. The overload without it would
    // leave a value the test could not put into its own header.
    publisher->publish(7.0, *sample, 100ms);
    const auto all = trace.messages();
    // One sample adds exactly three records, one for each frame. That is also why the last three
    // entries can be taken as the sending records below.
    ASSERT_EQ(all.size(), construction.size() + 3);
    quon::tavo::vyn::rr::VynHeader header;
    // The expected header is put together field by field and compared as serialized bytes in hex,
    // so each field must match. The sequence is 0 because this is the publisher's first sample.
    header.set_sourcetimestamp(7.0);
    header.set_topicidhash(hash);
    header.set_sampleseq(0);
    header.set_typehash(0xad4ff57fu);
    std::string payload;
    ASSERT_TRUE(dynamic_cast<const XYImpl&>(*sample).toByteArray(payload));
    const std::vector<std::string> sending(all.end() - 3, all.end());
    EXPECT_EQ(sending, (std::vector<std::string>{
                           "Publisher's dealer socket sending topicIdFrame:" + quon::tavo::util::hexStr(frame0),
                           "Publisher's dealer socket sending vynHeaderFrameMsg:" +
                               quon::tavo::util::hexStr(header.SerializeAsString()),
                           "Publisher's dealer socket sending vynDataEntityMsg:" + quon::tavo::util::hexStr(payload)}));
}

TEST_F(PublisherTest, SequenceCountsRefusedSamplesWrapsAndIsSharedWithInstancePublishers) {
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));
    const std::int32_t first = join(subscriber, *publisher);

    const ForeignXY foreign;
    const std::string refusal = "data type for instance or value is incorrect. Not a Vyn supported type";
    // Has no sequence of its own: its samples draw their numbers from the publisher that made it.
    auto instancePublisher = publisher->createInstancePublisher(*xy(9, 9));
    {
        LogCapture publisherLog(PUBLISHER_LOG, log4cplus::ERROR_LOG_LEVEL);
        publisher->publish(*xy(1, 0), 100ms);
        // Refused after it drew its number; a negative time-out before.
        expectThrowWithText<IllegalStateException>([&] { publisher->publish(foreign, 100ms); }, refusal);
        expectThrowWithText<TavoException>([&] { publisher->publish(*xy(0, 0), -1ms); }, "negative timeout given to publish");
        expectThrowWithText<TavoException>([&] { instancePublisher->publish(*xy(0, 0), -1ms); },
                                           "negative timeout given to publish");
        instancePublisher->publish(*xy(3, 0), 100ms);
        expectThrowWithText<IllegalStateException>([&] { publisher->createInstancePublisher(foreign); }, refusal);
        publisher->publish(*xy(4, 0), 100ms);
        EXPECT_EQ(publisherLog.messages(),
                  (std::vector<std::string>{refusal, "negative timeout given to publish", "negative timeout given to publish",
                                            refusal}));
    }
    // The refused createInstancePublisher(foreign) left no entry behind, so just the one made
    // above is listed.
    EXPECT_EQ(view.lock()->listed(), 1u);
    {
        // With ERROR off the refusal is thrown all the same, unrecorded.
        LogCapture silent(PUBLISHER_LOG, log4cplus::OFF_LOG_LEVEL);
        EXPECT_THROW(publisher->publish(foreign, 100ms), IllegalStateException);
        EXPECT_TRUE(silent.messages().empty());
    }
    // This is 2147483647, the largest signed 32-bit value. The counter is unsigned and goes on to
    // 0x80000000, which the signed header field shows as -2147483648. The number drawn by the
    // refused sample just above no longer matters.
    view.lock()->setSampleSeq(0x7fffffffu);
    publisher->publish(*xy(5, 0), 100ms);
    publisher->publish(*xy(6, 0), 100ms);

    // With first = 5 the samples arrive as 5, 7 and 8: number 6 went to the refused foreign
    // sample, while the two negative time-outs drew none. The last value is written as a
    // subtraction because 2147483648 does not fit in an int.
    const std::vector<std::pair<std::int32_t, double>> expected = {
        {first, 1}, {first + 2, 3}, {first + 3, 4}, {2147483647, 5}, {-2147483647 - 1, 6}};
    for (const auto& [seq, x] : expected) {
        SCOPED_TRACE(x);
        const Frames frames = subscriber.receive();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(pubsubtest::parseHeader(frames[1]).sampleseq(), seq);
        EXPECT_EQ(decode(frames[2]).getX(), x);
    }
}

TEST_F(PublisherTest, FrameTheSocketRefusesIsRetriedAndThenReportedNeverDropped) {
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));
    const std::int32_t next = join(subscriber, *publisher);
    const auto probe = view.lock();

    // Would block twice, then clears: the third attempt sends the sample whole.
    int refusals = 2;
    // The counter gives WouldBlock at 2 and 1 and None from 0 on. It keeps falling below zero with
    // the later frames, which changes nothing.
    probe->fault = [&](std::size_t) {
        return refusals-- > 0 ? ProbePublisher::Fault::WouldBlock : ProbePublisher::Fault::None;
    };
    probe->tried.clear();
    publisher->publish(*xy(1, 0), 1000ms);
    // The first frame is tried three times, two refusals and the success, then the header and the
    // data follow once each.
    EXPECT_EQ(probe->tried, (std::vector<std::size_t>{0, 0, 0, 1, 2}));
    const Frames frames = subscriber.receive();
    ASSERT_EQ(frames.size(), 3u);
    // A retry keeps the number the sample already has: two refusals have not moved the sequence.
    EXPECT_EQ(pubsubtest::parseHeader(frames[1]).sampleseq(), next);
    EXPECT_EQ(decode(frames[2]).getX(), 1);

    // Would block for good: a time-out, and nothing after the refused first
    // frame is offered on its own.
    probe->fault = [](std::size_t) { return ProbePublisher::Fault::WouldBlock; };
    probe->tried.clear();
    expectThrowWithText<TimeoutException>([&] { publisher->publish(*xy(2, 0), 0ms); }, "timeout");
    // A time-out of 0 ms still allows one attempt, and the header and data frames are not tried
    // after it.
    EXPECT_EQ(probe->tried, std::vector<std::size_t>{0});

    // Registered, it sends straight onto the endpoint's PUB: its DEALER,
    // which would refuse without a peer, is not in the way.
    probe->fault = nullptr;
    probe->tried.clear();
    // The last endpoint is the address the DEALER was connected to, so this leaves it without a
    // peer.
    probe->dealer().disconnect(probe->dealer().get(zmq::sockopt::last_endpoint));
    publisher->publish(*xy(3, 0), 0ms);
    EXPECT_EQ(probe->tried, (std::vector<std::size_t>{0, 1, 2}));
    const Frames direct = subscriber.receive();
    ASSERT_EQ(direct.size(), 3u);
    // The sample that timed out had drawn next + 1, so the subscriber sees a gap in the numbers
    // and this one carries next + 2.
    EXPECT_EQ(pubsubtest::parseHeader(direct[1]).sampleseq(), next + 2);
    EXPECT_EQ(decode(direct[2]).getX(), 3);
}

TEST_F(PublisherTest, RetryResumesTheMessageAtTheFrameThatFailed) {
    struct Case {
        std::size_t failingFrame;
        std::vector<std::size_t> tried;
        std::string record;
    };
    const std::string failure = "code:" + std::to_string(ENOMEM) + " msg:" + zmq::error_t(ENOMEM).what();
    // Frames already handed over are not sent again. When frame 1 fails, the attempts are 0, 1, 1,
    // 2: repeating frame 0 would put a second topic frame inside the same message. Failures of
    // frames 1 and 2 share one log text.
    const std::vector<Case> cases = {
        {0, {0, 0, 1, 2}, "Sending first fragment (topicIdFrame) failed: " + failure},
        {1, {0, 1, 1, 2}, "Sending vynHeaderFrame and vynDataEntity failed: " + failure},
        {2, {0, 1, 2, 2}, "Sending vynHeaderFrame and vynDataEntity failed: " + failure},
    };
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));
    std::int32_t next = join(subscriber, *publisher);
    const auto probe = view.lock();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingFrame);
        LogCapture publisherLog(PUBLISHER_LOG, log4cplus::ERROR_LOG_LEVEL);
        probe->tried.clear();
        bool failed = false;
        // Fails the chosen frame once and lets the retry through. The lambda refers to variables
        // of this loop pass, so it must be removed before the pass ends.
        probe->fault = [&](std::size_t frame) {
            if (frame != c.failingFrame || failed) return ProbePublisher::Fault::None;
            failed = true;
            return ProbePublisher::Fault::Error;
        };
        // The x value is the index of the failing frame, which tells this sample apart from the
        // follow-up with x = 10.
        publisher->publish(*xy(double(c.failingFrame), 0), 1000ms);
        probe->fault = nullptr;
        EXPECT_EQ(probe->tried, c.tried);
        EXPECT_EQ(publisherLog.messages(), std::vector<std::string>{c.record});

        // Exactly one whole message, and the socket is in step for the next.
        publisher->publish(*xy(10, 0), 100ms);
        for (double x : {double(c.failingFrame), 10.0}) {
            const Frames frames = subscriber.receive();
            ASSERT_EQ(frames.size(), 3u);
            EXPECT_EQ(frames[0], quon::tavo::util::createFrame0(quon::tavo::util::topicNameHash(topic)));
            // Both samples of each case advance the number by one, so the three cases use six
            // numbers in a row. A retry that drew a new number would break the row.
            EXPECT_EQ(pubsubtest::parseHeader(frames[1]).sampleseq(), next++);
            EXPECT_EQ(decode(frames[2]).getX(), x);
        }
    }
}

TEST_F(PublisherTest, LastingSendErrorBacksOffUntilTheTimeOut) {
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    const auto probe = view.lock();
    // Each attempt fails before it reaches the socket, so no subscriber is needed and the
    // publisher never gets past the first frame.
    probe->fault = [](std::size_t) { return ProbePublisher::Fault::Error; };
    for (const auto timeout : {0ms, 20ms}) {
        SCOPED_TRACE(timeout.count());
        LogCapture publisherLog(PUBLISHER_LOG, log4cplus::ERROR_LOG_LEVEL);
        probe->tried.clear();
        const auto took = timed([&] {
            expectThrowWithText<TimeoutException>([&] { publisher->publish(*xy(1, 1), timeout); }, "timeout");
        });
        // The last pause may end within the deadline's final millisecond.
        EXPECT_GE(took, timeout - 1ms);
        // The upper bound leaves 200 ms for a slow machine but would catch a back-off that sleeps
        // on past the deadline.
        EXPECT_LT(took, timeout + 200ms);
        // Sleeps of 1, 2, 4, 8 and then the 5 ms left: at most six attempts.
        const std::size_t attempts = probe->tried.size();
        if (timeout == 0ms) {
            EXPECT_EQ(attempts, 1u);
        } else {
            EXPECT_GE(attempts, 2u);
            // For 20 ms the attempts fall at about 0, 1, 3, 7, 15 and 20 ms, which makes six. A
            // loaded machine oversleeps and fits in fewer, hence a range and not a fixed count.
            EXPECT_LE(attempts, 6u);
        }
        EXPECT_EQ(probe->tried, std::vector<std::size_t>(attempts, 0));
        // Every failed attempt writes its own error record, so the back-off also limits how much
        // is logged.
        EXPECT_EQ(publisherLog.messages().size(), attempts);
    }
}

TEST_F(PublisherTest, ConcurrentClosesUnregisterOnce) {
    std::weak_ptr<ProbePublisher> view;
    // The first close waits for UNREGISTERED long enough for the second to
    // find the publisher still open and queue behind it.
    auto publisher = open(view, {{"test.unregisteredDelayMs", "150"}});
    std::thread first([&] { publisher->close(); });
    // The 30 ms head start is well below the 150 ms delay, so the first close should still be
    // waiting when the second begins.
    std::this_thread::sleep_for(30ms);
    std::thread second([&] { publisher->close(); });
    first.join();
    second.join();
    publisher->close();
    std::this_thread::sleep_for(300ms);  // room for a second answer to arrive
    // Three calls to close, two overlapping and one after the end, must lead to a single
    // unregistration.
    EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    EXPECT_EQ(view.lock()->entityState(), quon::tavo::ps::internal::CLOSED);
    EXPECT_TRUE(kesh::testing::waitUntilReleased(port));
}

// A publish that found the publisher open, then waited for a close on
// another thread (as the end of a Python program closes what is left open
// under the publishes of its daemon threads), ends without a word: its
// sample goes with the registration the close has ended.
TEST_F(PublisherTest, PublishThatMeetsACloseOnAnotherThreadEndsQuietly) {
    std::weak_ptr<ProbePublisher> view;
    // The close holds the publisher while UNREGISTERED is held back.
    auto publisher = open(view, {{"test.unregisteredDelayMs", "1000"}});
    const auto entity = xy(1, 2);
    std::thread closing([&] { publisher->close(); });
    // Waits until the event has arrived, which means the close is under way and inside its
    // one-second delay. The limit of 5 s keeps the test from hanging if the event never comes.
    for (auto end = std::chrono::steady_clock::now() + 5s;
         view.lock()->unregisteredEvents.load() == 0 && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(1ms);
    }
    {
        // This logger is the parent of the publisher and internal ones, so a warning or error from
        // either would be seen here.
        LogCapture vyn("korr.tavo.vyn", log4cplus::WARN_LOG_LEVEL);
        // Must return normally, with neither "Entity closed" nor a time-out, although its 10 ms
        // are far shorter than the delay the close may still be waiting through.
        publisher->publish(*entity, 10ms);
        // Joined while the capture is still active, so that records written at the end of the
        // close count too.
        closing.join();
        EXPECT_EQ(vyn.messages(), std::vector<std::string>{});
    }
    EXPECT_EQ(view.lock()->entityState(), quon::tavo::ps::internal::CLOSED);
}

TEST_F(PublisherTest, CloseEndsPublishingForThePublisherAndItsInstancePublishers) {
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    auto older = publisher->createInstancePublisher(*xy(1, 1));
    auto newer = publisher->createInstancePublisher(*xy(2, 2));
    auto gone = publisher->createInstancePublisher(*xy(3, 3));
    gone.reset();
    EXPECT_EQ(view.lock()->listed(), 2u);
    const std::shared_ptr<keshif::XY> entity = publisher->createDataEntity();
    const std::shared_ptr<keshif::XY> another = publisher->createDataEntity();
    EXPECT_NE(entity, another);

    publisher->close();
    publisher->close();
    EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    // Closing ends the instance publishers but does not take them off the list; that happens when
    // their owners destroy them, as with the third one above.
    EXPECT_EQ(view.lock()->listed(), 2u);
    {
        LogCapture internal(INTERNAL_LOG);
        expectThrowWithText<IllegalStateException>([&] { publisher->publish(*entity, 10ms); }, "Entity closed");
        expectThrowWithText<IllegalStateException>([&] { publisher->publish(1.0, *entity, 10ms); }, "Entity closed");
        expectThrowWithText<IllegalStateException>([&] { publisher->createDataEntity(); }, "Entity closed");
        expectThrowWithText<IllegalStateException>([&] { publisher->createInstancePublisher(*entity); }, "Entity closed");
        EXPECT_EQ(internal.messages(), std::vector<std::string>(4, "Entity closed"));
    }
    {
        LogCapture publisherLog(PUBLISHER_LOG, log4cplus::ERROR_LOG_LEVEL);
        // Neither was closed by a call of its own: the publisher's close has ended them. Their
        // refusals have their own text and go to the publisher log, not to the internal one.
        for (auto* instancePublisher : {older.get(), newer.get()}) {
            expectThrowWithText<IllegalStateException>([&] { instancePublisher->publish(*entity, 10ms); },
                                                       "InstanceVynPublisher closed");
            expectThrowWithText<IllegalStateException>([&] { instancePublisher->createDataEntity(); },
                                                       "InstanceVynPublisher closed");
        }
        EXPECT_EQ(publisherLog.messages(), std::vector<std::string>(4, "InstanceVynPublisher closed"));
    }
    // Asking for the middleware instance is still allowed after close, for both kinds of
    // publisher.
    EXPECT_EQ(publisher->getTavo(), tavo);
    EXPECT_EQ(older->getTavo(), tavo);

    // Entities belong to their callers and outlive every publisher.
    publisher.reset();
    older.reset();
    newer.reset();
    // The publisher can end only now: a surviving instance publisher would have kept it alive
    // after its handle was reset.
    EXPECT_TRUE(expiresWithin(view));
    entity->setX(4);
    EXPECT_EQ(entity->getX(), 4);
    EXPECT_EQ(another->getX(), 0);
}

TEST_F(PublisherTest, InstancePublisherKeepsItsPublisherOpenAfterTheHandleIsGone) {
    std::weak_ptr<ProbePublisher> view;
    auto publisher = open(view);
    RawSubscriber subscriber(port, pubsubtest::topicFrame(topic));
    const std::int32_t next = join(subscriber, *publisher);

    const auto value = xy(1, 2);
    auto instancePublisher = publisher->createInstancePublisher(*value);
    // Changing the caller's object afterwards must not reach the instance publisher, which keeps
    // the value it was created with, (1, 2).
    value->setX(100);
    const auto copy = instancePublisher->createDataEntity();
    // Alters just this copy. The entity created next must again read (1, 2), so each call starts
    // from the stored instance value.
    copy->setY(200);
    const auto again = instancePublisher->createDataEntity();
    EXPECT_EQ(again->getX(), 1);
    EXPECT_EQ(again->getY(), 2);

    // Drops the delegator alone. The instance publisher still owns a share, so the publisher stays
    // open and registered.
    publisher.reset();
    ASSERT_FALSE(view.expired());
    EXPECT_EQ(view.lock()->entityState(), quon::tavo::ps::internal::INITIALIZED);
    // What is sent is the value given, not the instance value.
    instancePublisher->publish(*xy(3, 4), 100ms);
    const Frames frames = subscriber.receive();
    ASSERT_EQ(frames.size(), 3u);
    // Creating the instance publisher and its entities drew no numbers, so this sample directly
    // follows those sent by join().
    EXPECT_EQ(pubsubtest::parseHeader(frames[1]).sampleseq(), next);
    EXPECT_EQ(decode(frames[2]).getX(), 3);

    // The last owner goes here, and with it the publisher and its hold on the port.
    instancePublisher.reset();
    EXPECT_TRUE(expiresWithin(view));
    EXPECT_TRUE(kesh::testing::waitUntilReleased(port));
}

TEST_F(PublisherTest, DestructionUnregistersWithoutWaitingWhereCloseWaits) {
    // No UNREGISTERED ever comes: close() waits it out, destruction does not.
    const Properties knobs{{"test.ignore", "UNREGISTERED"}, {"test.registrationTimeoutMs", "400"}};
    // Both passes reset the handles in the same order and differ just in the explicit close(), so
    // the difference in time comes from that call.
    for (const bool explicitClose : {true, false}) {
        SCOPED_TRACE(explicitClose);
        std::weak_ptr<ProbePublisher> view;
        auto publisher = open(view, knobs);
        auto instancePublisher = publisher->createInstancePublisher(*xy(1, 1));
        const auto took = timed([&] {
            if (explicitClose) publisher->close();
            publisher.reset();
            instancePublisher.reset();
        });
        if (explicitClose) {
            // close() runs into the full 400 ms time-out set above, since the event it waits for
            // is ignored.
            EXPECT_GE(took, 400ms);
        } else {
            EXPECT_LT(took, 400ms);
        }
        EXPECT_TRUE(expiresWithin(view));
        // Skipping the wait must not skip the unregistration. The second pass also opens the same
        // port again, so it has to be free by then.
        EXPECT_TRUE(kesh::testing::waitUntilReleased(port));
    }
}
