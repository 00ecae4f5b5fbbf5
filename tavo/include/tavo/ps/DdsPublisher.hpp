#pragma once
// The DDS publisher of one data type T with its DDS view ST, and the
// delegator that the publisher entry points hand out.
#include <atomic>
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
#include <tavo/ps/internal/DdsWritesOnThisThread.hpp>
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

using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

// What a publisher, and an instance publisher, report when the participant
// refuses to delete the topic as they drop its last share.
inline constexpr const char* TOPIC_NOT_DELETED = "Failed to delete topic for dds publisher";

// The holders of a DDS publisher and of a data writer. Their deleters carry
// what they need, so they may run after the object that made them is gone;
// they wait for acknowledgements first and never throw.
inline std::shared_ptr<eprosima::fastdds::dds::Publisher> holdPublisher(
    eprosima::fastdds::dds::Publisher* publisher,
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant, log4cplus::Logger logger,
    long waitForAckMs, const char* waitFailed) {
    return std::shared_ptr<eprosima::fastdds::dds::Publisher>(
        publisher, [participant, logger, waitForAckMs, waitFailed](eprosima::fastdds::dds::Publisher* p) {
            if (waitForAckMs > 0) {
                const ReturnCode code = p->wait_for_acknowledgments(ackWait(waitForAckMs));
                if (code != ReturnCode::RETCODE_OK) LOG4CPLUS_WARN(logger, waitFailed << " code:" << code());
            }
            const ReturnCode code = participant->delete_publisher(p);
            if (code != ReturnCode::RETCODE_OK) LOG4CPLUS_ERROR(logger, "Failed to delete publisher code:" << code());
        });
}

inline std::shared_ptr<eprosima::fastdds::dds::DataWriter> holdWriter(
    eprosima::fastdds::dds::DataWriter* writer, std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher,
    log4cplus::Logger logger, long waitForAckMs, const char* waitFailed) {
    return std::shared_ptr<eprosima::fastdds::dds::DataWriter>(
        writer, [publisher, logger, waitForAckMs, waitFailed](eprosima::fastdds::dds::DataWriter* w) {
            if (waitForAckMs > 0) {
                const ReturnCode code = w->wait_for_acknowledgments(ackWait(waitForAckMs));
                if (code != ReturnCode::RETCODE_OK) LOG4CPLUS_WARN(logger, waitFailed << " code:" << code());
            }
            const ReturnCode code = publisher->delete_datawriter(w);
            if (code != ReturnCode::RETCODE_OK) LOG4CPLUS_ERROR(logger, "Failed to delete data writer code:" << code());
        });
}

