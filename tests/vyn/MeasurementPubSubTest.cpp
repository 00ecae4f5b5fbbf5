// The measurement types over vyn beside the first interface: both binding
// libraries in one process, the type hash that keeps one type's subscriber
// off another type's topic, and what becomes of a sample published with
// fields missing.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/Timing.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

namespace {

using namespace std::chrono_literals;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using quon::tavo::ps::DataEventFilter;
using quon::tavo::ps::Publisher;
using quon::tavo::ps::Subscriber;

template <class T>
std::size_t received(Subscriber<T>& subscriber) {
    std::vector<std::shared_ptr<quon::tavo::ps::DataEvent<T>>> events;
    return subscriber.readDataEvents(DataEventFilter<T>(), events, 0, 0ms);
}

// Publishes `sample` until the subscriber has it, at most a few seconds:
// a subscriber joins a publisher some time after both exist.
template <class T>
bool arrives(Publisher<T>& publisher, const T& sample, Subscriber<T>& subscriber) {
    return kesh::testing::waitUntil(
        [&] {
            publisher.publish(sample, 1000ms);
            return received(subscriber) > 0;
        },
        5s);
}

Uri uri(const std::string& port, const std::string& topic) { return Uri("vyn.ps://127.0.0.1:" + port + topic); }

}  // namespace

TEST(MeasurementPubSub, BothInterfacesBindingsWorkInOneProcess) {
    KorrFactory& factory = KorrFactory::getInstance();
    const std::string port = kesh::testing::freePortText();
    auto xyPublisher = factory.getPublisher<keshif::XY>(uri(port, "/both/xy"));
    auto pacPublisher = factory.getPublisher<keshxolif::PacMeasurements>(uri(port, "/both/pac"));
    auto xySubscriber = factory.getSubscriber<keshif::XY>(uri(port, "/both/xy"));
    auto pacSubscriber = factory.getSubscriber<keshxolif::PacMeasurements>(uri(port, "/both/pac"));

    auto xy = xyPublisher->createDataEntity();
    xy->setX(1.5);
    xy->setY(-1.5);
    auto pac = pacPublisher->createDataEntity();
    pac->setPac(2.5);
    EXPECT_TRUE(arrives(*xyPublisher, *xy, *xySubscriber));
    EXPECT_TRUE(arrives(*pacPublisher, *pac, *pacSubscriber));
    pacPublisher->publish(*pac, 1000ms);
    ASSERT_TRUE(kesh::testing::waitUntil([&] { return !pacSubscriber->read(1).empty(); }, 5s));
}

// A CwmMeasurements subscriber on the topic of a GpMeasurements publisher:
// the headers carry GpMeasurements' type hash, so it takes nothing, unless
// the check is switched off (the first field of both is a double, so the
// payload then decodes).
TEST(MeasurementPubSub, AnotherTypesSamplesPassOnlyWithoutTheTypeHashCheck) {
    KorrFactory& factory = KorrFactory::getInstance();
    const std::string port = kesh::testing::freePortText();
    const Uri topic = uri(port, "/hash/gp");
    auto publisher = factory.getPublisher<keshxolif::GpMeasurements>(topic);
    auto own = factory.getSubscriber<keshxolif::GpMeasurements>(topic);
    auto checked = factory.getSubscriber<keshxolif::CwmMeasurements>(topic);
    auto unchecked = factory.getSubscriber<keshxolif::CwmMeasurements>(topic, {}, {{"vyn.ps.disableTypeHashCheck", "true"}});
    kesh::testing::LogCapture log("korr.tavo.vyn.subscriber");

    auto sample = publisher->createDataEntity();
    const auto complete = sample->clone();
    complete->setSensorArmA_Azimuth_Feedback_Pos_Actual(7.25);
    const std::string mismatch = "Remote data entity type hash does not match (" +
                                 std::to_string(static_cast<std::int32_t>(0xeaa60a86u)) + " != " +
                                 std::to_string(static_cast<std::int32_t>(0xd8052186u)) +
                                 "). The subscriber of keshxolif::CwmMeasurements at " + topic.string() +
                                 " received a sample of keshxolif::GpMeasurements.";
    // Published until all three have joined: the checked one shows it has by
    // refusing a sample.
    std::vector<std::shared_ptr<keshxolif::CwmMeasurements>> values;
    ASSERT_TRUE(kesh::testing::waitUntil(
        [&] {
            publisher->publish(*complete, 1000ms);
            for (auto& value : unchecked->read(0)) values.push_back(value);
            return !values.empty() && received(*own) > 0 && log.contains(mismatch);
        },
        10s));
    for (const auto& value : values) EXPECT_EQ(value->getCableWrap_Rotational_Feedback_Pos_Actual(), 7.25);
    EXPECT_EQ(received(*checked), 0u);
    EXPECT_TRUE(log.contains(mismatch));
}

// Encoding is partial, so a sample with fields never set goes out; every
// subscriber then refuses it as incomplete and says so. Nothing arrives that
// would read the missing fields as zero.
TEST(MeasurementPubSub, ASampleWithMissingFieldsIsRefusedByItsSubscribers) {
    KorrFactory& factory = KorrFactory::getInstance();
    const std::string port = kesh::testing::freePortText();
    const Uri topic = uri(port, "/partial/hmps");
    auto publisher = factory.getPublisher<keshxolif::HmpsMeasurements>(topic);
    auto subscriber = factory.getSubscriber<keshxolif::HmpsMeasurements>(topic);
    auto complete = publisher->createDataEntity()->clone();
    ASSERT_TRUE(arrives(*publisher, *complete, *subscriber));

    kesh::testing::LogCapture log("korr.tavo.vyn.subscriber");
    auto partial = publisher->createDataEntity();
    partial->setHmpsY_Feedback_Pos_Actual(1.0);
    publisher->publish(*partial, 1000ms);
    // A complete sample behind it marks the end of what to look at.
    complete->setHmpsY_Feedback_Pos_Actual(2.0);
    publisher->publish(*complete, 1000ms);
    std::vector<double> seen;
    ASSERT_TRUE(kesh::testing::waitUntil(
        [&] {
            for (const auto& value : subscriber->read(0)) seen.push_back(value->getHmpsY_Feedback_Pos_Actual());
            return !seen.empty() && seen.back() == 2.0;
        },
        5s));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 0);
    EXPECT_TRUE(log.contains("Parsing vynDataEntity failed"));
}
