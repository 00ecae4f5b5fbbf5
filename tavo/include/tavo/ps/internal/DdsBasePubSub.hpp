#pragma once
// The base of the DDS publishers and subscribers of one data type T with its
// DDS view ST, and the helpers that cross between abstract values and views.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/internal/DdsBaseCore.hpp>
#include <tavo/ps/internal/DdsListenerThreads.hpp>
#include <tavo/ps/qos/QoS.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class InstanceDdsPublisher;

// Each binding has helpers of these names; a namespace per binding keeps a
// unit that sees two bindings unambiguous.
namespace dds {

constexpr const char* NOT_A_DDS_TYPE = "Data type for instance or value is incorrect. Not a DDS supported type";

// The value itself as the binding's view, or IllegalStateException when
// another binding or the application implemented it; the refusal is logged
// on the caller's logger.
template <typename T, typename ST>
const ST& obtainImpl(const T& value, const log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value)) return *impl;
    TAVO_LOG_ERROR(logger, NOT_A_DDS_TYPE);
    throw IllegalStateException(NOT_A_DDS_TYPE);
}

template <typename T, typename ST>
ST& obtainImpl(T& value, const log4cplus::Logger& logger) {
    if (ST* impl = dynamic_cast<ST*>(&value)) return *impl;
    TAVO_LOG_ERROR(logger, NOT_A_DDS_TYPE);
    throw IllegalStateException(NOT_A_DDS_TYPE);
}

// A new, empty entity: view and reference count in one allocation, the view
// owning a sample of its own.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

// A new entity holding its own copy of a received sample.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityFrom(const typename ST::DdsType& sample) {
    auto entity = std::make_shared<ST>();
    *entity = sample;
    return entity;
}

}  // namespace dds

namespace internal {

template <typename T, typename ST>
class DdsBasePubSub {
public:
    static constexpr std::int32_t INITIALIZING = 0;
    static constexpr std::int32_t INITIALIZED = 1;
    static constexpr std::int32_t CLOSED = 2;

    using QosList = std::vector<std::shared_ptr<qos::QoS>>;
    using Participant = std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>;

    // Checks the URI, takes latency and deadline from the QoS list and
    // registers the type with the participant; creates no DDS entity.
    DdsBasePubSub(const Uri& uri, const QosList& qos, const Tavo::Properties& properties, const Participant& participant)
        : logger(logging::getLogger("korr.tavo.dds.internal")),
          state(INITIALIZING),
          uri(uri),
          qosList(qos),
          properties(properties),
          participant(participant),
          typeSupport(new typename ST::DdsPubSubType()) {
        topicName = ddsbase::checkUri(this->uri, logger);
        try {
            const std::pair<int, int> limits = getDeadlineAndLatencyDuration(qosList);
            latencyMs = limits.first;
            deadlineMs = limits.second;
        } catch (const TavoException& e) {
            TAVO_LOG_ERROR(logger, e.what() << " Uri: " << this->uri.string());
            throw;
        }
        ddsbase::checkParticipant(this->participant, this->uri, logger);
        ddsbase::registerType(typeSupport, this->participant, this->uri, logger);
    }

    // The last share of a participant deletes it: as any entity, not inside a
    // listener call or a write of this thread.
    virtual ~DdsBasePubSub() { dds::OutsideListeners::release(std::move(participant)); }

    DdsBasePubSub(const DdsBasePubSub&) = delete;
    DdsBasePubSub& operator=(const DdsBasePubSub&) = delete;

    virtual void checkState() const { ddsbase::checkState(state.load(), uri, logger, stateRefusals); }

    bool isQosExceeded(const eprosima::fastdds::dds::SampleInfo& info) const {
        return ddsbase::isQosExceeded(info.source_timestamp, latencyMs, deadlineMs, &ddsbase::systemClock);
    }

    static std::pair<int, int> getDeadlineAndLatencyDuration(const QosList& qos) {
        return ddsbase::getDeadlineAndLatencyDuration(qos);
    }

    static eprosima::fastrtps::Duration_t ddsDurationFromMillis(int millis) {
        return ddsbase::ddsDurationFromMillis(millis);
    }

    // The topic of `topicName` for this type, shared with every entity of
    // the participant that uses the name; drop the share after the writer or
    // reader on it is deleted. `second` is true when this call created it.
    // When the participant refuses to delete the topic as this share goes
    // last, `refusal` says so; by default the base's own record.
    std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> createTopic() {
        return createTopic({logger, "Failed to delete topic " + topicName});
    }

    std::pair<std::shared_ptr<eprosima::fastdds::dds::Topic>, bool> createTopic(ddsbase::TopicRefusal refusal) {
        return ddsbase::createTopic(participant, topicName, typeSupport.get_type_name(), properties, uri, logger,
                                    std::move(refusal));
    }

    // A new DDS publisher, which the caller deletes from `participant`.
    eprosima::fastdds::dds::Publisher* createPublisher() {
        return ddsbase::createPublisher(participant, properties, uri, logger);
    }

    // A new DDS subscriber, deleted from the participant with its last share.
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> createSubscriber() {
        return ddsbase::createSubscriber(participant, properties, uri, logger);
    }

    log4cplus::Logger logger;
    // Set by the derived classes; read by checkState on any thread.
    std::atomic<std::int32_t> state;
    Uri uri;
    QosList qosList;
    std::int32_t deadlineMs = 0;
    std::int32_t latencyMs = 0;
    Tavo::Properties properties;
    Participant participant;
    std::list<InstanceDdsPublisher<T, ST>*> instancePublishers;
    std::mutex instancePublishersMutex;
    std::string topicName;
    eprosima::fastdds::dds::TypeSupport typeSupport;
    // Bounds the lines of checkState()'s refusals.
    mutable util::LogThrottle stateRefusals;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
