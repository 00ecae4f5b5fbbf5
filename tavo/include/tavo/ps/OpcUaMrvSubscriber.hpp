#pragma once
// The most-recent-value OPC UA subscriber of a measurement: the nodes that
// its URI names (one per field) feed the store, and readMostRecent hands out
// the latest value. Values come the ways the queued subscriber's do (poll or
// monitor mode, by the same properties), but a lost source is not reported:
// the store keeps its last value. Callers never hold it directly: they get an
// OpcUaMrvSubscriberDelegator.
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
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/util/ForkedChild.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class OpcUaMrvSubscriber : public queue::MapMrvSubscriber<T, ST>,
                           public std::enable_shared_from_this<OpcUaMrvSubscriber<T, ST>>,
                           private internal::OpcUaBasePubSub<T, ST> {
    using Store = queue::MapMrvSubscriber<T, ST>;
    using Base = internal::OpcUaBasePubSub<T, ST>;

public:
    using Base::getState;
    using Base::setState;

    // Made only by the entry point, inside a shared pointer; INITIALIZING
    // until it is wrapped. URI, property and client failures pass on, and
    // what was registered so far is unregistered. The QoS list changes
    // nothing here.
    OpcUaMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                       const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware)
        : Base(uri, qos, properties, middleware),
          logger(logging::getLogger("korr.tavo.opcua.subscriber")),
          pollingPeriodMs(util::getTavoProperty<int>(properties, "opc.ps.pollingPeriodMs", 1000)) {
        const bool usePoll = util::getTavoProperty<bool>(properties, "opc.ps.usePollSubscriber", false);
        Store& store = *this;
        if (usePoll) {
            poller.emplace(store, this->client, this->nodeIds, this->middleware, pollingPeriodMs);
        } else {
            // Built first, so that a notification during registration finds it.
            if (this->nodeIds.size() > 1) {
                poller.emplace(store, this->client, this->nodeIds, this->middleware, 0);
            }
            monitor.emplace(store, this->client, this->nodeIds, poller ? &*poller : nullptr, pollingPeriodMs);
        }
        TAVO_LOG_TRACE(logger, "MrvSubscriber for " << uri.string() << " created");
    }

    // Quiet: no state check, no log. The monitor goes before the poller, so
    // that no notification asks a poller that is gone for a read.
    ~OpcUaMrvSubscriber() override {
        monitor.reset();
        poller.reset();
    }

    void close() override {
        this->checkState();
        this->setState(internal::CLOSED);
        monitor.reset();
        poller.reset();
        Store::close();
    }

    // For tests: which way values arrive.
    bool polls() const { return poller && !monitor; }
    bool monitors() const { return static_cast<bool>(monitor); }
    bool hasPoller() const { return static_cast<bool>(poller); }

private:
    log4cplus::Logger logger;
    const std::int64_t pollingPeriodMs;
    boost::optional<OpcUaMrvDataMonitor<T, ST>> monitor;
    boost::optional<OpcUaMrvDataPoller<T, ST>> poller;
};

// What a most-recent-value entry point hands out: the only strong reference
// to the subscriber, so deleting it destroys the subscriber at once (without
// closing it first).
template <typename T, typename ST>
class OpcUaMrvSubscriberDelegator : public MrvSubscriber<T> {
public:
    // The body of every most-recent-value entry point.
    static MrvSubscriber<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                    const Tavo::Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware) {
        std::unique_ptr<OpcUaMrvSubscriberDelegator> delegator(new OpcUaMrvSubscriberDelegator());
        delegator->subscriber = std::make_shared<OpcUaMrvSubscriber<T, ST>>(uri, qos, properties, middleware);
        delegator->subscriber->setState(internal::INITIALIZED);
        return delegator.release();
    }

    // A child forked after the delegator was made leaves the subscriber to the
    // parent, also when it closes it.
    ~OpcUaMrvSubscriberDelegator() override { util::keepInForkedChild(process, subscriber); }

    void close() override {
        if (!util::leftToParent(process)) subscriber->close();
    }
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return subscriber->readMostRecent(timeout);
    }

    // The subscriber, for tests that look behind the delegator.
    const std::shared_ptr<OpcUaMrvSubscriber<T, ST>>& target() const { return subscriber; }

private:
    OpcUaMrvSubscriberDelegator() = default;

    std::shared_ptr<OpcUaMrvSubscriber<T, ST>> subscriber;
    const util::OwningProcess process;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
