#pragma once
// The DDS publisher of one data type T with its DDS view ST, and the
// delegator that the publisher entry points hand out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>
#include <tavo/util/Properties.hpp>

namespace quon {
namespace tavo {
namespace ps {

namespace dds {

// The writer QoS of a publisher without QoS profiles: every sample is kept
// for late acknowledgement, within fixed resource bounds; the deadline only
// when the QoS list asks for one.
inline eprosima::fastdds::dds::DataWriterQos builtInWriterQos(int deadlineMs, bool keepAllDepth) {
    eprosima::fastdds::dds::DataWriterQos qos;
    qos.history().kind = eprosima::fastdds::dds::KEEP_ALL_HISTORY_QOS;
    if (keepAllDepth) qos.history().depth = 1000;
    qos.resource_limits().max_samples = 40000;
    qos.resource_limits().max_instances = 100;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    if (deadlineMs > 0) qos.deadline().period = internal::ddsbase::ddsDurationFromMillis(deadlineMs);
    return qos;
}

// How long a release waits for acknowledgements, as DDS duration.
inline eprosima::fastrtps::Duration_t ackWait(long waitForAckMs) {
    return eprosima::fastrtps::Duration_t(static_cast<long double>(waitForAckMs) / 1000.0L);
}

}  // namespace dds

template <typename T, typename ST>
class DdsPublisher : public internal::DdsBasePubSub<T, ST>, public Publisher<T> {
    using Base = internal::DdsBasePubSub<T, ST>;

public:
    DdsPublisher(const Uri& uri, const typename Base::QosList& qos, const Tavo::Properties& properties,
                 const typename Base::Participant& participant, const std::shared_ptr<Tavo>& tavo)
        : Base(uri, qos, properties, participant),
          publisherLogger(logging::getLogger("korr.tavo.dds.publisher")),
          waitForAckMs(util::getLongProperty(properties, ::quon::tavo::dds::WAIT_FOR_ACK_TIMEOUT_PROPERTY,
                                             ::quon::tavo::dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS)),
          tavoInstance(tavo) {
        createDdsEntities();
        this->state = Base::INITIALIZED;
        LOG4CPLUS_TRACE(publisherLogger, "Publisher for " << this->uri.string() << " created");
    }

    ~DdsPublisher() override {
        if (this->state.load() != Base::CLOSED) close();
    }

    std::shared_ptr<Tavo> getTavo() const override { return tavoInstance; }

    // Instance publishers are made by the delegator, which knows the
    // publisher's shared ownership.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        std::shared_lock<std::shared_mutex> lock(writerMutex);
        this->checkState();
        checkTimeout(timeout);
        const ST& impl = dds::obtainImpl<T, ST>(data, publisherLogger);
        // Fast DDS only serialises the sample, whatever its signature says.
        const auto code = dataWriter->write(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                            eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) writeFailed(code());
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        std::shared_lock<std::shared_mutex> lock(writerMutex);
        this->checkState();
        checkTimeout(timeout);
        const eprosima::fastrtps::Time_t time = internal::ddsbase::ddsTimeFromSeconds(sourceTimestamp);
        const ST& impl = dds::obtainImpl<T, ST>(data, publisherLogger);
        const auto code = dataWriter->write_w_timestamp(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                                        eprosima::fastrtps::rtps::c_InstanceHandle_Unknown, time);
        if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) writeFailed(code());
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return dds::createDataEntityInternal<T, ST>();
    }

    // Publishing holds the writer lock shared, so the writer is taken out
    // only once no write is under way, and a publish that comes later finds
    // the publisher closed. The writer is released (with its wait for
    // acknowledgements) outside the lock so that late publishers fail at
    // once instead of waiting for it.
    void close() override {
        std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topicShare;
        {
            std::unique_lock<std::shared_mutex> lock(writerMutex);
            if (this->state.load() == Base::CLOSED) return;
            this->state = Base::CLOSED;
            writer = std::move(dataWriter);
            topicShare = std::move(topic);
        }
        writer.reset();
        topicShare.reset();
    }

    log4cplus::Logger publisherLogger;
    long waitForAckMs;
    // Declared in this order so that destruction releases the writer, then
    // the DDS publisher, then the topic: DDS refuses to delete the latter two
    // while a writer uses them.
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> ddsPublisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> dataWriter;
    std::shared_ptr<Tavo> tavoInstance;

private:
    void checkTimeout(const std::chrono::milliseconds& timeout) const {
        if (timeout.count() < 0) {
            throw TavoException("Negative timeout given to publish Uri:" + this->uri.string());
        }
    }

