#pragma once
// The DDS publisher of one data type T with its DDS view ST, and the
// delegator that the publisher entry points hand out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>
#include <tavo/ps/internal/DdsListenerThreads.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/Properties.hpp>
#include <tavo/util/Signals.hpp>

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

// Past the libraries' last exit work nobody waits for readers'
// acknowledgements any more, and the process is about to go: a sample that a
// thread of the program writes then is refused, saying so, rather than lost.
inline void refuseOnceTheLibrariesHaveEnded(const Uri& uri) {
    if (util::processExiting()) {
        throw TavoException("The program is ending: the DDS middleware has stopped, nothing more is sent Uri: " +
                            uri.string());
    }
}

// What a DDS publisher or a data writer sent is acknowledged, or
// `waitForAckMs` has passed (0: not waited for), before it is deleted.
template <class Entity>
void waitForAcknowledgements(Entity& entity, const log4cplus::Logger& logger, long waitForAckMs,
                             const char* waitFailed) {
    if (waitForAckMs <= 0) return;
    // In slices where the caller's check watches the wait (a Python program's
    // main thread, whose signals wait for it).
    ReturnCode code = ReturnCode::RETCODE_TIMEOUT;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitForAckMs);
    util::waitWatched(deadline, [&entity, &code](std::chrono::steady_clock::time_point end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        code = entity.wait_for_acknowledgments(ackWait(std::max<long>(left.count(), 1)));
        return code != ReturnCode::RETCODE_TIMEOUT;
    });
    if (code != ReturnCode::RETCODE_OK) TAVO_LOG_WARN(logger, waitFailed << " code:" << code());
}

// The holders of a DDS publisher and of a data writer. Their deletions carry
// what they need, so they may run after the object that made them is gone;
// they wait for acknowledgements first, never throw, and run as
// OutsideListeners allows.
inline std::shared_ptr<eprosima::fastdds::dds::Publisher> holdPublisher(
    eprosima::fastdds::dds::Publisher* publisher,
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant, log4cplus::Logger logger,
    long waitForAckMs, const char* waitFailed) {
    return holdEntity(publisher, [participant, logger, waitForAckMs, waitFailed](eprosima::fastdds::dds::Publisher* p) {
        waitForAcknowledgements(*p, logger, waitForAckMs, waitFailed);
        // Fast DDS's makes and deletions run with the signals blocked (see
        // DdsBaseCore.cpp); the wait for acknowledgements does not.
        const ReturnCode code = util::withAsynchronousSignalsBlocked([&] { return participant->delete_publisher(p); });
        if (code != ReturnCode::RETCODE_OK) TAVO_LOG_ERROR(logger, "Failed to delete publisher code:" << code());
    });
}