// A writer from the datawriter profile when the properties select profiles,
// else with the built-in QoS; a refusal is logged and thrown.
inline eprosima::fastdds::dds::DataWriter* createWriter(eprosima::fastdds::dds::Publisher& publisher,
                                                        eprosima::fastdds::dds::Topic& topic,
                                                        const Tavo::Properties& properties, int deadlineMs,
                                                        bool keepAllDepth, const log4cplus::Logger& logger) {
    const eprosima::fastdds::dds::StatusMask mask(internal::ddsbase::STATUS_MASK);
    std::string refusal;
    eprosima::fastdds::dds::DataWriter* writer = nullptr;
    if (internal::ddsbase::usesProfiles(properties)) {
        const std::string profile = getProfileNameByProfileType(DATA_WRITER, properties);
        writer = publisher.create_datawriter_with_profile(&topic, profile, nullptr, mask);
        refusal = "Failed to create writer with profile:" + profile;
    } else {
        writer = publisher.create_datawriter(&topic, builtInWriterQos(deadlineMs, keepAllDepth), nullptr, mask);
        refusal = "Failed to create writer";
    }
    if (writer == nullptr) {
        LOG4CPLUS_ERROR(logger, refusal);
        throw std::runtime_error(refusal);
    }
    return writer;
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
        if (dds::WriteOnThisThread::any()) {
            // Let go by a listener that a write of this thread called, or by
            // exit() from there: the DDS entities go after that write.
            this->state = Base::CLOSED;
            closeInstancePublishers();
            dds::AfterWrites::release(std::move(dataWriter));
            dds::AfterWrites::release(std::move(topic));
            dds::AfterWrites::release(std::move(ddsPublisher));
            return;
        }
        if (this->state.load() != Base::CLOSED) close();
    }

    std::shared_ptr<Tavo> getTavo() const override { return tavoInstance; }

    // Instance publishers are made by the delegator, which knows the
    // publisher's shared ownership.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](const ST& impl) {
            // Fast DDS only serialises the sample, whatever its signature says.
            return dataWriter->write(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                     eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        }, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](const ST& impl) {
            const eprosima::fastrtps::Time_t time = internal::ddsbase::ddsTimeFromSeconds(sourceTimestamp);
            return dataWriter->write_w_timestamp(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                                 eprosima::fastrtps::rtps::c_InstanceHandle_Unknown, time);
        }, data, timeout);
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
    // The instance publishers are closed under the list lock, but their
    // writers (and the waits for acknowledgement) are released after it, so
    // creating and destroying instance publishers is not held up meanwhile.
    //
    // A close() that a write of this publisher leads to on its own thread (a
    // listener of this process) closes the publisher at once but leaves the
    // writer to that write, which releases it once it has returned.
    void close() override {
        if (dds::WriteOnThisThread::of(this)) {
            if (this->state.exchange(Base::CLOSED) == Base::CLOSED) return;
            releaseAfterWrite = true;
            closeInstancePublishers();
            return;
        }
        std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topicShare;
        {
            std::unique_lock<std::shared_mutex> lock(writerMutex);
            if (this->state.load() == Base::CLOSED) return;
            this->state = Base::CLOSED;
            writer = std::move(dataWriter);
            topicShare = std::move(topic);
        }
        closeInstancePublishers();
        dds::AfterWrites::release(std::move(writer));
        dds::AfterWrites::release(std::move(topicShare));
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

    // One publish: the checks and `writeSample` under the writer lock, held
    // shared; then, once the outermost write of this thread has returned,
    // the release that a close() from inside it left behind.
    template <class WriteSample>
    void write(WriteSample writeSample, const T& data, const std::chrono::milliseconds& timeout) {
        dds::ReturnCode code;
        {
            std::shared_lock<std::shared_mutex> lock(writerMutex);
            this->checkState();
            checkTimeout(timeout);
            const ST& impl = dds::obtainImpl<T, ST>(data, publisherLogger);
            dds::WriteOnThisThread mark(this);
            code = writeSample(impl);
        }
        if (releaseAfterWrite && !dds::WriteOnThisThread::of(this)) releaseWriter();
        dds::AfterWrites::releasePending();
        if (code != dds::ReturnCode::RETCODE_OK) writeFailed(code());
    }

    // The instance publishers are closed under the list lock, but their
    // writers (and the waits for acknowledgement) are released after it.
    void closeInstancePublishers() {
        std::vector<std::shared_ptr<void>> released;
        {
            std::lock_guard<std::mutex> lock(this->instancePublishersMutex);
            for (InstanceDdsPublisher<T, ST>* instance : this->instancePublishers) {
                instance->closeInto(released);
            }
        }
        for (std::shared_ptr<void>& holder : released) dds::AfterWrites::release(std::move(holder));
    }

    // The second half of a close() made under a write of this thread.
    void releaseWriter() {
        std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topicShare;
        {
            std::unique_lock<std::shared_mutex> lock(writerMutex);
            releaseAfterWrite = false;
            writer = std::move(dataWriter);
            topicShare = std::move(topic);
        }
        dds::AfterWrites::release(std::move(writer));
        dds::AfterWrites::release(std::move(topicShare));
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
        topic = this->createTopic({publisherLogger, dds::TOPIC_NOT_DELETED}).first;

        ddsPublisher = dds::holdPublisher(this->createPublisher(), this->participant, publisherLogger, waitForAckMs,
                                          "Publisher waiting for acknowledgment failed");

        fdds::DataWriter* writer =
            dds::createWriter(*ddsPublisher, *topic, this->properties, this->deadlineMs, true, publisherLogger);
        dataWriter = dds::holdWriter(writer, ddsPublisher, publisherLogger, waitForAckMs,
                                     "Writer waiting for acknowledgment failed");
    }

    // Excludes a close() from every publish in progress.
    mutable std::shared_mutex writerMutex;
    // Set by a close() under a write of this publisher; the write releases
    // the writer.
    std::atomic<bool> releaseAfterWrite{false};
};

// Publishes under the handle of one registered instance, with a DDS
// publisher and writer of its own. Only keyed types register instances.
template <typename T, typename ST>
class InstanceDdsPublisher : public InstancePublisher<T> {
public:
    InstanceDdsPublisher(std::shared_ptr<DdsPublisher<T, ST>> parentPublisher, const T& instance, long waitForAck)
        : logger(logging::getLogger("korr.tavo.dds.publisher")),
          parent(std::move(parentPublisher)),
          waitForAckMs(waitForAck) {
        createDdsEntities(instance);
    }

