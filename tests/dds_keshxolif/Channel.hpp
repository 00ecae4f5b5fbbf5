/*
 * Carries samples of one generated type from a Fast DDS writer to a reader, as a blocking test
 * helper. The constructor registers the type with the participants and then creates topics,
 * publisher and subscriber, and finally the writer and reader, as each step needs the one before.
 * After that, write hands over a sample and take polls the reader until valid data or the timeout
 * comes. The destructor deletes in the opposite order, because Fast DDS refuses to delete a
 * publisher, subscriber or topic that is still in use.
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

namespace kesh::ddsxoltest {

namespace fdds = eprosima::fastdds::dds;
using Participant = std::shared_ptr<fdds::DomainParticipant>;
using ReturnCode_t = eprosima::fastrtps::types::ReturnCode_t;

// A writer of one generated type on one participant and a reader of it on
// another (or the same), on topics of their own names: reliable,
// transient-local, keep-all, the QoS that interoperates with Cyclone DDS.
template <typename Support>
class Channel {
public:
    using Sample = typename Support::type;

    // With an empty readTopic the reader listens to the channel's own writer. With two names, such
    // as x/to and x/from, the reader does not see what the writer sends, which is what an exchange
    // with a third party needs.
    Channel(const Participant& writerSide, const Participant& readerSide, const std::string& topic,
            const std::string& readTopic = {})
        : writerSide_(writerSide), readerSide_(readerSide) {
        registerType(*writerSide_);
        // Types are registered per participant, so two participants need two registrations, while
        // a shared one already has the type from the line above.
        if (readerSide_ != writerSide_) registerType(*readerSide_);
        writeTopic_ = writerSide_->create_topic(topic, Support().getName(), fdds::TOPIC_QOS_DEFAULT);
        readTopic_ = readerSide_->create_topic(readTopic.empty() ? topic : readTopic, Support().getName(),
                                               fdds::TOPIC_QOS_DEFAULT);
        publisher_ = writerSide_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);
        subscriber_ = readerSide_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
        if (!writeTopic_ || !readTopic_ || !publisher_ || !subscriber_) throw std::runtime_error("entities " + topic);
        // A sample written before the two ends have matched is kept by the transient-local writer
        // and delivered later, so callers may write straight after construction. Keep-all stops a
        // second sample from replacing one that was not taken yet. The reader has to ask for
        // reliability itself, since its default is best effort.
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

    // The Fast DDS call takes a non-const void pointer although it only serializes the sample,
    // hence the cast.
    bool write(const Sample& sample) { return writer_->write(const_cast<Sample*>(&sample)); }

    // Removes the sample from the reader, so repeated calls step through the received samples.
    // Returns nullopt once the time is up; a timeout of zero returns it without looking at the
    // reader at all.
    std::optional<Sample> take(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            Sample sample;
            fdds::SampleInfo info;
            while (reader_->take_next_sample(&sample, &info) == ReturnCode_t::RETCODE_OK) {
                // Samples without valid data only report a change of instance state, such as a
                // writer going away, and are skipped.
                if (info.valid_data) return sample;
            }
            // Waits in slices of 100 ms (0 s and 100000000 ns), so the timeout can be overrun by
            // about one slice.
            reader_->wait_for_unread_message(eprosima::fastrtps::Duration_t(0, 100000000));
        }
        return std::nullopt;
    }

private:
    static void registerType(fdds::DomainParticipant& participant) {
        auto* support = new Support();
        support->register_type_object_representation();
        if (fdds::TypeSupport(support).register_type(&participant) != ReturnCode_t::RETCODE_OK) {
            throw std::runtime_error(std::string("register ") + support->getName());
        }
    }

    // Held for the whole life of the channel, because the raw entity pointers below belong to
    // these participants.
    Participant writerSide_;
    Participant readerSide_;
    fdds::Topic* writeTopic_ = nullptr;
    fdds::Topic* readTopic_ = nullptr;
    fdds::Publisher* publisher_ = nullptr;
    fdds::Subscriber* subscriber_ = nullptr;
    fdds::DataWriter* writer_ = nullptr;
    fdds::DataReader* reader_ = nullptr;
};

}  // namespace kesh::ddsxoltest
