// The DDS types of both interfaces in one process: every type of both
// registers with the process-wide registry without a complaint (they share the
// unbounded string type), and measurement samples cross real Fast DDS writers
// and readers beside a keshif type, on loopback participants of the plug-in.
#include "KeshxolifDdsTypes.hpp"

#include <keshif/dds/Keshif_DdsTypeObjectSupport.hpp>

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastrtps/types/TypeObjectFactory.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>

using namespace kesh::ddsxoltest;
namespace xol = generated::dds_::keshxolif;
namespace fdds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;
using Participant = std::shared_ptr<fdds::DomainParticipant>;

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

// One topic of a generated type: a reliable, transient-local, keep-all writer
// on one participant and reader on the other.
template <typename Support>
class Channel {
public:
    using Sample = typename Support::type;

    Channel(const Participant& writerSide, const Participant& readerSide, const std::string& topic)
        : writerSide_(writerSide), readerSide_(readerSide) {
        for (const Participant& participant : {writerSide_, readerSide_}) {
            auto* support = new Support();
            support->register_type_object_representation();
            if (fdds::TypeSupport(support).register_type(participant.get()) != ReturnCode_t::RETCODE_OK) {
                throw std::runtime_error("register " + topic);
            }
        }
        writeTopic_ = writerSide_->create_topic(topic, Support().getName(), fdds::TOPIC_QOS_DEFAULT);
        readTopic_ = readerSide_->create_topic(topic, Support().getName(), fdds::TOPIC_QOS_DEFAULT);
        publisher_ = writerSide_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = readerSide_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        if (!writeTopic_ || !readTopic_ || !publisher_ || !subscriber_) throw std::runtime_error("entities " + topic);
        fdds::DataWriterQos writerQos = fdds::DATAWRITER_QOS_DEFAULT;
        writerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        writerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        writerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        writer_ = publisher_->create_datawriter(writeTopic_, writerQos);
        fdds::DataReaderQos readerQos = fdds::DATAREADER_QOS_DEFAULT;
        readerQos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
        readerQos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        readerQos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
        reader_ = subscriber_->create_datareader(readTopic_, readerQos);
        if (!writer_ || !reader_) throw std::runtime_error("writer or reader " + topic);
    }

    ~Channel() {
        subscriber_->delete_datareader(reader_);
        publisher_->delete_datawriter(writer_);
        readerSide_->delete_subscriber(subscriber_);
        writerSide_->delete_publisher(publisher_);
        readerSide_->delete_topic(readTopic_);
        writerSide_->delete_topic(writeTopic_);
    }

    bool write(const Sample& sample) { return writer_->write(const_cast<Sample*>(&sample)); }

    std::optional<Sample> take(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            Sample sample;
            fdds::SampleInfo info;
            while (reader_->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) return sample;
            }
            reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return std::nullopt;
    }

private:
    Participant writerSide_;
    Participant readerSide_;
    fdds::Topic* writeTopic_ = nullptr;
    fdds::Topic* readTopic_ = nullptr;
    fdds::Publisher* publisher_ = nullptr;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};

constexpr std::chrono::seconds kDelivery{20};

template <typename Support>
void sendAndReceive(Channel<Support>& channel, const typename Support::type& sent) {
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

    Channel<xol::GpMeasurementsPubSubType> gp(writerSide, readerSide, "keshxolif/GpMeasurements");
    Channel<xol::HmpsMeasurementsPubSubType> hmps(writerSide, readerSide, "keshxolif/HmpsMeasurements");
    Channel<xol::CsMeasurementsPubSubType> cs(writerSide, readerSide, "keshxolif/CsMeasurements");
    Channel<xol::ObpMeasurementsPubSubType> obp(writerSide, readerSide, "keshxolif/ObpMeasurements");
    Channel<generated::dds_::keshif::GpXYPubSubType> xy(writerSide, readerSide, "keshif/GpXY");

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