inline std::shared_ptr<eprosima::fastdds::dds::DataWriter> holdWriter(
    eprosima::fastdds::dds::DataWriter* writer, std::shared_ptr<eprosima::fastdds::dds::Publisher> publisher,
    log4cplus::Logger logger, long waitForAckMs, const char* waitFailed) {
    return holdEntity(writer, [publisher, logger, waitForAckMs, waitFailed](eprosima::fastdds::dds::DataWriter* w) {
        waitForAcknowledgements(*w, logger, waitForAckMs, waitFailed);
        const ReturnCode code = util::withAsynchronousSignalsBlocked([&] { return publisher->delete_datawriter(w); });
        if (code != ReturnCode::RETCODE_OK) TAVO_LOG_ERROR(logger, "Failed to delete data writer code:" << code());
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
        writer = util::withAsynchronousSignalsBlocked(
            [&] { return publisher.create_datawriter_with_profile(&topic, profile, nullptr, mask); });
        refusal = "Failed to create writer with profile:" + profile;
    } else {
        const auto qos = builtInWriterQos(deadlineMs, keepAllDepth);
        writer = util::withAsynchronousSignalsBlocked(
            [&] { return publisher.create_datawriter(&topic, qos, nullptr, mask); });
        refusal = "Failed to create writer";
    }
    if (writer == nullptr) {
        TAVO_LOG_ERROR(logger, refusal);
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
        TAVO_LOG_TRACE(publisherLogger, "Publisher for " << this->uri.string() << " created");
    }

    // Let go inside a listener call or a write of this thread (or by exit()
    // from there), the DDS entities go once that call has returned (see
    // OutsideListeners).
    ~DdsPublisher() override { close(); }

    std::shared_ptr<Tavo> getTavo() const override { return tavoInstance; }

    // Instance publishers are made by the delegator, which knows the
    // publisher's shared ownership.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](eprosima::fastdds::dds::DataWriter& writer, const ST& impl) {
            // Fast DDS only serialises the sample, whatever its signature says.
            return writer.write(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                eprosima::fastrtps::rtps::c_InstanceHandle_Unknown);
        }, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](eprosima::fastdds::dds::DataWriter& writer, const ST& impl) {
            const eprosima::fastrtps::Time_t time = internal::ddsbase::ddsTimeFromSeconds(sourceTimestamp);
            return writer.write_w_timestamp(const_cast<typename ST::DdsType*>(impl.getDdsSample()),
                                            eprosima::fastrtps::rtps::c_InstanceHandle_Unknown, time);
        }, data, timeout);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return dds::createDataEntityInternal<T, ST>();
    }

    // Closes at once, whatever writes are under way on any thread: a write
    // may have called the listener that closes (on its own thread, or on
    // another that waits for this one), so close() never waits for one. It
    // gives up the publisher's shares of the writer and its topic, and a
    // publish that comes later finds the publisher closed; the writer is
    // released (with its wait for acknowledgements) by whoever lets go of it
    // last: this close(), or the last write under way, once it has returned.
    // The instance publishers are closed under the list lock, but their
    // writers are released after it, so creating and destroying instance
    // publishers is not held up meanwhile.
    void close() override {
        std::shared_ptr<eprosima::fastdds::dds::DataWriter> writer;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topicShare;
        {
            std::lock_guard<std::mutex> lock(entitiesMutex);
            if (this->state.load() == Base::CLOSED) return;
            this->state = Base::CLOSED;
            writer = std::move(dataWriter);
            topicShare = std::move(topic);
        }
        closeInstancePublishers();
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

    // One publish: the checks, then `writeSample` on shares of the writer
    // and its topic taken for the write, with no lock held, so that a
    // close() from a listener that the write calls returns at once. Once the
    // outermost write of this thread has returned, what was let go
    // meanwhile, the write's own shares included, is deleted.
    template <class WriteSample>
    void write(WriteSample writeSample, const T& data, const std::chrono::milliseconds& timeout) {
        this->checkState();
        dds::refuseOnceTheLibrariesHaveEnded(this->uri);
        checkTimeout(timeout);
        const ST& impl = dds::obtainImpl<T, ST>(data, publisherLogger);
        dds::ReturnCode code;
        {
            dds::WriteOnThisThread mark;
            dds::WritingShares shares;
            {
                std::lock_guard<std::mutex> lock(entitiesMutex);
                shares.writer = dataWriter;
                shares.topic = topic;
            }
            // Closed since the check.
            if (!shares.writer) internal::ddsbase::checkState(Base::CLOSED, this->uri, this->logger, this->stateRefusals);
            code = writeSample(*shares.writer, impl);
        }
        if (code != dds::ReturnCode::RETCODE_OK) writeFailed(code());
    }

    // The instance publishers are closed under the list lock, but their
    // writers (and the waits for acknowledgement) are released after it, in
    // the order given.
    void closeInstancePublishers() {
        std::vector<std::shared_ptr<void>> released;
        {
            std::lock_guard<std::mutex> lock(this->instancePublishersMutex);
            for (InstanceDdsPublisher<T, ST>* instance : this->instancePublishers) {
                instance->closeInto(released);
            }
        }
        for (std::shared_ptr<void>& holder : released) holder.reset();
    }

    [[noreturn]] void writeFailed(int code) const {
        const std::string text =
            "Writer failed to write for dds publisher Uri:" + this->uri.string() + " code:" + std::to_string(code);
        TAVO_LOG_ERROR(publisherLogger, "errMsg:" << text);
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

    // Guards `dataWriter` and `topic` while a write takes its shares of
    // them or close() gives up the publisher's; held for nothing else.
    std::mutex entitiesMutex;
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

    // As the publisher's destructor; a child forked after the instance
    // publisher was made leaves it to the parent, as the delegator does, and
    // so does its close() there.
    ~InstanceDdsPublisher() override {
        if (util::keepInForkedChild(process, parent, topic, ddsPublisher, writer)) return;
        close();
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
            TAVO_LOG_ERROR(logger, "errMsg:" << text);
            throw std::runtime_error(text);
        }
        return value;
    }

    std::shared_ptr<Tavo> getTavo() const override { return parent->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](eprosima::fastdds::dds::DataWriter& out, const ST& impl) {
            return out.write(const_cast<typename ST::DdsType*>(impl.getDdsSample()), instanceHandle);
        }, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        write([&](eprosima::fastdds::dds::DataWriter& out, const ST& impl) {
            const eprosima::fastrtps::Time_t time = internal::ddsbase::ddsTimeFromSeconds(sourceTimestamp);
            return out.write_w_timestamp(const_cast<typename ST::DdsType*>(impl.getDdsSample()), instanceHandle, time);
        }, data, timeout);
    }

    void close() override {
        if (util::leftToParent(process)) return;
        std::vector<std::shared_ptr<void>> released;
        closeInto(released);
        for (std::shared_ptr<void>& holder : released) holder.reset();
    }

    // Closes at once, as the publisher does, without releasing: the
    // instance publisher's shares of the writer and the topic go to
    // `released`, for the caller to drop outside its locks.
    void closeInto(std::vector<std::shared_ptr<void>>& released) {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        if (writer) released.push_back(std::move(writer));
        if (topic) released.push_back(std::move(topic));
    }

    void checkState() const {
        if (closed) {
            static const char* const text = "InstancePublisher already closed";
            std::string note;
            if (refusals.admit(note)) TAVO_LOG_ERROR(logger, text << note);
            throw IllegalStateException(text);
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
    // Guards `closed`, `writer` and `topic`; held by no write while it
    // writes.
    std::mutex mutex;
    // Bounds the lines of checkState()'s refusals.
    mutable util::LogThrottle refusals;
    const util::OwningProcess process;

private:
    static void checkTimeout(const std::chrono::milliseconds& timeout) {
        if (timeout.count() < 0) throw TavoException("Negative timeout given to publish instance");
    }

    // One publish, as the publisher's: the checks, then `writeSample` on
    // shares taken for the write, with no lock held.
    template <class WriteSample>
    void write(WriteSample writeSample, const T& data, const std::chrono::milliseconds& timeout) {
        checkTimeout(timeout);
        const ST& impl = dds::obtainImpl<T, ST>(data, logger);
        dds::ReturnCode code;
        {
            dds::WriteOnThisThread mark;
            dds::WritingShares shares;
            {
                std::lock_guard<std::mutex> lock(mutex);
                checkState();
                dds::refuseOnceTheLibrariesHaveEnded(parent->uri);
                shares.writer = writer;
                shares.topic = topic;
            }
            code = writeSample(*shares.writer, impl);
        }
        checkWrite(code);
    }

    void checkWrite(const dds::ReturnCode& code) const {
        if (code == dds::ReturnCode::RETCODE_OK) return;
        const std::string text = "Publish failed code:" + std::to_string(code());
        TAVO_LOG_ERROR(logger, "errMsg:" << text);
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
            TAVO_LOG_ERROR(logger, "Key instance not created");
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
        dds::refuseInsideListener("publisher", uri);
        std::unique_ptr<DdsPublisherDelegator> delegator(new DdsPublisherDelegator());
        auto participant = tavo->getDomainParticipant(uri, properties);
        delegator->publisher = std::make_shared<DdsPublisher<T, ST>>(uri, qos, properties, participant, tavo);
        delegator->waitForAckMs = util::getLongProperty(properties, ::quon::tavo::dds::WAIT_FOR_ACK_TIMEOUT_PROPERTY,
                                                        ::quon::tavo::dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS);
        return delegator.release();
    }

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }

    // A child forked after the delegator was made leaves the publisher to
    // the parent, also when it closes it.
    ~DdsPublisherDelegator() override { util::keepInForkedChild(process, publisher); }

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override { publisher->publish(data, timeout); }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTimestamp, data, timeout);
    }

    void close() override {
        if (!util::leftToParent(process)) publisher->close();
    }

    // Listed only once complete, and only while the publisher is still
    // open: one that its close() has passed by already is refused.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        dds::refuseInsideListener("instance publisher", publisher->uri);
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
    const util::OwningProcess process;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
