// The DDS subscriber's reads, instance reads, loans and data-event reads,
// and the most-recent-value subscriber, with a DDS publisher of the same
// process.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>
#include <tavo/ps/MrvDdsSubscriber.hpp>

#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>

#include "SameProcess.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using kesh::testing::errorOf;
using kesh::testing::waitUntil;

namespace {

using kesh::ddstest::KeyedGpXY;

using PubDelegator = ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>;
using SubDelegator = ps::DdsSubscriberDelegator<keshif::GpSv, view::GpSv>;
using Filter = ps::DataEventFilter<keshif::GpSv>;
using Event = ps::DataEvent<keshif::GpSv>;
using Events = std::vector<std::shared_ptr<Event>>;
using Sub = ps::Subscriber<keshif::GpSv>;
using Mrv = ps::MrvDdsSubscriber<keshif::GpSv, view::GpSv>;

using kesh::testing::testDomain;

const quon::tavo::Tavo::Properties kNoWait = {{"dds.wait_for_ack.timeout_ms", "0"}};

std::chrono::nanoseconds threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class DdsReads : public ::testing::Test {
protected:
    Uri uri(const std::string& topic) const { return Uri("dds.ps://" + std::to_string(domain_) + "/" + topic); }

    void open(const std::string& topic) {
        subscriber.reset(SubDelegator::create(tavo, uri(topic), {}, kNoWait));
        publisher.reset(PubDelegator::create(tavo, uri(topic), {}, kNoWait));
        ASSERT_TRUE(waitUntil([&] {
            fdds::SubscriptionMatchedStatus status;
            reader().get_subscription_matched_status(status);
            return status.current_count > 0;
        }));
    }

    fdds::DataReader& reader() { return *dynamic_cast<SubDelegator&>(*subscriber).subscriber().dataReader; }

    void publish(const std::string& state, double x = 0) {
        auto value = publisher->createDataEntity();
        value->setState(state);
        value->setAct_x_gp_a(x);
        publisher->publish(*value, milliseconds(0));
    }

    // Waits until the reader holds `count` samples not yet read.
    void arrived(std::uint64_t count) {
        ASSERT_TRUE(waitUntil([&] { return reader().get_unread_count() >= count; }));
    }

    const int domain_ = testDomain(120);
    std::shared_ptr<quon::tavo::DdsTavo> tavo = std::make_shared<quon::tavo::DdsTavo>();
    std::unique_ptr<Sub> subscriber;
    std::unique_ptr<ps::Publisher<keshif::GpSv>> publisher;
};

}  // namespace

TEST_F(DdsReads, ReadAndCachedEventReadTakeEverySampleOfTheCache) {
    open("kesh/reads/all");
    // The first access to the new instance sees it created.
    publish("new");
    publish("new");
    arrived(2);
    Events first;
    EXPECT_EQ(subscriber->readDataEvents(Filter(), first, 0, milliseconds(0)), 2u);
    publish("later");
    arrived(1);
    EXPECT_EQ(subscriber->readDataEvents(Filter(), first, 0, milliseconds(0)), 1u);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0]->getInstanceEvent(), ps::CREATED);
    EXPECT_EQ(first[1]->getInstanceEvent(), ps::CREATED);
    EXPECT_EQ(first[2]->getInstanceEvent(), ps::UPDATED);

    for (int i = 0; i < 100; ++i) publish("r", i);
    arrived(100);
    const auto samples = subscriber->read(0);
    ASSERT_EQ(samples.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(samples[i]->getAct_x_gp_a(), i);
    EXPECT_TRUE(subscriber->read(0).empty());

    for (int i = 0; i < 100; ++i) publish("e", i);
    arrived(100);
    Events events(1);  // what the vector held stays in front
    EXPECT_EQ(subscriber->readDataEvents(Filter(), events, 0, milliseconds(0)), 100u);
    ASSERT_EQ(events.size(), 101u);
    EXPECT_EQ(events[100]->getData()->getAct_x_gp_a(), 99);
    EXPECT_EQ(events[1]->getInstanceState(), ps::ANY);
    EXPECT_TRUE(events[1]->hasValidData());

    publish("limited");
    publish("limited");
    publish("limited");
    arrived(3);
    EXPECT_EQ(subscriber->read(2).size(), 2u);
    EXPECT_EQ(subscriber->read(2).size(), 1u);
}

