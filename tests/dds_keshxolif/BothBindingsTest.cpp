// The DDS types of both interfaces in one process: every type of both
// registers with the process-wide registry without a complaint (they share the
// unbounded string type), and measurement samples cross real Fast DDS writers
// and readers beside a keshif type, on loopback participants of the plug-in.
#include <kesh/testing/DdsChannel.hpp>
#include "KeshxolifDdsTypes.hpp"

#include <keshif/dds/Keshif_DdsTypeObjectSupport.hpp>

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>

using namespace kesh::ddsxoltest;
namespace fdds = eprosima::fastdds::dds;
using kesh::testing::DdsChannel;
using Participant = kesh::testing::DdsParticipant;
namespace xol = generated::dds_::keshxolif;

namespace {

class Messages : public fdds::LogConsumer {
public:
    explicit Messages(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
    void Consume(const fdds::Log::Entry& entry) override {
        std::lock_guard<std::mutex> lock(mutex_);
        out_->push_back(entry.message);
    }

private:
    std::mutex mutex_;
    std::shared_ptr<std::vector<std::string>> out_;
};

constexpr std::chrono::seconds kDelivery{20};

template <typename Support>
void sendAndReceive(DdsChannel<Support>& channel, const typename Support::type& sent) {
    ASSERT_TRUE(channel.write(sent));
    const auto received = channel.take(kDelivery);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, sent);
}

}  // namespace

TEST(KeshxolifBesideKeshif, BothInterfacesRegisterTheirTypesQuietly) {
    auto messages = std::make_shared<std::vector<std::string>>();
    fdds::Log::ClearConsumers();
    fdds::Log::RegisterConsumer(std::make_unique<Messages>(messages));
    generated::dds_::keshif::registerKeshifTypes();
    xol::registerKeshxolifTypes();
    generated::dds_::keshif::registerKeshifTypes();
    auto& registry = *eprosima::fastrtps::types::TypeObjectFactory::get_instance();
    EXPECT_NE(registry.get_type_object("generated::dds_::keshif::GpSv", true), nullptr);
    for (const MeasurementFacts& type : measurementTypes()) {
        EXPECT_NE(registry.get_type_object(type.table->typeName, true), nullptr) << type.name;
    }
    fdds::Log::Flush();
    EXPECT_TRUE(messages->empty()) << messages->front();
    fdds::Log::ClearConsumers();
}

TEST(KeshxolifBesideKeshif, MeasurementSamplesCrossFastDdsBesideAKeshifType) {
    const quon::tavo::Uri uri("dds.ps://" + std::to_string(getpid() % 230 + 1) + "/keshxolif");
    auto first = std::make_shared<quon::tavo::DdsTavo>();
    auto second = std::make_shared<quon::tavo::DdsTavo>();
    const Participant writerSide = first->getDomainParticipant(uri, {});
    const Participant readerSide = second->getDomainParticipant(uri, {});

    DdsChannel<xol::GpMeasurementsPubSubType> gp(writerSide, readerSide, "keshxolif/GpMeasurements");
    DdsChannel<xol::HmpsMeasurementsPubSubType> hmps(writerSide, readerSide, "keshxolif/HmpsMeasurements");
    DdsChannel<xol::CsMeasurementsPubSubType> cs(writerSide, readerSide, "keshxolif/CsMeasurements");
    DdsChannel<xol::ObpMeasurementsPubSubType> obp(writerSide, readerSide, "keshxolif/ObpMeasurements");
    DdsChannel<generated::dds_::keshif::GpXYPubSubType> xy(writerSide, readerSide, "keshif/GpXY");

    xol::GpMeasurements gpSample;
    fillSample(facts("GpMeasurements"), &gpSample);
    sendAndReceive(gp, gpSample);
    for (bool high : {false, true}) {
        xol::HmpsMeasurements hmpsSample;
        fillExtremes(facts("HmpsMeasurements"), &hmpsSample, high);
        sendAndReceive(hmps, hmpsSample);
    }
    xol::CsMeasurements csSample;
    fillSample(facts("CsMeasurements"), &csSample);
    sendAndReceive(cs, csSample);
    xol::ObpMeasurements obpSample;
    obpSample.obp() = std::string(300, 'p');  // beyond the 255 characters the maximum counts
    sendAndReceive(obp, obpSample);
    generated::dds_::keshif::GpXY xySample;
    xySample.x() = 1.5;
    sendAndReceive(xy, xySample);
}