    [[noreturn]] void writeFailed(int code) const {
        const std::string text =
            "Writer failed to write for dds publisher Uri:" + this->uri.string() + " code:" + std::to_string(code);
        LOG4CPLUS_ERROR(publisherLogger, "errMsg:" << text);
        throw std::runtime_error(text);
    }

    void createDdsEntities() {
        namespace fdds = eprosima::fastdds::dds;
        // The topic is a share that the base deletes with its last holder;
        // whether this call created it needs no deleter of its own here.
        topic = this->createTopic().first;

        ddsPublisher = std::shared_ptr<fdds::Publisher>(this->createPublisher(), [this](fdds::Publisher* publisher) {
            if (waitForAckMs > 0) {
                const auto code = publisher->wait_for_acknowledgments(dds::ackWait(waitForAckMs));
                if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                    LOG4CPLUS_WARN(publisherLogger, "Publisher waiting for acknowledgment failed code:" << code());
                }
            }
            const auto code = this->participant->delete_publisher(publisher);
            if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) LOG4CPLUS_ERROR(publisherLogger, "Failed to delete publisher code:" << code());
        });

        fdds::DataWriter* writer = nullptr;
        if (internal::ddsbase::usesProfiles(this->properties)) {
            const std::string profile = getProfileNameByProfileType(DATA_WRITER, this->properties);
            writer = ddsPublisher->create_datawriter_with_profile(topic.get(), profile, nullptr,
                                                                  fdds::StatusMask(internal::ddsbase::STATUS_MASK));
            if (writer == nullptr) refuse("Failed to create writer with profile:" + profile);
        } else {
            writer = ddsPublisher->create_datawriter(topic.get(), dds::builtInWriterQos(this->deadlineMs, true),
                                                     nullptr, fdds::StatusMask(internal::ddsbase::STATUS_MASK));
            if (writer == nullptr) refuse("Failed to create writer");
        }
        dataWriter = std::shared_ptr<fdds::DataWriter>(writer, [this](fdds::DataWriter* w) {
            if (waitForAckMs > 0) {
                const auto code = w->wait_for_acknowledgments(dds::ackWait(waitForAckMs));
                if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) {
                    LOG4CPLUS_WARN(publisherLogger, "Writer waiting for acknowledgment failed code:" << code());
                }
            }
            const auto code = ddsPublisher->delete_datawriter(w);
            if (code != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) LOG4CPLUS_ERROR(publisherLogger, "Failed to delete data writer code:" << code());
        });
    }

    [[noreturn]] void refuse(const std::string& text) const {
        LOG4CPLUS_ERROR(publisherLogger, text);
        throw std::runtime_error(text);
    }

    // Excludes a close() from every publish in progress.
    mutable std::shared_mutex writerMutex;
};

// The Publisher<T> that the entry points hand out; the caller owns it.
// Deleting it drops its share of the publisher and closes nothing.
template <typename T, typename ST>
class DdsPublisherDelegator : public Publisher<T> {
public:
    // The body of every publisher entry point.
    static Publisher<T>* create(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                const std::vector<std::shared_ptr<qos::QoS>>& qos, const Tavo::Properties& properties) {
        std::unique_ptr<DdsPublisherDelegator> delegator(new DdsPublisherDelegator());
        auto participant = tavo->getDomainParticipant(uri, properties);
        delegator->publisher = std::make_shared<DdsPublisher<T, ST>>(uri, qos, properties, participant, tavo);
        delegator->waitForAckMs = util::getLongProperty(properties, ::quon::tavo::dds::WAIT_FOR_ACK_TIMEOUT_PROPERTY,
                                                        ::quon::tavo::dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS);
        return delegator.release();
    }

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }

    ~DdsPublisherDelegator() override = default;

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override { publisher->publish(data, timeout); }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTimestamp, data, timeout);
    }

    void close() override { publisher->close(); }

    // Instance publishers need keyed types; the types of the interfaces
    // have no key members.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        publisher->checkState();
        throw IllegalStateException("Not implemented");
    }

    std::shared_ptr<DdsPublisher<T, ST>> publisher;
    long waitForAckMs = ::quon::tavo::dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