TEST_F(DdsReads, EventReadsByCountTimeOrBothWakeOnWhatTheyTake) {
    open("kesh/reads/events");
    const std::string negative = "Negative timeout given to readDataEvents. Uri:" + uri("kesh/reads/events").string();
    Events events;
    EXPECT_EQ(errorOf([&] { subscriber->readDataEvents(Filter(), events, 0, milliseconds(-1)); }), negative);
    EXPECT_EQ(errorOf([&] { subscriber->readDataEvents(Filter(), events, 3, milliseconds(-1)); }), negative);

    // A notifier marks every sample read; the count read still wakes.
    std::atomic<int> notified{0};
    auto notifier = subscriber->subscribeAsync(Filter().setInstanceState(ps::NOT_ALIVE), [&](Sub&) { ++notified; });
    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(100));
        for (int i = 0; i < 5; ++i) publish("c", i);
    });
    EXPECT_EQ(subscriber->readDataEvents(Filter().setInstanceState(ps::ALIVE), events, 4, milliseconds(0)), 4u);
    later.join();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]->getInstanceState(), ps::ALIVE);
    notifier.reset();

    // Count or time, whichever first; the fifth sample is still there.
    events.clear();
    const auto quick = kesh::testing::timed(
        [&] { EXPECT_EQ(subscriber->readDataEvents(Filter(), events, 1, milliseconds(5000)), 1u); });
    EXPECT_LT(quick, milliseconds(2000));
    const auto cpu = threadCpu();
    const auto full = kesh::testing::timed(
        [&] { EXPECT_EQ(subscriber->readDataEvents(Filter(), events, 2, milliseconds(300)), 0u); });
    EXPECT_GE(full, milliseconds(300));
    // Time only: waits the whole time-out, without spinning.
    std::thread more([&] {
        std::this_thread::sleep_for(milliseconds(50));
        publish("t");
    });
    EXPECT_EQ(subscriber->readDataEvents(Filter().setInstanceEvents({ps::UPDATED}), events, 0, milliseconds(300)), 1u);
    more.join();
    EXPECT_LT(threadCpu() - cpu, milliseconds(150));
}

// A failed take or loan return cannot be made to happen on a live Fast DDS
// reader; the texts the waiting event reads choose for them are checked here.
TEST(DdsEventReadTexts, EachWaitingStrategyWordsItsFailuresItsOwnWay) {
    struct Case {
        std::size_t eventCountLimit;
        milliseconds timeout;
        std::string takeFailed;
        std::string loanNotReturned;
    };
    const Case cases[] = {
        {3, milliseconds(0), "Reader take failed for dds subscriber's readDataEventsUntilEventCountLimit.",
         "Reader failed to return loaned data back to the middle - layer."},
        {0, milliseconds(50), "Reader take failed in readDataEventsUntilTimeout.",
         "Reader failed to return loaned data back to the middle-layer."},
        {3, milliseconds(50), "Reader take failed for dds subscriber's readDataEventsUntilEventCountLimitOrTimeout.",
         "Reader failed to return loaned data back to the middle - layer."},
    };
    for (const Case& c : cases) {
        const auto texts = ps::internal::ddsreader::eventReadTexts(c.eventCountLimit, c.timeout);
        EXPECT_EQ(texts.takeFailed, c.takeFailed);
        EXPECT_EQ(texts.loanNotReturned, c.loanNotReturned);
    }
}

TEST_F(DdsReads, CountReadIsEndedByClose) {
    open("kesh/reads/close");
    std::thread closing([&] {
        std::this_thread::sleep_for(milliseconds(100));
        subscriber->close();
    });
    Events events;
    const auto waited =
        kesh::testing::timed([&] { EXPECT_EQ(subscriber->readDataEvents(Filter(), events, 5, milliseconds(0)), 0u); });
    closing.join();
    EXPECT_LT(waited, milliseconds(5000));
}

TEST_F(DdsReads, InstanceReadsOfKeylessTypesFailTheirLookUp) {
    open("kesh/reads/instance");
    publish("stays");
    arrived(1);
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
    auto key = subscriber->createDataEntity();
    auto out = subscriber->createDataEntity();
    out->setState("untouched");
    const std::string failed = "Lookup instance key failed code:0";
    EXPECT_EQ(errorOf([&] { subscriber->readInstance(*key); }), failed);
    EXPECT_EQ(errorOf([&] { subscriber->readInstance(*key, *out); }), failed);
    EXPECT_EQ(errorOf([&] { subscriber->loanedReadInstance(*key); }), failed);
    EXPECT_EQ(out->getState(), "untouched");
    EXPECT_EQ(log.messages(), std::vector<std::string>(3, "errMsg:" + failed));
    keshif::vyn::GpSvImpl foreign;
    EXPECT_EQ(kesh::testing::whatThrown<quon::tavo::IllegalStateException>([&] { subscriber->readInstance(foreign); }),
              "Data type for instance or value is incorrect. Not a DDS supported type");
    EXPECT_EQ(subscriber->read(0).size(), 1u);
}

