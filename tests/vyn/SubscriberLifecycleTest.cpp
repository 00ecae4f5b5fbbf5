// The vyn subscribers (of keshif::XY) through their life: registration,
// refusals, close and destruction, and the delegator's operations, on a
// middleware instance of the test's own and real sockets.
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>
#include <keshif/vyn/KeshifVynPubSub.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/VynMrvSubscriberDelegator.hpp>
#include <tavo/ps/VynSubscriberDelegator.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "EntityProbe.hpp"
#include "PubSubTestSupport.hpp"
#include "SubscriberTestSupport.hpp"

namespace {

using namespace std::chrono_literals;
using keshif::XY;
using keshif::vyn::XYImpl;
using quon::tavo::IllegalStateException;
using quon::tavo::Properties;
using quon::tavo::TavoException;
using quon::tavo::Uri;
using quon::tavo::VynTavo;
using quon::tavo::VynTavoEvent;
using quon::tavo::ps::DataEvent;
using quon::tavo::ps::DataEventFilter;
using quon::tavo::ps::Subscriber;
using kesh::testing::expectThrowWithText;
using kesh::testing::expiresWithin;
using kesh::testing::LogCapture;
using kesh::testing::timed;
using Lines = std::vector<std::string>;
using QueuedDelegator = quon::tavo::ps::VynSubscriberDelegator<XY, XYImpl>;
using MrvDelegator = quon::tavo::ps::VynMrvSubscriberDelegator<XY, XYImpl>;

constexpr const char* SUBSCRIBER_LOG = "korr.tavo.vyn.subscriber";

// A subscriber of either kind that the tests can steer and look into.
template <class Sub>
class Probe : public vynprobe::EntityProbe<Sub> {
public:
    using vynprobe::EntityProbe<Sub>::EntityProbe;

    std::weak_ptr<zmq::socket_t> socket() { return this->currentSocket(); }
    std::size_t queuedEvents() { return this->engine->queuedEventCount(); }
};

using QueuedProbe = Probe<quon::tavo::ps::VynSubscriber<XY, XYImpl>>;
using MrvProbe = Probe<quon::tavo::ps::VynMrvSubscriber<XY, XYImpl>>;

class SubscriberLifecycleTest : public ::testing::Test {
protected:
    const std::shared_ptr<VynTavo> tavo = std::make_shared<VynTavo>();
    subtest::RawPublisher publisher;
    const std::string topic = "/kesh/life";
    const Uri uri{"vyn.ps://127.0.0.1:" + publisher.port() + topic};
    const std::string id = quon::tavo::util::getSubscriberId(subtest::topicFrame(topic));

    // Every subscriber holds the middleware instance. One that the poller
    // thread destroys after the test would end the instance on that thread,
    // running on into the next test or the process's exit.
    void TearDown() override {
        EXPECT_TRUE(kesh::testing::waitUntilSoleOwner(tavo));
    }

    // The entry point's steps by hand, keeping a weak view of the probe.
    template <class P, class D>
    std::unique_ptr<D> open(std::weak_ptr<P>& view, const Properties& properties = {}) {
        auto probe = std::make_shared<P>(uri, std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>{}, properties, tavo);
        view = probe;
        std::unique_ptr<D> delegator(new D(probe));
        probe->init();
        return delegator;
    }

    // Sends samples until `subscriber` has one, then drops those still on
    // the way.
    void join(Subscriber<XY>& subscriber) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            publisher.send(subtest::xyMessage(topic, -1));
            std::vector<std::shared_ptr<DataEvent<XY>>> events;
            if (subscriber.readDataEvents(DataEventFilter<XY>(), events, 1, 10ms) == 1) {
                std::this_thread::sleep_for(30ms);
                subscriber.read(0);
                return;
            }
        }
        throw std::runtime_error("subscriber never joined");
    }
};

}  // namespace

