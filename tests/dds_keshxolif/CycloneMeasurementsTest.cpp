// GpMeasurements and HmpsMeasurements both ways with Cyclone DDS in another
// process, its types declared from the interface's member lists: what it
// decodes of our samples, and what we decode of its answers; once with plain
// Fast DDS writers and readers over our type supports, once with our DDS
// publishers and queued subscribers made through the factory.
#include <kesh/testing/DdsChannel.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include "KeshxolifDdsTypes.hpp"

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Timing.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

using namespace kesh::ddsxoltest;
using kesh::testing::DdsChannel;
using Participant = kesh::testing::DdsParticipant;
namespace xol = generated::dds_::keshxolif;
namespace view = generated::ddsimpl::keshxolif;
namespace ps = quon::tavo::ps;
using std::chrono::milliseconds;

namespace {

// The samples the peer's printed lines below describe.
xol::GpMeasurements gpToCyclone() {
    // Every member first gets a pattern value, then the four that the peer prints are overwritten.
    // The others are not printed, but they are still compared when the answer comes back.
    xol::GpMeasurements sample;
    fillSample(facts("GpMeasurements"), &sample);
    sample.SensorArmA_Azimuth_Feedback_Pos_Actual() = 12.5;
    sample.SensorArmB_Radial_Feedback_Axis_State() = -300;
    sample.OpticsBoxC_PickOffMirror_Feedback_TrackingEnabled() = true;
    sample.OpticsBoxC_PickOffMirror_Feedback_Error_Status() = false;
    return sample;
}

xol::HmpsMeasurements hmpsToCyclone() {
    xol::HmpsMeasurements sample;
    fillSample(facts("HmpsMeasurements"), &sample);
    // The values lie where a wrong type would show: UINT64_MAX, 255 and 254 turn negative if read
    // as signed, and 4000000000 lies above the signed 32-bit limit of 2147483647.
    sample.HmpsY_Feedback_EncHead_Actual() = UINT64_MAX;
    sample.HmpsY_Feedback_Enc_Status() = 255;
    sample.HmpsY_Feedback_Axis_Status() = -1234;
    sample.HmpsZ_Feedback_LimitSwitch_Status() = 254;
    sample.HmpsZ_Feedback_Error_Code() = 4000000000u;
    sample.HmpsZ_Feedback_Simulation_Mode() = true;
    return sample;
}

// These lines follow the values set above, in the same order: 12.5 is printed as 12.50, and the
// flags true and false as 1 and 0. A change to one of those values has to be made here as well.
const char* const kGpPrinted = "gp 12.50 -300 1 0";
const char* const kHmpsPrinted = "hmps 18446744073709551615 255 -1234 254 4000000000 1";

// One direction of one type through the factory: our publisher towards the
// peer, our queued subscriber for its answer.
template <typename T, typename ST>
class FactoryChannel {
public:
    // Members are initialized in the order of their declaration, so the publisher exists by the
    // time value_ is created from it. The subscription starts in the body, when everything its
    // callback touches has been constructed.
    FactoryChannel(quon::tavo::KorrFactory& factory, const std::string& base, const typename ST::DdsType& sample)
        : subscriber_(factory.getSubscriber<T>(quon::tavo::Uri(base + "/from_cyclone"))),
          publisher_(factory.getPublisher<T>(quon::tavo::Uri(base + "/to_cyclone"), {},
                                             {{"dds.wait_for_ack.timeout_ms", "0"}})),
          value_(publisher_->createDataEntity()) {
        // The callback can run on a thread of the middleware, so answer_ is touched under the
        // mutex. Only the first event is kept, as a clone that this object owns, and later ones
        // cannot change the result.
        handle_ = subscriber_->subscribeAsync(ps::DataEventFilter<T>(), [this](ps::Subscriber<T>&, const ps::DataEvent<T>& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!answer_) answer_ = e.getData()->clone();
        });
        *dynamic_cast<ST&>(*value_).getDdsSample() = sample;
    }

    // Publishes until the peer prints a line. The writer and the peer's
    // reader are both transient-local, so a sample sent before they matched
    // reaches the peer from the writer's history; publishing again only
    // bounds the wait, and the peer reads the first sample alone.
    bool publishUntilPrinted(kesh::testing::ChildProcess& peer, std::string& line) {
        // 300 attempts of up to 100 ms each give the peer about 30 seconds. Whatever line comes
        // first ends the loop, so the caller has to compare its text.
        for (int attempt = 0; attempt < 300; ++attempt) {
            publisher_->publish(*value_, milliseconds(0));
            if (peer.readLine(line, milliseconds(100))) return true;
        }
        return false;
    }

    // Returns a copy of the generated sample, or null if no answer came in time. The predicate
    // releases the mutex between polls, as otherwise the callback could never store the answer.
    std::unique_ptr<typename ST::DdsType> answer(std::chrono::seconds timeout) {
        if (!kesh::testing::waitUntil(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    return answer_ != nullptr;
                },
                timeout)) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return std::make_unique<typename ST::DdsType>(*dynamic_cast<const ST&>(*answer_).getDdsSample());
    }

private:
    // Declared ahead of the subscription, so the mutex and the answer are destroyed after it and
    // outlast its callback.
    std::mutex mutex_;
    std::unique_ptr<T> answer_;
    std::unique_ptr<ps::Subscriber<T>> subscriber_;
    std::unique_ptr<ps::Publisher<T>> publisher_;
    std::shared_ptr<T> value_;
    // Last, so that it goes first.
    std::unique_ptr<ps::Subscription> handle_;
};

}  // namespace