TEST_F(DdsReads, InstanceReadsOfAKeyedType) {
    using KeyedSub = ps::DdsSubscriberDelegator<keshif::GpXY, KeyedGpXY>;
    using KeyedPub = ps::DdsPublisherDelegator<keshif::GpXY, KeyedGpXY>;
    std::unique_ptr<ps::Subscriber<keshif::GpXY>> sub(KeyedSub::create(tavo, uri("kesh/reads/keyed"), {}, kNoWait));
    std::unique_ptr<ps::Publisher<keshif::GpXY>> pub(KeyedPub::create(tavo, uri("kesh/reads/keyed"), {}, kNoWait));
    auto& reader = *dynamic_cast<KeyedSub&>(*sub).subscriber().dataReader;
    ASSERT_TRUE(waitUntil([&] {
        fdds::SubscriptionMatchedStatus status;
        reader.get_subscription_matched_status(status);
        return status.current_count > 0;
    }));
    for (auto id : {keshif::GuideProbeId::A, keshif::GuideProbeId::B, keshif::GuideProbeId::C}) {
        auto value = pub->createDataEntity();
        value->setId(id);
        value->setX(static_cast<double>(id) + 0.5);
        pub->publish(*value, milliseconds(0));
    }
    ASSERT_TRUE(waitUntil([&] { return reader.get_unread_count() >= 3; }));
    auto key = sub->createDataEntity();
    key->setId(keshif::GuideProbeId::B);
    auto b = sub->readInstance(*key);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getX(), 1.5);
    EXPECT_FALSE(sub->readInstance(*key));
    key->setId(keshif::GuideProbeId::C);
    auto loan = sub->loanedReadInstance(*key);
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getX(), 2.5);
    loan->close();
    key->setId(keshif::GuideProbeId::A);
    keshif::vyn::GpXYImpl out;
    EXPECT_TRUE(sub->readInstance(*key, out));
    EXPECT_EQ(out.getX(), 0.5);
    EXPECT_FALSE(sub->readInstance(*key, out));
}

TEST_F(DdsReads, LoansLiveUntilClosedAlsoPastTheSubscriber) {
    open("kesh/reads/loan");
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
    EXPECT_EQ(subscriber->loanedRead(), nullptr);
    publish("lent");
    publish("second");
    arrived(2);
    auto loan = subscriber->loanedRead();
    ASSERT_TRUE(loan);
    EXPECT_EQ(loan->getData().getState(), "lent");
    loan->close();
    loan->close();
    loan.reset();
    auto kept = subscriber->loanedRead();
    ASSERT_TRUE(kept);
    std::weak_ptr<ps::DdsSubscriber<keshif::GpSv, view::GpSv>> watched =
        dynamic_cast<SubDelegator&>(*subscriber).subscriber().weak_from_this();
    subscriber->close();
    subscriber.reset();
    EXPECT_FALSE(watched.expired());
    EXPECT_EQ(kept->getData().getState(), "second");
    kept.reset();
    EXPECT_TRUE(watched.expired());
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DdsReads, MostRecentValueAtOnceOrAsSoonAsOneArrives) {
    kesh::testing::LogCapture log("korr.tavo.dds.subscriber");
    std::unique_ptr<ps::MrvSubscriber<keshif::GpSv>> mrv(Mrv::create(tavo, uri("kesh/reads/mrv"), {}, kNoWait));
    publisher.reset(PubDelegator::create(tavo, uri("kesh/reads/mrv"), {}, kNoWait));
    auto& reader = dynamic_cast<Mrv&>(*mrv).dataReader();
    const fdds::DataReaderQos q = reader.get_qos();
    EXPECT_EQ(q.history().kind, fdds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(q.history().depth, 1);
    ASSERT_TRUE(waitUntil([&] {
        fdds::SubscriptionMatchedStatus status;
        reader.get_subscription_matched_status(status);
        return status.current_count > 0;
    }));
    EXPECT_EQ(errorOf([&] { mrv->readMostRecent(milliseconds(-1)); }),
              "Negative timeout given to Mrv subscriber readMostRecent. Uri:" + uri("kesh/reads/mrv").string());
    EXPECT_TRUE(mrv->readMostRecent(milliseconds(0)).empty());

    std::thread later([&] {
        std::this_thread::sleep_for(milliseconds(100));
        publish("one");
        publish("two");
    });
    const auto waited = kesh::testing::timed([&] {
        const auto values = mrv->readMostRecent(milliseconds(10000));
        ASSERT_EQ(values.size(), 1u);
    });
    later.join();
    EXPECT_LT(waited, milliseconds(5000));
    ASSERT_TRUE(waitUntil([&] {
        const auto values = mrv->readMostRecent(milliseconds(0));
        return values.size() == 1 && values[0]->getState() == "two";
    }));
    // A value there: at once, and again.
    const auto quick = kesh::testing::timed([&] { EXPECT_EQ(mrv->readMostRecent(milliseconds(5000)).size(), 1u); });
    EXPECT_LT(quick, milliseconds(1000));

    mrv->close();
    mrv->close();
    EXPECT_EQ(log.messages(), std::vector<std::string>{"MrvSubscriber already closed"});
    EXPECT_EQ(errorOf([&] { mrv->readMostRecent(milliseconds(0)); }),
              "Entity closed Uri: " + uri("kesh/reads/mrv").string());
}

TEST_F(DdsReads, MostRecentValueReadIsEndedByClose) {
    std::unique_ptr<ps::MrvSubscriber<keshif::GpSv>> mrv(Mrv::create(tavo, uri("kesh/reads/mrvclose"), {}, kNoWait));
    std::thread closing([&] {
        std::this_thread::sleep_for(milliseconds(100));
        mrv->close();
    });
    const auto waited = kesh::testing::timed([&] { EXPECT_TRUE(mrv->readMostRecent(milliseconds(20000)).empty()); });
    closing.join();
    EXPECT_LT(waited, milliseconds(5000));
}
