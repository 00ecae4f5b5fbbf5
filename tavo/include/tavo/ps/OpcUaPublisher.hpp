#pragma once
// The OPC UA publisher of one measurement type: every publish is one Write
// of the Value attribute of all the type's nodes, node i carrying field i.
// Callers hold an OpcUaPublisherDelegator; the instance publishers made from
// it publish through the same publisher and are closed with it.
//
// Locks, always taken in this order: the publisher mutex, the list mutex,
// then an instance publisher's own mutex. Publishing takes none of the
// publisher's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/opcua/UaCpp.hpp>
#include <tavo/opcua/UaTypes.hpp>
#include <tavo/ps/OpcUaObtainImpl.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/internal/OpcUaBasePubSub.hpp>
#include <tavo/ps/internal/OpcUaWriteSupport.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class OpcUaInstancePublisher;
template <typename T, typename ST>
class OpcUaPublisherDelegator;

template <typename T, typename ST>
class OpcUaPublisher : public internal::OpcUaBasePubSub<T, ST>,
                       public Publisher<T>,
                       public std::enable_shared_from_this<OpcUaPublisher<T, ST>> {
    using Base = internal::OpcUaBasePubSub<T, ST>;

public:
    using WriteFuture = boost::future<util::WriteResponse>;

    // Made only with std::make_shared (the zero-time-out check holds a weak
    // reference to it); the state stays INITIALIZING until the entry point
    // has wrapped it.
    OpcUaPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                   const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware)
        : Base(uri, qos, properties, middleware), logger(logging::getLogger("korr.tavo.opcua.publisher")) {
        LOG4CPLUS_TRACE(logger, "Publisher for " << uri.string() << " created");
    }

    ~OpcUaPublisher() override {
        if (this->state.load() != internal::CLOSED) closeLocked();
    }

    std::shared_ptr<Tavo> getTavo() const override { return this->middleware; }

    // Instance publishers come from the delegator, which owns a share of
    // this publisher to give them.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("createInstancePublisher not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(data, timeout, boost::none);
    }

    // sourceTimestamp: seconds since the Unix epoch; it becomes the values'
    // source timestamp, to 10 ps.
    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(data, timeout, sourceTimestamp);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>(logger);
    }

    // Closes the publisher and every instance publisher made from it; writes
    // in progress go on. A second call does nothing.
    void close() override {
        if (this->state.load() == internal::CLOSED) return;
        closeLocked();
    }

    // One Write of all nodes. A non-zero time-out waits for the outcome until
    // now + timeout (a negative one only takes an outcome that is already
    // there): TimeoutException "timeout when publishing" when none came, the
    // failure of checkWriteResponse otherwise. A zero time-out returns at once
    // and the outcome is examined on the thread that completes the write,
    // failures logged at ERROR (bounded in number).
    void internalPublish(const T& data, const std::chrono::milliseconds& timeout, boost::optional<double> sourceTime) {
        this->checkState();
        const ST& sample = obtainImpl<T, ST>(data, logger);
        const auto deadline = deadlineAfter(timeout);
        boost::optional<internal::SourceTime> stamp;
        if (sourceTime) stamp = internal::toSourceTime(*sourceTime);

        const std::size_t count = this->nodeIds.size();
        // Views of the node ids and of the sample's fields: nothing is copied
        // until the client encodes the request, inside writeValuesAsync.
        std::unique_ptr<UA_WriteValue[]> values(new UA_WriteValue[count]());
        for (std::size_t i = 0; i < count; ++i) {
            values[i].nodeId = *this->nodeIds[i];
            values[i].attributeId = UA_ATTRIBUTEID_VALUE;
        }
        sample.fillOpcUaDataValues(&values[0].value, sizeof(UA_WriteValue));
        if (stamp) {
            for (std::size_t i = 0; i < count; ++i) {
                values[i].value.sourceTimestamp = stamp->dateTime;
                values[i].value.sourcePicoseconds = stamp->picoseconds;
                values[i].value.hasSourceTimestamp = true;
                values[i].value.hasSourcePicoseconds = true;
            }
        }
        WriteFuture written = this->client->writeValuesAsync(values.get(), count, deadline);
        values.reset();

        if (timeout.count() != 0) {
            if (!readyBy(written, deadline)) throw TimeoutException("timeout when publishing");
            checkWriteResponse(written);
            return;
        }
        // Runs here at once when the write has already completed; it holds
        // no share of the publisher, which may be gone by then.
        std::weak_ptr<OpcUaPublisher> weak = this->shared_from_this();
        written.then(boost::launch::sync, [weak](WriteFuture outcome) {
            const std::shared_ptr<OpcUaPublisher> self = weak.lock();
            if (!self) return;
            try {
                self->checkWriteResponse(outcome);
            } catch (const std::exception& e) {
                self->logWriteFailure(e.what());
            } catch (...) {
            }
        });
    }

    // Returns when every node was written; else std::runtime_error naming the
    // service result, a wrong result count, or the first node that failed.
    // An exception stored in the future passes unchanged.
    void checkWriteResponse(WriteFuture& response) const {
        const util::WriteResponse result = response.get();
        const UA_StatusCode service = result->responseHeader.serviceResult;
        if (service != UA_STATUSCODE_GOOD) {
            throw std::runtime_error(publisherId() + ": write returned " + internal::statusText(service) +
                                     " Uri:" + this->uri.string());
        }
        if (result->resultsSize != this->nodeIds.size()) {
            throw std::runtime_error(publisherId() + ": write returned " + std::to_string(result->resultsSize) +
                                     " results, expected " + std::to_string(this->nodeIds.size()) +
                                     " Uri:" + this->uri.string());
        }
        for (std::size_t i = 0; i < result->resultsSize; ++i) {
            if (result->results[i] != UA_STATUSCODE_GOOD) {
                throw std::runtime_error(publisherId() + ": failed to write to node " +
                                         util::nodeIdToString(*this->nodeIds[i]) + ": " +
                                         internal::statusText(result->results[i]) + " Uri:" + this->uri.string());
            }
        }
    }

    // "OpcUaPublisher for nodes" and every node id, blank-separated.
    std::string publisherId() const {
        std::string id = "OpcUaPublisher for nodes";
        for (const auto& node : this->nodeIds) id += " " + util::nodeIdToString(*node);
        return id;
    }

