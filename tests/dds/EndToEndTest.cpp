// Samples of generated types through a real Fast DDS writer and reader, on
// participants of the DDS plug-in (loopback only): the type supports are what
// Fast DDS calls to size, encode, decode and create them.
#include "KeshifDdsTypes.hpp"

#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>

using namespace kesh::ddstest;
using namespace generated::dds_::keshif;
namespace fdds = eprosima::fastdds::dds;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

namespace {

using Participant = std::shared_ptr<fdds::DomainParticipant>;

// A topic of one generated type with a writer on one participant and a
// reader on another, reliable, transient-local, keep-all.
template <typename Support>
class TypedChannel {
public:
    using Sample = typename Support::type;

    TypedChannel(Participant writerSide, Participant readerSide, const std::string& topic)
        : writerSide_(std::move(writerSide)), readerSide_(std::move(readerSide)) {
        for (const Participant& participant : {writerSide_, readerSide_}) {
            auto* support = new Support();
            fdds::TypeSupport type(support);
            support->register_type_object_representation();
            if (type.register_type(participant.get()) != ReturnCode_t::RETCODE_OK) throw std::runtime_error("type");
        }
        writeTopic_ = writerSide_->create_topic(topic, Support().getName(), fdds::TOPIC_QOS_DEFAULT);
        readTopic_ = readerSide_->create_topic(topic, Support().getName(), fdds::TOPIC_QOS_DEFAULT);
        publisher_ = writerSide_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = readerSide_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        if (!writeTopic_ || !readTopic_ || !publisher_ || !subscriber_) throw std::runtime_error("entities");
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
        if (!writer_ || !reader_) throw std::runtime_error("writer or reader");
    }

    ~TypedChannel() {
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

class KeshifDdsEndToEnd : public ::testing::Test {
protected:
    // Two instances of the plug-in, as two processes would have: two
    // participants of this process's own domain.
    void SetUp() override {
        const quon::tavo::Uri uri("dds.ps://" + std::to_string(getpid() % 230 + 1) + "/keshif");
        writerSide_ = first_->getDomainParticipant(uri, {});
        readerSide_ = second_->getDomainParticipant(uri, {});
    }

    std::shared_ptr<quon::tavo::DdsTavo> first_ = std::make_shared<quon::tavo::DdsTavo>();
    std::shared_ptr<quon::tavo::DdsTavo> second_ = std::make_shared<quon::tavo::DdsTavo>();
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
