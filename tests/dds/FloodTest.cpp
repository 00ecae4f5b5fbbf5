// 100,000 samples published flat out to a reliable reader (from an XML QoS
// profile) that keeps up: every one arrives, in order, within a bound.
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/DdsSubscriber.hpp>

#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace view = generated::ddsimpl::keshif;
namespace fdds = eprosima::fastdds::dds;
namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using std::chrono::milliseconds;

namespace {

// RELIABLE with KEEP_ALL on both sides is what lets the test demand every sample: under KEEP_LAST
// a newer sample may replace one that the reader has not taken yet, and a burst like this one
// would lose values.
constexpr const char* kProfiles = R"(<?xml version="1.0" encoding="UTF-8" ?>
<dds xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <profiles>
    <topic profile_name="tavo.topic"/>
    <data_writer profile_name="tavo.publisher"/>
    <data_reader profile_name="tavo.subscriber"/>
    <data_writer profile_name="tavo.datawriter">
      <topic><historyQos><kind>KEEP_ALL</kind></historyQos></topic>
      <qos><reliability><kind>RELIABLE</kind></reliability></qos>
    </data_writer>
    <data_reader profile_name="tavo.datareader">
      <topic><historyQos><kind>KEEP_ALL</kind></historyQos></topic>
      <qos><reliability><kind>RELIABLE</kind></reliability></qos>
    </data_reader>
  </profiles>
</dds>
)";

}  // namespace

TEST(DdsFlood, HundredThousandSamplesArriveCompleteAndInOrder) {
    char path[] = "/tmp/kesh-dds-flood-XXXXXX.xml";
    // The 4 is the length of ".xml", the suffix that mkstemps leaves alone while it replaces the
    // six X's before it.
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The temporary stream is closed at the end of this statement, so the profiles are complete on
    // disk before the path is handed on in the properties.
    std::ofstream(path) << kProfiles;
    const quon::tavo::Tavo::Properties properties = {{"dds.qos.profile.library", path},
                                                     {"dds.wait_for_ack.timeout_ms", "0"}};
    const int domain = kesh::testing::testDomain(140);
    const Uri uri("dds.ps://" + std::to_string(domain) + "/kesh/flood");
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    using SubDelegator = ps::DdsSubscriberDelegator<keshif::GpSv, view::GpSv>;
    std::unique_ptr<ps::Subscriber<keshif::GpSv>> subscriber(SubDelegator::create(tavo, uri, {}, properties));
    std::unique_ptr<ps::Publisher<keshif::GpSv>> publisher(
        ps::DdsPublisherDelegator<keshif::GpSv, view::GpSv>::create(tavo, uri, {}, properties));
    auto& reader = *dynamic_cast<SubDelegator&>(*subscriber).subscriber().dataReader;
    EXPECT_EQ(reader.get_qos().reliability().kind, fdds::RELIABLE_RELIABILITY_QOS);
    // A sample written before the reader has matched need not reach it, and the count would then
    // stay below kCount.
    ASSERT_TRUE(kesh::testing::waitUntil([&] {
        fdds::SubscriptionMatchedStatus status;
        reader.get_subscription_matched_status(status);
        return status.current_count > 0;
    }));

    constexpr int kCount = 100000;
    std::atomic<int> received{0};
    std::atomic<int> outOfOrder{0};
    auto handle = subscriber->subscribeAsync(
        ps::DataEventFilter<keshif::GpSv>(), [&](ps::Subscriber<keshif::GpSv>&, const ps::DataEvent<keshif::GpSv>& e) {
            // The publisher numbers its samples from 0, so the count so far is the value due next:
            // after 0, 1 and 2 the fourth sample must carry 3. If 3 were lost, 4 would arrive at
            // count 3 and be counted here.
            if (e.getData()->getAct_x_gp_a() != received.load()) ++outOfOrder;
            ++received;
        });
    auto value = publisher->createDataEntity();
    const auto took = kesh::testing::timed([&] {
        for (int i = 0; i < kCount; ++i) {
            value->setAct_x_gp_a(i);
            publisher->publish(*value, milliseconds(0));
        }
        // A failed ASSERT inside the lambda returns from the lambda only, so the checks and the
        // removal of the file below still run.
        ASSERT_TRUE(kesh::testing::waitUntil([&] { return received.load() == kCount; }, std::chrono::seconds(60)));
    });
    EXPECT_EQ(received.load(), kCount);
    EXPECT_EQ(outOfOrder.load(), 0);
    // This bound covers the publishing as well as the wait, which alone may take up to 60 seconds.
    EXPECT_LT(took, std::chrono::seconds(90));
    handle.reset();
    subscriber.reset();
    publisher.reset();
    std::remove(path);
}
