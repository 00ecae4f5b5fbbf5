#pragma once
// What the DDS publishers and subscribers share whatever their data type,
// compiled once in libtavo-dds-ps; DdsBasePubSub<T, ST> forwards to it.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/rtps/common/Time_t.h>
#include <fastrtps/types/TypesBase.h>
#include <log4cplus/logger.h>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace eprosima {
namespace fastdds {
namespace dds {
class DomainParticipant;
class Publisher;
class Subscriber;
class Topic;
class TypeSupport;
}  // namespace dds
}  // namespace fastdds
}  // namespace eprosima

namespace quon {
namespace tavo {
namespace ps {
namespace internal {
namespace ddsbase {

using QosList = std::vector<std::shared_ptr<qos::QoS>>;
using Participant = std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>;

// The thirteen communication statuses of the DDS standard.
constexpr std::uint32_t STATUS_MASK = 0x7FE7;

// Latency first, then deadline, in ms: the last entry of each kind wins; 0
// when there is none. A duration that does not fit 32 bits is refused with
// TavoException rather than wrapped.
std::pair<int, int> getDeadlineAndLatencyDuration(const QosList& qos);

eprosima::fastrtps::Duration_t ddsDurationFromMillis(int millis);

// A source time in seconds since the Unix epoch as DDS time: whole seconds
// floored, the fraction truncated to nanoseconds. A value that is not finite
// or whose seconds do not fit the signed 32-bit field is refused with
// TavoException rather than converted into an arbitrary time.
eprosima::fastrtps::Time_t ddsTimeFromSeconds(double seconds);

// Nanoseconds since the Unix epoch.
using Clock = std::int64_t (*)();
std::int64_t systemClock();

// Whether a sample stamped `source` is older than the latency (whole
// milliseconds, strictly more) or the deadline (nanoseconds, reached) allow;
// limits of 0 or below are off. `now` is read once per enabled test.
bool isQosExceeded(const eprosima::fastrtps::rtps::Time_t& source, int latencyMs, int deadlineMs, Clock now);

// "Entity closed Uri: ..." / "Entity is not INITIALIZED. Uri: ...", logged
// and thrown as IllegalStateException, for states other than INITIALIZED.
// Every call is refused; the lines of an entity that is used again and
// again once closed are bounded by its `refusals`.
void checkState(int state, const Uri& uri, const log4cplus::Logger& logger, util::LogThrottle& refusals);

// The URI checks of a new entity; its topic name.
std::string checkUri(const Uri& uri, const log4cplus::Logger& logger);

void checkParticipant(const Participant& participant, const Uri& uri, const log4cplus::Logger& logger);

void registerType(eprosima::fastdds::dds::TypeSupport& type, const Participant& participant, const Uri& uri,
                  const log4cplus::Logger& logger);

// Whether the properties select QoS profiles: "dds.qos.profile.library"
// present with a non-empty value.
bool usesProfiles(const Tavo::Properties& properties);

// What the holder of a topic share writes, at ERROR, when the participant
// refuses to delete the topic as the holder drops the last share: `text`,
// then " code:" and the code.
struct TopicRefusal {
    log4cplus::Logger logger;
    std::string text;
};

// A share of the topic `topicName` of `participant`: found among the topics
// that this layer made there, else among the participant's own, else
// created. A topic this layer made lives until its last share is dropped,
// and the holder of that share reports a refused deletion with its
// `refusal`; codes OK and PRECONDITION_NOT_MET (a writer or reader of other
// code still uses the topic, which stays) are no refusal. Refused (logged,
// std::runtime_error) when the name carries another type or is no plain
// topic. `second` tells whether this call created the topic.
std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> createTopic(const Participant& participant,
                                                                           const std::string& topicName,
                                                                           const std::string& typeName,
                                                                           const Tavo::Properties& properties,
                                                                           const Uri& uri,
                                                                           const log4cplus::Logger& logger,
                                                                           TopicRefusal refusal);

// How the last share deletes a topic: the participant's delete_topic.
// Tests put a stand-in here to see refusals the participant never makes;
// the previous deleter is returned.
using TopicDeleter = eprosima::fastrtps::types::ReturnCode_t (*)(eprosima::fastdds::dds::DomainParticipant& participant,
                                                                 eprosima::fastdds::dds::Topic* topic);
eprosima::fastrtps::types::ReturnCode_t deleteTopic(eprosima::fastdds::dds::DomainParticipant& participant,
                                                    eprosima::fastdds::dds::Topic* topic);
TopicDeleter exchangeTopicDeleter(TopicDeleter deleter);

// Number of shares of the topics this layer made that are held, for tests.
std::size_t topicShares(const eprosima::fastdds::dds::DomainParticipant* participant, const std::string& topicName);

// The DDS calls that make a publisher or subscriber: with the profile name,
// or with the built-in QoS when `profile` is null. Null when refused.
using PublisherMaker = eprosima::fastdds::dds::Publisher* (*)(eprosima::fastdds::dds::DomainParticipant& participant,
                                                             const std::string* profile);
using SubscriberMaker = eprosima::fastdds::dds::Subscriber* (*)(eprosima::fastdds::dds::DomainParticipant& participant,
                                                               const std::string* profile);
eprosima::fastdds::dds::Publisher* makePublisher(eprosima::fastdds::dds::DomainParticipant& participant,
                                                 const std::string* profile);
eprosima::fastdds::dds::Subscriber* makeSubscriber(eprosima::fastdds::dds::DomainParticipant& participant,
                                                   const std::string* profile);

// Refusals are logged and thrown as std::runtime_error.
eprosima::fastdds::dds::Publisher* createPublisher(const Participant& participant, const Tavo::Properties& properties,
                                                   const Uri& uri, const log4cplus::Logger& logger,
                                                   PublisherMaker make = &makePublisher);

std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber(const Participant& participant,
                                                                     const Tavo::Properties& properties,
                                                                     const Uri& uri, const log4cplus::Logger& logger,
                                                                     SubscriberMaker make = &makeSubscriber);

}  // namespace ddsbase
}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