TEST_F(SubscriberLifecycleTest, UnconfirmedRegistrationFailsAndLeavesNothingBehind) {
    const Properties knobs{{"test.ignore", "REGISTERED"}, {"test.registrationTimeoutMs", "200"}};
    struct Case {
        std::function<void()> create;
        std::string text;
        std::function<int()> live;
    };
    const std::vector<Case> cases = {
        {[&] { delete QueuedDelegator::create<QueuedProbe>(uri, {}, knobs, tavo); },
         "VynSubscriber did not receive it's subscription socket", [] { return QueuedProbe::live.load(); }},
        {[&] { delete MrvDelegator::create<MrvProbe>(uri, {}, knobs, tavo); },
         "VynMrvSubscriber did not receive it's subscription socket", [] { return MrvProbe::live.load(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(SUBSCRIBER_LOG, log4cplus::ERROR_LOG_LEVEL);
        const auto took = timed([&] { expectThrowWithText<TavoException>(c.create, c.text); });
        EXPECT_GE(took, 200ms);
        EXPECT_EQ(log.messages(), Lines{c.text});
        EXPECT_EQ(c.live(), 0);
    }
}

TEST_F(SubscriberLifecycleTest, EntryPointsRefuseUrisTheyCannotSubscribeTo) {
    const std::string port = publisher.port();
    const std::string notPubSub = "vyn.rr://127.0.0.1:" + port + "/kesh/x";
    const std::vector<std::string> uris = {notPubSub, "vyn.ps://127.0.0.1:" + port + "/", "vyn.ps://127.0.0.1/kesh/x"};
    const long shares = tavo.use_count();
    for (const std::string& text : uris) {
        SCOPED_TRACE(text);
        LogCapture log(SUBSCRIBER_LOG);
        for (const bool mrv : {false, true}) {
            try {
                if (mrv) {
                    delete MrvDelegator::create(Uri(text), {}, {}, tavo);
                } else {
                    delete QueuedDelegator::create(Uri(text), {}, {}, tavo);
                }
                ADD_FAILURE() << "accepted";
            } catch (const TavoException& e) {
                if (text == notPubSub) {
                    EXPECT_EQ(std::string(e.what()), "Uri " + notPubSub + " is not Vyn PubSub profile");
                }
            }
        }
        // Refused before the subscriber's own work began.
        EXPECT_EQ(log.messages(), Lines{});
        EXPECT_EQ(tavo.use_count(), shares);
    }
}

TEST_F(SubscriberLifecycleTest, QueuedSubscriberClosesOnceAndRefusesEveryOperationAfter) {
    std::weak_ptr<QueuedProbe> view;
    std::unique_ptr<QueuedDelegator> subscriber;
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber = open<QueuedProbe, QueuedDelegator>(view);
        const Lines lines = log.messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "VynSubscriber topicName:" + topic + " topicIdHash:" +
                                std::to_string(quon::tavo::util::topicNameHash(topic)) + " topicIdFrame:" + id);
        EXPECT_EQ(lines[1], "Register VynSubscriber: " + id);
    }
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber->close();
        // The answer is awaited before close() returns.
        EXPECT_EQ(log.messages(), (Lines{"Closing VynSubscriber: " + id, "Unregistering VynSubscriber from TAVO: " + id,
                                         "UNREGISTERED event received for VynSubscriber: " + id}));
        EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    }

    const std::string closed = "Subscriber already closed";
    const auto instance = std::make_shared<XYImpl>();
    const std::vector<std::function<void()>> operations = {
        [&] { subscriber->createDataEntity(); },
        [&] { subscriber->read(0); },
        [&] { subscriber->readInstance(*instance); },
        [&] { subscriber->readInstance(*instance, *instance); },
        [&] { subscriber->loanedRead(); },
        [&] { subscriber->loanedReadInstance(*instance); },
        [&] {
            std::vector<std::shared_ptr<DataEvent<XY>>> events;
            subscriber->readDataEvents(DataEventFilter<XY>(), events, 0, -1ms);
        },
        [&] { subscriber->subscribe(DataEventFilter<XY>(), [](Subscriber<XY>&, const DataEvent<XY>&) {}); },
        [&] { subscriber->poll(0, -1ms); },
        [&] { subscriber->subscribeAsync(DataEventFilter<XY>(), [](Subscriber<XY>&, const DataEvent<XY>&) {}); },
        [&] { subscriber->subscribeAsync(DataEventFilter<XY>(), [](Subscriber<XY>&) {}); },
    };
    for (std::size_t n = 0; n < operations.size(); ++n) {
        SCOPED_TRACE(n);
        expectThrowWithText<IllegalStateException>(operations[n], closed);
    }

    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber->close();
        std::this_thread::sleep_for(200ms);  // room for a second answer to arrive
        EXPECT_EQ(log.events(), (std::vector<LogCapture::Event>{{log4cplus::WARN_LOG_LEVEL, "Publisher already closed"}}));
        EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    }
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber.reset();
        EXPECT_TRUE(expiresWithin(view));
        EXPECT_EQ(log.messages(), Lines{});
    }
}