    ~InstanceDdsPublisher() override {
        if (dds::WriteOnThisThread::any()) {
            // As the publisher's destructor.
            closed = true;
            dds::AfterWrites::release(std::move(writer));
            dds::AfterWrites::release(std::move(topic));
            dds::AfterWrites::release(std::move(ddsPublisher));
        } else {
            close();
        }
        std::lock_guard<std::mutex> lock(parent->instancePublishersMutex);
        parent->instancePublishers.remove(this);
    }

    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        std::shared_ptr<T> value = dds::createDataEntityInternal<T, ST>();
        ST& impl = dds::obtainImpl<T, ST>(*value, logger);
        const dds::ReturnCode code = writer->get_key_value(impl.getDdsSample(), instanceHandle);
        if (code != dds::ReturnCode::RETCODE_OK) {
            const std::string text = "Getting instance key failed code:" + std::to_string(code());
            LOG4CPLUS_ERROR(logger, "errMsg:" << text);
            throw std::runtime_error(text);
        }
        return value;
    }

    std::shared_ptr<Tavo> getTavo() const override { return parent->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](const ST& impl) {
            return writer->write(const_cast<typename ST::DdsType*>(impl.getDdsSample()), instanceHandle);
        }, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](const ST& impl) {
            const eprosima::fastrtps::Time_t time = internal::ddsbase::ddsTimeFromSeconds(sourceTimestamp);
            return writer->write_w_timestamp(const_cast<typename ST::DdsType*>(impl.getDdsSample()), instanceHandle,
                                             time);
        }, data, timeout);
    }

    void close() override {
        std::vector<std::shared_ptr<void>> released;
        closeInto(released);
        for (std::shared_ptr<void>& holder : released) dds::AfterWrites::release(std::move(holder));
    }

    // Closes without releasing: the writer and the topic share go to
    // `released`, for the caller to drop outside its locks. Under a write of
    // this instance publisher on the calling thread (a listener of this
    // process), which holds `mutex`, it only marks it closed: the write
    // releases them once it has returned.
    void closeInto(std::vector<std::shared_ptr<void>>& released) {
        if (dds::WriteOnThisThread::of(this)) {
            closed = true;
            return;
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (closed && !writer) return;
        released.push_back(std::move(writer));
        released.push_back(std::move(topic));
        closed = true;
    }

    void checkState() const {
        if (closed) {
            LOG4CPLUS_ERROR(logger, "InstancePublisher already closed");
            throw IllegalStateException("InstancePublisher already closed");
        }
    }

    log4cplus::Logger logger;
    std::shared_ptr<DdsPublisher<T, ST>> parent;
    long waitForAckMs;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Publisher> ddsPublisher;
    std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
    eprosima::fastrtps::rtps::InstanceHandle_t instanceHandle;
    bool closed = false;
    std::mutex mutex;

private:
    static void checkTimeout(const std::chrono::milliseconds& timeout) {
        if (timeout.count() < 0) throw TavoException("Negative timeout given to publish instance");
    }

    // One publish under `mutex`; then the release that a close() from
    // inside the write left behind.
    template <class WriteSample>
    void write(WriteSample writeSample, const T& data, const std::chrono::milliseconds& timeout) {
        dds::ReturnCode code;
        bool closedInside = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            checkState();
            checkTimeout(timeout);
            const ST& impl = dds::obtainImpl<T, ST>(data, logger);
            {
                dds::WriteOnThisThread mark(this);
                code = writeSample(impl);
            }
            closedInside = closed && !dds::WriteOnThisThread::of(this);
        }
        if (closedInside) close();
        dds::AfterWrites::releasePending();
        checkWrite(code);
    }

    void checkWrite(const dds::ReturnCode& code) const {
        if (code == dds::ReturnCode::RETCODE_OK) return;
        const std::string text = "Publish failed code:" + std::to_string(code());
        LOG4CPLUS_ERROR(logger, "errMsg:" << text);
        throw IllegalStateException(text);
    }

    void createDdsEntities(const T& instance) {
        topic = parent->createTopic({logger, dds::TOPIC_NOT_DELETED}).first;
        ddsPublisher = dds::holdPublisher(parent->createPublisher(), parent->participant, logger, waitForAckMs,
                                          "Instance publisher waiting for acknowledgment failed");
        writer = dds::holdWriter(
            dds::createWriter(*ddsPublisher, *topic, parent->properties, parent->deadlineMs, false, logger),
            ddsPublisher, logger, waitForAckMs, "Instance writer waiting for acknowledgment failed");
        const ST& impl = dds::obtainImpl<T, ST>(instance, logger);
        instanceHandle = writer->register_instance(const_cast<typename ST::DdsType*>(impl.getDdsSample()));
        if (!instanceHandle.isDefined()) {
            LOG4CPLUS_ERROR(logger, "Key instance not created");
            throw IllegalStateException("Key instance not created");
        }
    }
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

    // Listed only once complete, and only while the publisher is still
    // open: one that its close() has passed by already is refused.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        publisher->checkState();
        std::unique_ptr<InstanceDdsPublisher<T, ST>> created(
            new InstanceDdsPublisher<T, ST>(publisher, instance, waitForAckMs));
        {
            std::lock_guard<std::mutex> lock(publisher->instancePublishersMutex);
            if (publisher->state.load() != DdsPublisher<T, ST>::CLOSED) {
                publisher->instancePublishers.push_back(created.get());
                return created;
            }
        }
        created.reset();
        publisher->checkState();
        throw IllegalStateException("Entity closed");
    }

    std::shared_ptr<DdsPublisher<T, ST>> publisher;
    long waitForAckMs = ::quon::tavo::dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
