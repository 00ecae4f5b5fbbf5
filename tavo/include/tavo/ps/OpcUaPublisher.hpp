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

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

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
#include <tavo/ps/internal/OpcUaWriter.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/ForkedChild.hpp>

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
    using WriteFuture = internal::OpcUaWriter::WriteFuture;

    // Made only with std::make_shared; the state stays INITIALIZING until
    // the entry point has wrapped it.
    OpcUaPublisher(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                   const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware)
        : Base(uri, qos, properties, middleware),
          logger(logging::getLogger("korr.tavo.opcua.publisher")),
          writer(std::make_shared<internal::OpcUaWriter>(this->uri, this->nodeIds, this->client)) {
        TAVO_LOG_TRACE(logger, "Publisher for " << uri.string() << " created");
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

    // One Write of all nodes (see internal::OpcUaWriter::write).
    void internalPublish(const T& data, const std::chrono::milliseconds& timeout, boost::optional<double> sourceTime) {
        this->checkState();
        const ST& sample = obtainImpl<T, ST>(data, logger);
        writer->write(sample, timeout, sourceTime);
    }

    // Returns when every node was written; else std::runtime_error naming the
    // service result, a wrong result count, or the first node that failed.
    // An exception stored in the future passes unchanged.
    void checkWriteResponse(WriteFuture& response) const { writer->checkWriteResponse(response); }

    // "OpcUaPublisher for nodes" and every node id, blank-separated.
    std::string publisherId() const { return writer->publisherId(); }

private:
    friend class OpcUaInstancePublisher<T, ST>;
    friend class OpcUaPublisherDelegator<T, ST>;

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
    // The writes themselves, whatever the type.
    const std::shared_ptr<internal::OpcUaWriter> writer;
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
    // A child forked after it was made leaves the publisher to the parent,
    // also when it closes it (a publish of the parent's may hold the lock).
    ~OpcUaInstancePublisher() override {
        if (util::keepInForkedChild(process, publisher)) return;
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
        if (util::leftToParent(process)) return;
        std::lock_guard<std::mutex> lock(mutex);
        closed.store(true);
    }

    void checkState() const {
        if (closed.load()) {
            static const char* const text = "InstanceOpcUaPublisher closed";
            std::string note;
            if (refusals.admit(note)) TAVO_LOG_ERROR(logger, text << note);
            throw IllegalStateException(text);
        }
    }

private:
    friend class OpcUaPublisherDelegator<T, ST>;

    // "korr.tavo.opcua.publisher"
    log4cplus::Logger logger;
    std::shared_ptr<OpcUaPublisher<T, ST>> publisher;
    std::atomic<bool> closed;
    const util::OwningProcess process;
    // Bounds the lines of checkState()'s refusals.
    mutable util::LogThrottle refusals;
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

    // A child forked after the delegator was made leaves the publisher to the
    // parent, also when it closes it.
    ~OpcUaPublisherDelegator() override { util::keepInForkedChild(process, publisher); }

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override { publisher->publish(data, timeout); }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        publisher->publish(sourceTimestamp, data, timeout);
    }

    void close() override {
        if (!util::leftToParent(process)) publisher->close();
    }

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
    const util::OwningProcess process;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
