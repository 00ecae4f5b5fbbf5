#pragma once
// The queued OPC UA subscriber of a measurement: the nodes that its URI names
// (one per field) feed the queued engine, which serves every Subscriber<T>
// operation. Poll mode reads all nodes at a fixed delay; monitor mode (the
// default) monitors every node, and with more than one node a change only
// triggers a read of all of them. Callers never hold it directly: they get an
// OpcUaSubscriberDelegator.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/opcua/TavoProperty.hpp>
#include <tavo/ps/OpcUaDataMonitor.hpp>
#include <tavo/ps/OpcUaDataPoller.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/OpcUaBasePubSub.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/QueuedSubscriber.hpp>
#include <tavo/util/ForkedChild.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class OpcUaSubscriberDelegator;

template <typename T, typename ST>
class OpcUaSubscriber : public queue::QueuedSubscriber<T, ST>,
                        public std::enable_shared_from_this<OpcUaSubscriber<T, ST>>,
                        private internal::OpcUaBasePubSub<T, ST> {
    using Face = queue::QueuedSubscriber<T, ST>;
    using Base = internal::OpcUaBasePubSub<T, ST>;

public:
    using Base::getState;
    using Base::setState;

    // Made only by the entry point, inside a shared pointer; INITIALIZING
    // until it is wrapped. URI, property and client failures pass on, and
    // what was registered so far is unregistered.
    OpcUaSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                    const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware)
        : Face(qos), Base(uri, qos, properties, middleware), logger(logging::getLogger("korr.tavo.opcua.subscriber")) {
        const bool usePoll = util::getTavoProperty<bool>(properties, "opc.ps.usePollSubscriber", false);
        const std::int64_t period = util::getTavoProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000);
        if (usePoll) {
            poller.emplace(this->engine, this->client, this->nodeIds, this->middleware, period);
        } else {
            // Built first, so that a notification during registration finds it.
            if (this->nodeIds.size() > 1) {
                poller.emplace(this->engine, this->client, this->nodeIds, this->middleware, 0);
            }
            monitor.emplace(this->engine, this->client, this->nodeIds, poller ? &*poller : nullptr, period);
        }
        TAVO_LOG_TRACE(logger, "Subscriber for " << uri.string() << " created");
    }

    ~OpcUaSubscriber() override {
        if (this->getState() != internal::CLOSED) shutDown();
    }

    void close() override {
        this->checkState();
        shutDown();
    }

    // For tests: which way values arrive.
    bool polls() const { return poller && !monitor; }
    bool monitors() const { return static_cast<bool>(monitor); }
    bool hasPoller() const { return static_cast<bool>(poller); }

private:
    // The monitor goes before the poller, so that no notification asks a
    // poller that is gone for a read.
    void shutDown() {
        this->setState(internal::CLOSED);
        monitor.reset();
        poller.reset();
        try {
            Face::close();
        } catch (...) {
        }
    }

    log4cplus::Logger logger;
    boost::optional<OpcUaDataMonitor<T, ST>> monitor;
    boost::optional<OpcUaDataPoller<T, ST>> poller;
};

// What a subscriber entry point hands out: the only strong reference to the
// subscriber, so deleting it closes and destroys the subscriber at once.
// Subscription handles keep only the engine alive.
template <typename T, typename ST>
class OpcUaSubscriberDelegator : public Subscriber<T> {
public:
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;

    // The body of every subscriber entry point.
    static Subscriber<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware) {
        std::unique_ptr<OpcUaSubscriberDelegator> delegator(new OpcUaSubscriberDelegator());
        delegator->subscriber = std::make_shared<OpcUaSubscriber<T, ST>>(uri, qos, properties, middleware);
        delegator->subscriber->setState(internal::INITIALIZED);
        return delegator.release();
    }

    // A child forked after the delegator was made leaves the subscriber to the
    // parent, also when it closes it.
    ~OpcUaSubscriberDelegator() override { util::keepInForkedChild(process, subscriber); }

    std::shared_ptr<T> createDataEntity() override { return subscriber->createDataEntity(); }
    void close() override {
        if (!util::leftToParent(process)) subscriber->close();
    }
    std::vector<std::shared_ptr<T>> read(std::size_t max) override { return subscriber->read(max); }
    std::shared_ptr<T> readInstance(const T& instance) override { return subscriber->readInstance(instance); }
    bool readInstance(const T& instance, T& out) override { return subscriber->readInstance(instance, out); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return subscriber->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return subscriber->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t max, const std::chrono::milliseconds& timeout) override {
        return subscriber->readDataEvents(filter, events, max, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        return subscriber->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t max, const std::chrono::milliseconds& timeout) override {
        return subscriber->poll(max, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return subscriber->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return subscriber->subscribeAsync(filter, std::move(notifier));
    }

    // The subscriber, for tests that look behind the delegator.
    const std::shared_ptr<OpcUaSubscriber<T, ST>>& target() const { return subscriber; }

private:
    OpcUaSubscriberDelegator() = default;

    std::shared_ptr<OpcUaSubscriber<T, ST>> subscriber;
    const util::OwningProcess process;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
