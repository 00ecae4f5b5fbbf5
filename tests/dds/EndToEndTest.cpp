// Samples of generated types through a real Fast DDS writer and reader, on
// the DDS plug-in's participant and one of another (loopback only): the type
// supports are what Fast DDS calls to size, encode, decode and create them.
#include "KeshifDdsTypes.hpp"

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <gtest/gtest.h>
#include <kesh/testing/DdsChannel.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/DdsParticipants.hpp>

#include <unistd.h>

#include <chrono>
#include <optional>

using namespace kesh::ddstest;
using namespace generated::dds_::keshif;

namespace {

using Participant = kesh::testing::DdsParticipant;

template <typename Support>
using TypedChannel = kesh::testing::DdsChannel<Support>;

class KeshifDdsEndToEnd : public ::testing::Test {
protected:
    // The plug-in's participant of this process's own domain, and a second
    // one, as another process would have.
    void SetUp() override {
        const int domain = kesh::testing::testDomain(0);
        writerSide_ = std::make_shared<quon::tavo::DdsTavo>()->getDomainParticipant(
            quon::tavo::Uri("dds.ps://" + std::to_string(domain) + "/keshif"), {});
        readerSide_ = kesh::testing::separateParticipant(domain);
    }

    Participant writerSide_;
    Participant readerSide_;
};

constexpr std::chrono::seconds kDelivery{20};

}  // namespace

TEST_F(KeshifDdsEndToEnd, GpTargetWithNestedStructsAndArray) {
    TypedChannel<GpTargetPubSubType> channel(writerSide_, readerSide_, "keshif/GpTarget");
    GpTarget sent;
    fillSample(kGpTargetType, &sent, 5);
    sent.gp()[2].mode() = "third probe";
    ASSERT_TRUE(channel.write(sent));
    const auto received = channel.take(kDelivery);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);
    EXPECT_EQ(received->gp()[2].mode(), "third probe");
}

TEST_F(KeshifDdsEndToEnd, StringsLongerThanTheDeclaredMaximumAndTheLayersTimestamp) {
    TypedChannel<GpSvPubSubType> states(writerSide_, readerSide_, "keshif/GpSv");
    GpSv sv;
    fillSample(kGpSvType, &sv, 3);
    sv.state() = std::string(3000, 's');  // the type's maximum counts 255 characters
    ASSERT_TRUE(states.write(sv));
    const auto state = states.take(kDelivery);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, sv);

    TypedChannel<RecordingAxesArgsPubSubType> recordings(writerSide_, readerSide_, "keshif/RecordingAxesArgs");
    RecordingAxesArgs args;
    args.file_name() = "axes.csv";
    args.start_time().timestamp() = 1765900000.5;
    ASSERT_TRUE(recordings.write(args));
    const auto recording = recordings.take(kDelivery);
    ASSERT_TRUE(recording);
    EXPECT_EQ(*recording, args);
}
