/*
 * Builds a Fast DDS writer and reader for one generated type and passes samples through them with
 * a blocking take. The constructor registers the type, then makes topics, publisher and
 * subscriber, then the two endpoints, and throws if one of them can't be made. The destructor
 * takes them down in the reverse direction, while the shared participants are still held.
 */
#pragma once
// Samples of a generated type through a real Fast DDS writer and reader.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace kesh::testing {

using DdsParticipant = std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>;

// A writer of one generated type on one participant and a reader of it on
// another (or the same), on topics of their own names: reliable,
// transient-local, keep-all, the QoS that interoperates with Cyclone DDS.
template <typename Support>
class DdsChannel {
    using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

public:
    using Sample = typename Support::type;

    DdsChannel(const DdsParticipant& writerSide, const DdsParticipant& readerSide, const std::string& topic,
            const std::string& readTopic = {})
        : writerSide_(writerSide), readerSide_(readerSide) {
        registerType(*writerSide_);
        // One participant on both sides needs the type registered only once.
        if (readerSide_ != writerSide_) registerType(*readerSide_);
        writeTopic_ = writerSide_->create_topic(topic, Support().getName(), eprosima::fastdds::dds::TOPIC_QOS_DEFAULT);
        // An empty readTopic means the reader listens to what the writer writes. Fast DDS refuses
        // a second topic of the same name on one participant, so when both sides share one,
        // readTopic has to be given and differ from topic.
        readTopic_ = readerSide_->create_topic(readTopic.empty() ? topic : readTopic, Support().getName(),
                                               eprosima::fastdds::dds::TOPIC_QOS_DEFAULT);
        publisher_ = writerSide_->create_publisher(eprosima::fastdds::dds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = readerSide_->create_subscriber(eprosima::fastdds::dds::SUBSCRIBER_QOS_DEFAULT);
        if (!writeTopic_ || !readTopic_ || !publisher_ || !subscriber_) throw std::runtime_error("entities " + topic);
        eprosima::fastdds::dds::DataWriterQos writerQos = eprosima::fastdds::dds::DATAWRITER_QOS_DEFAULT;
        writerQos.reliability().kind = eprosima::fastdds::dds::RELIABLE_RELIABILITY_QOS;
        // The writer keeps its samples for readers that match later, so a write made before
        // discovery has finished still reaches a reader that asks for transient-local too.
        writerQos.durability().kind = eprosima::fastdds::dds::TRANSIENT_LOCAL_DURABILITY_QOS;
        writerQos.history().kind = eprosima::fastdds::dds::KEEP_ALL_HISTORY_QOS;
        writer_ = publisher_->create_datawriter(writeTopic_, writerQos);
        eprosima::fastdds::dds::DataReaderQos readerQos = eprosima::fastdds::dds::DATAREADER_QOS_DEFAULT;
        // A reader matches only writers that offer at least the reliability and durability it
        // requests, so lowering the writer's settings alone would leave the two unmatched.
        readerQos.reliability().kind = eprosima::fastdds::dds::RELIABLE_RELIABILITY_QOS;
        readerQos.durability().kind = eprosima::fastdds::dds::TRANSIENT_LOCAL_DURABILITY_QOS;
        readerQos.history().kind = eprosima::fastdds::dds::KEEP_ALL_HISTORY_QOS;
        reader_ = subscriber_->create_datareader(readTopic_, readerQos);
        if (!writer_ || !reader_) throw std::runtime_error("writer or reader " + topic);
    }

    ~DdsChannel() {
        // Fast DDS refuses to delete a publisher, subscriber or topic that is still in use, so the
        // endpoints go first and the topics last.
        subscriber_->delete_datareader(reader_);
        publisher_->delete_datawriter(writer_);
        readerSide_->delete_subscriber(subscriber_);
        writerSide_->delete_publisher(publisher_);
        readerSide_->delete_topic(readTopic_);
        writerSide_->delete_topic(writeTopic_);
    }

    // The cast only satisfies write's non-const void pointer. True means the writer accepted the
    // sample, not that a reader has received it.
    bool write(const Sample& sample) { return writer_->write(const_cast<Sample*>(&sample)); }

    // Returns the next sample with data, or nothing once the timeout has run out. A timeout of
    // zero returns nothing without looking at the reader.
    std::optional<Sample> take(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            Sample sample;
            eprosima::fastdds::dds::SampleInfo info;
            while (reader_->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
                // Samples that only report a change of instance state carry no data and are
                // skipped.
                if (info.valid_data) return sample;
            }
            // Waits at most 100 ms (0 s and 100000000 ns) before looking at the clock again, so a
            // call can outlast its timeout by about that much: with 250 ms and no samples, the
            // waits end near 100, 200 and 300 ms. The result is ignored because the loop looks at
            // the reader itself.
            reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return std::nullopt;
    }

private:
    // Registers the type under the name that Support gives itself. The constructor's create_topic
    // calls look the type up by that name, so this has to run first on each participant.
    static void registerType(eprosima::fastdds::dds::DomainParticipant& participant) {
        auto* support = new Support();
        support->register_type_object_representation();
        if (eprosima::fastdds::dds::TypeSupport(support).register_type(&participant) != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error(std::string("register ") + support->getName());
        }
    }

    DdsParticipant writerSide_;
    DdsParticipant readerSide_;
    eprosima::fastdds::dds::Topic* writeTopic_ = nullptr;
    eprosima::fastdds::dds::Topic* readTopic_ = nullptr;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
};

}  // namespace kesh::testing