private:
    friend class OpcUaInstancePublisher<T, ST>;
    friend class OpcUaPublisherDelegator<T, ST>;

    // now + timeout on the monotonic clock, saturated instead of overflowing.
    static std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point now = Clock::now();
        const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        if (timeout >= ahead) return Clock::time_point::max();
        const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
        if (timeout < -behind) return Clock::time_point();
        return now + timeout;
    }

    static bool readyBy(WriteFuture& future, std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return future.is_ready();
            // In slices, so that a far deadline cannot overflow the wait's own arithmetic.
            const auto left = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
            if (future.wait_for(boost::chrono::nanoseconds(left.count())) == boost::future_status::ready) return true;
        }
    }

    // Nobody waits for a zero-time-out write, so its failures are logged; a
    // server that is down fails every one of them, hence the bound.
    void logWriteFailure(const std::string& text) {
        std::string note;
        if (failureLines.admit(note)) LOG4CPLUS_ERROR(logger, text << note);
    }

    void closeLocked() {
        std::lock_guard<std::mutex> publisherLock(publisherMutex);
        {
            std::lock_guard<std::mutex> listLock(listMutex);
            for (InstancePublisher<T>* instancePublisher : instancePublishers) instancePublisher->close();
        }
        this->state.store(internal::CLOSED);
    }

    void listInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(listMutex);
        instancePublishers.push_back(instancePublisher);
    }

    void unlistInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(listMutex);
        instancePublishers.remove(instancePublisher);
    }

    // "korr.tavo.opcua.publisher"
    log4cplus::Logger logger;
    std::mutex publisherMutex;
    // Not owned: each instance publisher unlists itself when destroyed, and
    // holds a share of this publisher until then.
    std::list<InstancePublisher<T>*> instancePublishers;
    std::mutex listMutex;
    util::LogThrottle failureLines;
};

