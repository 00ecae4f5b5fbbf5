// GpMeasurements and HmpsMeasurements both ways with Cyclone DDS in another
// process, its types declared from the interface's member lists: what it
// decodes of our samples, and what we decode of its answers.
#include <kesh/testing/DdsChannel.hpp>
#include "KeshxolifDdsTypes.hpp"

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <kesh/testing/ChildProcess.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace kesh::ddsxoltest;
using kesh::testing::DdsChannel;
using Participant = kesh::testing::DdsParticipant;
namespace xol = generated::dds_::keshxolif;

TEST(KeshxolifCyclonePeer, MeasurementsBothWays) {
    const std::string domain = std::to_string(getpid() % 230 + 1);
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    const Participant participant =
        tavo->getDomainParticipant(quon::tavo::Uri("dds.ps://" + domain + "/keshxolif/GpMeasurements"), {});
    DdsChannel<xol::GpMeasurementsPubSubType> gp(participant, participant, "keshxolif/GpMeasurements/to_cyclone",
                                              "keshxolif/GpMeasurements/from_cyclone");
    DdsChannel<xol::HmpsMeasurementsPubSubType> hmps(participant, participant, "keshxolif/HmpsMeasurements/to_cyclone",
                                                  "keshxolif/HmpsMeasurements/from_cyclone");

    xol::GpMeasurements gpSample;
    fillSample(facts("GpMeasurements"), &gpSample);
    gpSample.SensorArmA_Azimuth_Feedback_Pos_Actual() = 12.5;
    gpSample.SensorArmB_Radial_Feedback_Axis_State() = -300;
    gpSample.OpticsBoxC_PickOffMirror_Feedback_TrackingEnabled() = true;
    gpSample.OpticsBoxC_PickOffMirror_Feedback_Error_Status() = false;
    xol::HmpsMeasurements hmpsSample;
    fillSample(facts("HmpsMeasurements"), &hmpsSample);
    hmpsSample.HmpsY_Feedback_EncHead_Actual() = UINT64_MAX;
    hmpsSample.HmpsY_Feedback_Enc_Status() = 255;
    hmpsSample.HmpsY_Feedback_Axis_Status() = -1234;
    hmpsSample.HmpsZ_Feedback_LimitSwitch_Status() = 254;
    hmpsSample.HmpsZ_Feedback_Error_Code() = 4000000000u;
    hmpsSample.HmpsZ_Feedback_Simulation_Mode() = true;

    kesh::testing::ChildProcess peer({KESHXOLIF_CYCLONE_PEER_PATH, domain});
    ASSERT_TRUE(peer.waitForLine("ready", std::chrono::seconds(10)));
    ASSERT_TRUE(gp.write(gpSample));
    ASSERT_TRUE(peer.waitForLine("gp 12.50 -300 1 0", std::chrono::seconds(30)));
    ASSERT_TRUE(hmps.write(hmpsSample));
    ASSERT_TRUE(peer.waitForLine("hmps 18446744073709551615 255 -1234 254 4000000000 1", std::chrono::seconds(30)));

    const auto gpAnswer = gp.take(std::chrono::seconds(30));
    ASSERT_TRUE(gpAnswer);
    gpSample.SensorArmB_Radial_Feedback_Axis_State() = -301;
    EXPECT_EQ(*gpAnswer, gpSample);
    const auto hmpsAnswer = hmps.take(std::chrono::seconds(30));
    ASSERT_TRUE(hmpsAnswer);
    hmpsSample.HmpsZ_Feedback_Error_Code() = 4000000001u;
    EXPECT_EQ(*hmpsAnswer, hmpsSample);
    EXPECT_TRUE(peer.waitForLine("sent", std::chrono::seconds(30)));
}
