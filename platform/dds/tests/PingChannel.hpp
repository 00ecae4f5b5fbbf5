/*
 * Creates the DDS entities for one outgoing and one incoming topic on a participant the caller
 * supplies, and deletes them again in the destructor. Samples leave through write and arrive
 * through take, with PingPubSubType doing the encoding and decoding. Both waiting methods poll
 * against a steady-clock deadline, so changes to the system time don't stretch or shorten them.
 */
#pragma once
// A writer and a reader of Ping on one participant, with the QoS that
// interoperates with Cyclone DDS: reliable, transient-local, keep-all.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <kesh/testing/DdsDomain.hpp>

#include "PingType.hpp"

namespace ddstest {

class PingChannel {
public:
    using Participant = std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>;

    // The two topic names must differ: create_topic returns null for a name the participant
    // already has, which ends in the "entities" exception.
    PingChannel(Participant participant, const std::string& writeTopic, const std::string& readTopic)
        : participant_(std::move(participant)) {
        namespace dds = eprosima::fastdds::dds;
        // TypeSupport owns the raw pointer and the participant shares it once registered, so this
        // local may go out of scope. Registration comes first because create_topic looks the type
        // up by name.
        dds::TypeSupport type(new PingPubSubType());
        if (type.register_type(participant_.get()) != ReturnCode_t::RETCODE_OK) throw std::runtime_error("register");
        writeTopic_ = participant_->create_topic(writeTopic, PingPubSubType::TYPE_NAME, dds::TOPIC_QOS_DEFAULT);
        readTopic_ = participant_->create_topic(readTopic, PingPubSubType::TYPE_NAME, dds::TOPIC_QOS_DEFAULT);
        publisher_ = participant_->create_publisher(dds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = participant_->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT);
        if (!writeTopic_ || !readTopic_ || !publisher_ || !subscriber_) throw std::runtime_error("entities");

        // Transient-local together with keep-all lets a reader that is discovered late still
        // receive pings written before it matched.
        dds::DataWriterQos writerQos = dds::DATAWRITER_QOS_DEFAULT;
        writerQos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        writerQos.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
        writerQos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        writer_ = publisher_->create_datawriter(writeTopic_, writerQos);

        // A reader matches only writers that offer at least the reliability and durability it
        // requests, so a best-effort or volatile peer would never match here.
        dds::DataReaderQos readerQos = dds::DATAREADER_QOS_DEFAULT;
        readerQos.reliability().kind = dds::RELIABLE_RELIABILITY_QOS;
        readerQos.durability().kind = dds::TRANSIENT_LOCAL_DURABILITY_QOS;
        readerQos.history().kind = dds::KEEP_ALL_HISTORY_QOS;
        reader_ = subscriber_->create_datareader(readTopic_, readerQos);
        if (!writer_ || !reader_) throw std::runtime_error("writer or reader");
    }

    // Children go before their parents: Fast DDS refuses to delete a publisher or subscriber that
    // still has endpoints, or a topic still in use.
    ~PingChannel() {
        subscriber_->delete_datareader(reader_);
        publisher_->delete_datawriter(writer_);
        participant_->delete_subscriber(subscriber_);
        participant_->delete_publisher(publisher_);
        participant_->delete_topic(readTopic_);
        participant_->delete_topic(writeTopic_);
    }

    // A copy would delete the same entities a second time.
    PingChannel(const PingChannel&) = delete;
    PingChannel& operator=(const PingChannel&) = delete;

    // The cast only satisfies the void* signature; serialize reads the sample through a const
    // pointer. It refuses a text longer than MAX_TEXT.
    bool write(const Ping& ping) { return writer_->write(const_cast<Ping*>(&ping)); }

    // The next sample with valid data, or nothing within `timeout`.
    std::optional<Ping> take(std::chrono::milliseconds timeout) {
        namespace dds = eprosima::fastdds::dds;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            Ping ping;
            dds::SampleInfo info;
            // Samples without valid data only report a change of instance state; they are consumed
            // and skipped.
            while (reader_->take_next_sample(&ping, &info) == ReturnCode_t::RETCODE_OK) {
                if (info.valid_data) return ping;
            }
            // Returns early when a sample arrives, else after 100 ms, so take can overrun: with a
            // 250 ms timeout the waits end near 100, 200 and 300 ms.
            reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return std::nullopt;
    }

    // Whether a remote reader of the written topic appeared within `timeout`.
    bool waitForReader(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        eprosima::fastdds::dds::PublicationMatchedStatus status;
        while (std::chrono::steady_clock::now() < end) {
            writer_->get_publication_matched_status(status);
            // Counts the readers matched right now, so one matched before the call succeeds at
            // once.
            if (status.current_count > 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

    // Shared ownership keeps the participant alive until the destructor has deleted the entities
    // behind the raw pointers below.
    Participant participant_;
    eprosima::fastdds::dds::Topic* writeTopic_ = nullptr;
    eprosima::fastdds::dds::Topic* readTopic_ = nullptr;
    eprosima::fastdds::dds::Publisher* publisher_ = nullptr;
    eprosima::fastdds::dds::Subscriber* subscriber_ = nullptr;
    eprosima::fastdds::dds::DataWriter* writer_ = nullptr;
    eprosima::fastdds::dds::DataReader* reader_ = nullptr;
};

// A domain of this test process, so that tests running in parallel, each in
// its own process, keep apart.
inline int testDomain(int offset = 0) { return kesh::testing::testDomain(offset); }

}  // namespace ddstest