TEST_F(SubscriberLifecycleTest, ConcurrentClosesUnregisterOnce) {
    std::weak_ptr<QueuedProbe> view;
    // The first close waits for UNREGISTERED long enough for the second to
    // find the subscriber still open.
    auto subscriber = open<QueuedProbe, QueuedDelegator>(view, {{"test.unregisteredDelayMs", "150"}});
    LogCapture log(SUBSCRIBER_LOG, log4cplus::WARN_LOG_LEVEL);
    std::thread first([&] { subscriber->close(); });
    std::this_thread::sleep_for(30ms);
    std::thread second([&] { subscriber->close(); });
    first.join();
    second.join();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    EXPECT_EQ(log.messages(), Lines{"Publisher already closed"});
}

// No UNREGISTERED ever comes: close() waits it out, destruction does not, and
// either way the middleware lets go of the socket at once.
TEST_F(SubscriberLifecycleTest, DestructionUnregistersWithoutWaitingWhereCloseWaits) {
    const Properties knobs{{"test.ignore", "UNREGISTERED"}, {"test.registrationTimeoutMs", "400"}};
    for (const bool explicitClose : {true, false}) {
        SCOPED_TRACE(explicitClose);
        std::weak_ptr<QueuedProbe> view;
        auto subscriber = open<QueuedProbe, QueuedDelegator>(view, knobs);
        const std::weak_ptr<zmq::socket_t> socket = view.lock()->socket();
        LogCapture log(SUBSCRIBER_LOG);
        const auto took = timed([&] {
            if (explicitClose) subscriber->close();
            subscriber.reset();
        });
        if (explicitClose) {
            EXPECT_GE(took, 400ms);
        } else {
            EXPECT_LT(took, 400ms);
        }
        // The poller thread may have held the last share and be the one
        // that destroys it.
        EXPECT_TRUE(expiresWithin(view));
        EXPECT_EQ(log.messages(), (Lines{"Closing VynSubscriber: " + id, "Unregistering VynSubscriber from TAVO: " + id}));
        EXPECT_TRUE(expiresWithin(socket, 200ms));
    }
}

TEST_F(SubscriberLifecycleTest, MrvSubscriberClosesOnceQuietlyAndRefusesReadsAfter) {
    std::weak_ptr<MrvProbe> view;
    std::unique_ptr<MrvDelegator> subscriber;
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber = open<MrvProbe, MrvDelegator>(view);
        const Lines lines = log.messages();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "VynMrvSubscriber topicName:" + topic + " topicIdHash:" +
                                std::to_string(quon::tavo::util::topicNameHash(topic)) + " topicIdFrame:" + id);
        EXPECT_EQ(lines[1], "Register VynMrvSubscriber: " + id);
    }
    expectThrowWithText<TavoException>([&] { subscriber->readMostRecent(-1ms); },
                                       "negative timeout given to Mrv subscriber readMostRecent");
    EXPECT_TRUE(subscriber->readMostRecent(0ms).empty());
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber->close();
        EXPECT_EQ(log.messages(), (Lines{"Closing VynMrvSubscriber: " + id, "Unregistering subscriber from TAVO: " + id,
                                         "UNREGISTERED event received for VynMrvSubscriber: " + id}));
    }
    {
        LogCapture log(SUBSCRIBER_LOG);
        subscriber->close();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(log.messages(), Lines{});
        EXPECT_EQ(view.lock()->unregisteredEvents.load(), 1);
    }
    expectThrowWithText<IllegalStateException>([&] { subscriber->readMostRecent(0ms); }, "VynMrvSubscriber already closed");
    subscriber.reset();
    EXPECT_TRUE(expiresWithin(view));
}

// Dropped without close(), it withdraws its registration at once rather than
// leaving the middleware to find it gone. The middleware also sweeps away
// registrations of vanished handlers once a second, so the withdrawal is
// proved by three prompt releases half a second apart: a sweep can explain
// one of them at most.
TEST_F(SubscriberLifecycleTest, MrvSubscriberDroppedWithoutCloseWithdrawsItsRegistration) {
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE(trial);
        std::weak_ptr<MrvProbe> view;
        auto subscriber = open<MrvProbe, MrvDelegator>(view);
        const std::weak_ptr<zmq::socket_t> socket = view.lock()->socket();
        subscriber.reset();
        EXPECT_TRUE(expiresWithin(view));
        EXPECT_TRUE(expiresWithin(socket, 100ms));
        std::this_thread::sleep_for(350ms);
    }
}