TEST(KeshxolifCyclonePeer, MeasurementsBothWays) {
    const std::string domain = std::to_string(kesh::testing::testDomain(0));
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    const Participant participant =
        tavo->getDomainParticipant(quon::tavo::Uri("dds.ps://" + domain + "/keshxolif/GpMeasurements"), {});
    // Writer and reader sit on one participant but on different topics, so what take returns comes
    // from the peer and is not our own sample.
    DdsChannel<xol::GpMeasurementsPubSubType> gp(participant, participant, "keshxolif/GpMeasurements/to_cyclone",
                                              "keshxolif/GpMeasurements/from_cyclone");
    DdsChannel<xol::HmpsMeasurementsPubSubType> hmps(participant, participant, "keshxolif/HmpsMeasurements/to_cyclone",
                                                  "keshxolif/HmpsMeasurements/from_cyclone");

    xol::GpMeasurements gpSample = gpToCyclone();
    xol::HmpsMeasurements hmpsSample = hmpsToCyclone();

    // The channels already exist when the peer starts.
    kesh::testing::ChildProcess peer({KESHXOLIF_CYCLONE_PEER_PATH, domain});
    // Each printed line is awaited before the next sample is written. This fixes the order of the
    // peer's output and ties a timeout to one type.
    ASSERT_TRUE(peer.waitForLine("ready", std::chrono::seconds(10)));
    ASSERT_TRUE(gp.write(gpSample));
    ASSERT_TRUE(peer.waitForLine(kGpPrinted, std::chrono::seconds(30)));
    ASSERT_TRUE(hmps.write(hmpsSample));
    ASSERT_TRUE(peer.waitForLine(kHmpsPrinted, std::chrono::seconds(30)));

    const auto gpAnswer = gp.take(std::chrono::seconds(30));
    ASSERT_TRUE(gpAnswer);
    // The peer sends back what it received with one member changed, here -300 to -301. Comparing
    // the whole sample therefore checks every member in both directions, and the changed one shows
    // that the answer was written by the peer.
    gpSample.SensorArmB_Radial_Feedback_Axis_State() = -301;
    EXPECT_EQ(*gpAnswer, gpSample);
    const auto hmpsAnswer = hmps.take(std::chrono::seconds(30));
    ASSERT_TRUE(hmpsAnswer);
    // The same scheme with an unsigned member: 4000000000 comes back as 4000000001.
    hmpsSample.HmpsZ_Feedback_Error_Code() = 4000000001u;
    EXPECT_EQ(*hmpsAnswer, hmpsSample);
    // The peer's last line is awaited after both answers have been checked, so it is expected to
    // finish its own side too.
    EXPECT_TRUE(peer.waitForLine("sent", std::chrono::seconds(30)));
}

TEST(KeshxolifCyclonePeer, MeasurementsBothWaysThroughOurPublishersAndSubscribers) {
    const int domainId = kesh::testing::testDomain(140);
    const std::string base = "dds.ps://" + std::to_string(domainId) + "/keshxolif/";
    // Unlike in the test above, the peer is ready before any of our entities exist, so here our
    // side is the one that joins late.
    kesh::testing::ChildProcess peer({KESHXOLIF_CYCLONE_PEER_PATH, std::to_string(domainId)});
    ASSERT_TRUE(peer.waitForLine("ready", std::chrono::seconds(30)));
    quon::tavo::KorrFactory factory;
    const xol::GpMeasurements gpSample = gpToCyclone();
    const xol::HmpsMeasurements hmpsSample = hmpsToCyclone();
    // The samples are copied into the channels, so the constants remain unchanged and serve as the
    // base of the expected answers below.
    FactoryChannel<keshxolif::GpMeasurements, view::GpMeasurements> gp(factory, base + "GpMeasurements", gpSample);
    FactoryChannel<keshxolif::HmpsMeasurements, view::HmpsMeasurements> hmps(factory, base + "HmpsMeasurements",
                                                                             hmpsSample);

    std::string line;
    // The first type must be finished before the second is published, because both wait on the
    // same output of the peer and would otherwise pick up each other's line.
    ASSERT_TRUE(gp.publishUntilPrinted(peer, line));
    EXPECT_EQ(line, kGpPrinted);
    ASSERT_TRUE(hmps.publishUntilPrinted(peer, line));
    EXPECT_EQ(line, kHmpsPrinted);

    // The answer may have arrived while the lines above were still running. The callback has kept
    // it, so the call then returns at once.
    const auto gpAnswer = gp.answer(std::chrono::seconds(30));
    ASSERT_TRUE(gpAnswer);
    xol::GpMeasurements gpExpected = gpSample;
    gpExpected.SensorArmB_Radial_Feedback_Axis_State() = -301;
    EXPECT_EQ(*gpAnswer, gpExpected);
    const auto hmpsAnswer = hmps.answer(std::chrono::seconds(30));
    ASSERT_TRUE(hmpsAnswer);
    xol::HmpsMeasurements hmpsExpected = hmpsSample;
    hmpsExpected.HmpsZ_Feedback_Error_Code() = 4000000001u;
    EXPECT_EQ(*hmpsAnswer, hmpsExpected);
    EXPECT_TRUE(peer.waitForLine("sent", std::chrono::seconds(30)));
}