// A publisher bound to one instance value: it publishes the data it is given
// through its publisher, and its createDataEntity hands out copies of the
// instance. It holds a share of its publisher.
template <typename T, typename ST>
class OpcUaInstancePublisher : public InstancePublisher<T> {
public:
    explicit OpcUaInstancePublisher(const std::shared_ptr<OpcUaPublisher<T, ST>>& publisher)
        : logger(logging::getLogger("korr.tavo.opcua.publisher")), publisher(publisher), closed(false) {}

    // A copy of the instance value, the caller's alone.
    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        return std::make_shared<ST>(instance);
    }

    // Unlisted (outside its own lock) before the share of the publisher goes,
    // so the publisher's close never reaches a destroyed instance publisher.
    ~OpcUaInstancePublisher() override {
        if (!closed.load()) {
            std::lock_guard<std::mutex> lock(mutex);
            closed.store(true);
        }
        publisher->unlistInstancePublisher(this);
    }

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(data, timeout, boost::none);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(data, timeout, sourceTimestamp);
    }

    // Waits for a publish of this instance publisher in progress.
    void close() override {
        std::lock_guard<std::mutex> lock(mutex);
        closed.store(true);
    }

    void checkState() const {
        if (closed.load()) {
            static const char* const text = "InstanceOpcUaPublisher closed";
            LOG4CPLUS_ERROR(logger, text);
            throw IllegalStateException(text);
        }
    }

private:
    friend class OpcUaPublisherDelegator<T, ST>;

    // "korr.tavo.opcua.publisher"
    log4cplus::Logger logger;
    std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
    std::atomic<bool> closed;
    // Serialises publish, createDataEntity and close.
    std::mutex mutex;
    ST instance;
};

// What a publisher entry point hands out: the caller's single-owner handle on
// one share of the publisher. Deleting it only drops that share: the
// publisher closes when the last share goes, which is later when instance
// publishers made from it are still alive.
template <typename T, typename ST>
class OpcUaPublisherDelegator : public Publisher<T> {
public:
    // The body of every publisher entry point: an open publisher, owned by
    // the caller. Any exception of the construction passes on, and nothing
    // remains.
    static Publisher<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware) {
        std::unique_ptr<OpcUaPublisherDelegator> delegator(new OpcUaPublisherDelegator());
        delegator->publisher = std::make_shared<OpcUaPublisher<T, ST>>(uri, qos, properties, middleware);
        delegator->publisher->setState(internal::INITIALIZED);
        return delegator.release();
    }

    std::shared_ptr<T> createDataEntity() override { return publisher->createDataEntity(); }

    ~OpcUaPublisherDelegator() override = default;

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override { publisher->publish(data, timeout); }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTimestamp, data, timeout);
    }

    void close() override { publisher->close(); }

    // The instance must be the binding's own entity; its values are copied,
    // and only the instance publisher's createDataEntity reads them. The
    // publisher's state is not looked at.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        std::unique_ptr<OpcUaInstancePublisher<T, ST>> created(new OpcUaInstancePublisher<T, ST>(publisher));
        created->instance.copy(obtainImpl<T, ST>(instance, created->logger));
        // Listed only once complete, so a failure above leaves the list as it was.
        publisher->listInstancePublisher(created.get());
        return created;
    }

    // The publisher, for tests that look behind the delegator.
    const std::shared_ptr<OpcUaPublisher<T, ST>>& target() const { return publisher; }

private:
    OpcUaPublisherDelegator() = default;

    std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