TEST_F(SubscriberLifecycleTest, DelegatorServesSubscriptionsPollsAndReads) {
    std::weak_ptr<QueuedProbe> view;
    auto subscriber = open<QueuedProbe, QueuedDelegator>(view);
    join(*subscriber);

    // A synchronous listener runs inside poll, on this thread, and receives
    // the engine rather than the delegator.
    Subscriber<XY>* seenBy = nullptr;
    double seen = 0;
    auto sync = subscriber->subscribe(DataEventFilter<XY>(), [&](Subscriber<XY>& s, const DataEvent<XY>& event) {
        seenBy = &s;
        seen = event.getData()->getX();
    });
    expectThrowWithText<std::runtime_error>(
        [&] { subscriber->subscribe(DataEventFilter<XY>(), [](Subscriber<XY>&, const DataEvent<XY>&) {}); },
        "filter intersection");
    publisher.send(subtest::xyMessage(topic, 1));
    EXPECT_EQ(subscriber->poll(1, 5s), 1u);
    EXPECT_EQ(seen, 1);
    EXPECT_NE(seenBy, nullptr);
    EXPECT_NE(seenBy, static_cast<Subscriber<XY>*>(subscriber.get()));
    sync.reset();

    // An asynchronous listener takes samples on the middleware's thread.
    std::atomic<double> taken{0};
    std::atomic<bool> onPoller{false};
    const auto test = std::this_thread::get_id();
    auto async = subscriber->subscribeAsync(DataEventFilter<XY>(), [&](Subscriber<XY>&, const DataEvent<XY>& event) {
        onPoller = std::this_thread::get_id() != test;
        taken = event.getData()->getX();
    });
    publisher.send(subtest::xyMessage(topic, 2));
    kesh::testing::waitUntil([&] { return taken.load() == 2; }, 5s);
    EXPECT_EQ(taken.load(), 2);
    EXPECT_TRUE(onPoller.load());
    EXPECT_TRUE(subscriber->read(0).empty());
    async.reset();

    // A notifier leaves the sample to be read, here as a loan.
    std::atomic<int> notified{0};
    auto notifier = subscriber->subscribeAsync(DataEventFilter<XY>(), [&](Subscriber<XY>&) { ++notified; });
    publisher.send(subtest::xyMessage(topic, 3, 12.5));
    kesh::testing::waitUntil([&] { return notified.load() != 0; }, 5s);
    EXPECT_EQ(notified.load(), 1);
    std::vector<std::shared_ptr<DataEvent<XY>>> events;
    ASSERT_EQ(subscriber->readDataEvents(DataEventFilter<XY>(), events, 1, 0ms), 1u);
    EXPECT_EQ(events.front()->getSourceTimestamp(), 12.5);
    EXPECT_EQ(events.front()->getData()->getX(), 3);
    publisher.send(subtest::xyMessage(topic, 4));
    std::shared_ptr<quon::tavo::ps::LoanedDataEntity<XY>> loan;
    const auto loanDeadline = std::chrono::steady_clock::now() + 5s;
    while (!loan && std::chrono::steady_clock::now() < loanDeadline) loan = subscriber->loanedRead();
    ASSERT_NE(loan, nullptr);
    EXPECT_EQ(loan->getData().getX(), 4);
    notifier.reset();

    // The keyless types have no instances to read.
    XYImpl out;
    EXPECT_FALSE(subscriber->readInstance(*subscriber->createDataEntity(), out));
}

// A callback that deletes the caller's handle while the handle's own call is
// running it must not pull the subscriber and its engine away under that
// call.
TEST_F(SubscriberLifecycleTest, HandleDeletedByACallbackItIsRunning) {
    struct Case {
        const char* what;
        std::function<void(std::unique_ptr<QueuedDelegator>&)> run;
    };
    const std::vector<Case> cases = {
        // Dropping its subscription too leaves the handle's subscriber the
        // only owner of the engine that is running the listener.
        {"poll listener",
         [](std::unique_ptr<QueuedDelegator>& handle) {
             std::unique_ptr<quon::tavo::ps::Subscription> subscription;
             subscription = handle->subscribe(DataEventFilter<XY>(),
                                              [&handle, &subscription](Subscriber<XY>&, const DataEvent<XY>&) {
                                                  handle.reset();
                                                  subscription.reset();
                                              });
             QueuedDelegator* raw = handle.get();
             EXPECT_EQ(raw->poll(1, 5s), 1u);
         }},
        {"asynchronous listener served from the queue",
         [](std::unique_ptr<QueuedDelegator>& handle) {
             QueuedDelegator* raw = handle.get();
             auto subscription = raw->subscribeAsync(
                 DataEventFilter<XY>(), [&handle](Subscriber<XY>&, const DataEvent<XY>&) { handle.reset(); });
             EXPECT_NE(subscription, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::weak_ptr<QueuedProbe> view;
        auto handle = open<QueuedProbe, QueuedDelegator>(view);
        join(*handle);
        publisher.send(subtest::xyMessage(topic, 1));
        // Queued before the call, so that the callback runs on this thread.
        kesh::testing::waitUntil([&] { return view.lock()->queuedEvents() != 0; }, 5s);
        c.run(handle);
        EXPECT_EQ(handle, nullptr);
        EXPECT_TRUE(expiresWithin(view));
    }
}

// A subscriber that has never reached its publisher says where it looks, as
// a client does of its server: after 3 s, then whenever its wait has
// doubled. One whose publisher is there, or comes within the window, says
// nothing, and neither does the unreachable one once it is closed.
TEST_F(SubscriberLifecycleTest, ASubscriberThatNeverReachesItsPublisherSaysWhereItLooks) {
    LogCapture log("korr.tavo.vyn.internal", log4cplus::WARN_LOG_LEVEL);
    const std::string nobody = kesh::testing::freePortText();
    const std::string later = kesh::testing::freePortText();
    const auto subscriberOf = [&](const std::string& port) {
        return std::unique_ptr<Subscriber<XY>>(
            QueuedDelegator::create(Uri("vyn.ps://127.0.0.1:" + port + topic), {}, {}, tavo));
    };
    auto waiting = subscriberOf(nobody);
    auto present = subscriberOf(publisher.port());
    auto late = subscriberOf(later);
    std::this_thread::sleep_for(1s);
    zmq::context_t context;
    zmq::socket_t latePublisher(context, zmq::socket_type::pub);
    latePublisher.set(zmq::sockopt::linger, 0);
    latePublisher.bind("tcp://127.0.0.1:" + later);

    const std::string looks = "Subscriber of vyn.ps://127.0.0.1:" + nobody + topic +
                              " waits for its publisher at tcp://127.0.0.1:" + nobody + ": no connection in ";
    ASSERT_TRUE(kesh::testing::waitUntil([&] { return log.messages().size() >= 2; }, 12s));
    // Each line as late as a busy (or sanitized) poller makes it, no earlier.
    const Lines lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    double waited[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(lines[i].substr(0, looks.size()), looks) << lines[i];
        ASSERT_EQ(lines[i].substr(lines[i].size() - 2), " s") << lines[i];
        waited[i] = std::stod(lines[i].substr(looks.size()));
    }
    EXPECT_GE(waited[0], 3.0);
    EXPECT_LT(waited[0], 4.5);
    EXPECT_GE(waited[1], 2 * waited[0] - 0.15);  // each rounded to a tenth
    EXPECT_LT(waited[1], 2 * waited[0] + 1.5);
    waiting->close();
    present->close();
    late->close();
}

// A subscriber made while its publisher sends as fast as it can: the first
// samples may reach the socket before its maker has seen the registration
// confirmed. It takes them as they come, in order and without a gap, and
// warns of nothing. Many subscribers in a row, each of its own socket and
// connection, in one process: the samples come before the confirmation in
// some of them here, as they did for one program in about thirty made while
// its publisher sent. KESH_JOINING_RUNS sets how many (100 by default).
TEST_F(SubscriberLifecycleTest, ASubscriberMadeWhileItsPublisherSendsReadsFromItsFirstSample) {
    const char* runsText = std::getenv("KESH_JOINING_RUNS");
    const int runs = runsText != nullptr ? std::atoi(runsText) : 100;
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (double x = 1; sending; ++x) publisher.send(subtest::xyMessage(topic, x));
    });
    LogCapture log(SUBSCRIBER_LOG, log4cplus::WARN_LOG_LEVEL);
    constexpr std::size_t SAMPLES = 20;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        SCOPED_TRACE("subscriber " + std::to_string(run + 1));
        std::unique_ptr<Subscriber<XY>> subscriber(QueuedDelegator::create(uri, {}, {}, tavo));
        std::vector<double> received;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.size() < SAMPLES && std::chrono::steady_clock::now() < deadline) {
            for (const auto& value : subscriber->read(SAMPLES - received.size())) received.push_back(value->getX());
        }
        ASSERT_EQ(received.size(), SAMPLES);
        for (std::size_t i = 1; i < received.size(); ++i) ASSERT_EQ(received[i], received[i - 1] + 1) << i;
        subscriber->close();
        EXPECT_EQ(log.messages(), Lines{});
    }
    sending = false;
    sender.join();
}
