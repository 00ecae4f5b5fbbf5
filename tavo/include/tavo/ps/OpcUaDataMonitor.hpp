#pragma once
// One monitored item per node of a measurement, turned into data events of
// the queued engine (OpcUaDataMonitor, which also follows the client's
// connection) or into the value of the most-recent-value store
// (OpcUaMrvDataMonitor). With one node a notification is the whole sample;
// with more it only asks the poller for a read of all nodes, so that every
// sample comes from one read. The registrations are type-independent
// (internal::OpcUaMonitorRegistrations).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Util.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/ps/OpcUaDataPoller.hpp>
#include <tavo/ps/internal/OpcUaMonitorCore.hpp>
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/ps/queue/QueuedSubscriberImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class OpcUaDataMonitor : private internal::OpcUaMonitorTarget {
public:
    using Engine = queue::detail::QueuedSubscriberImpl<T, ST>;
    using Poller = OpcUaDataPoller<T, ST>;

    // Registers the connection callback, then the nodes in order. The
    // callbacks hold this monitor's address: it is built in place and never
    // moved. When a registration throws, the handles made so far unregister.
    OpcUaDataMonitor(std::shared_ptr<Engine> engine, const std::shared_ptr<util::OpcUaClient>& client,
                     const std::vector<util::NodeId>& nodeIds, Poller* poller, std::int64_t samplingIntervalMs)
        : logger(logging::getLogger("korr.tavo.opcua.subscriber")),
          engine(std::move(engine)),
          nodeIds(nodeIds),
          poller(poller),
          registrations(*this, client, nodeIds, samplingIntervalMs, true) {}

    // Unregisters the nodes, then the connection callback; once this has
    // returned no callback of this monitor runs or starts.
    ~OpcUaDataMonitor() override = default;

    OpcUaDataMonitor(const OpcUaDataMonitor&) = delete;
    OpcUaDataMonitor& operator=(const OpcUaDataMonitor&) = delete;

    void onMonitoredDataChange(UA_DataValue* value) override {
        if (poller != nullptr) {
            poller->scheduleTriggeredPoll();
            return;
        }
        // A listener run by the delivery may drop this monitor: only locals
        // are used from here on.
        const std::shared_ptr<Engine> target = engine;
        const long now = util::currentTimeMillis();
        const double sourceTime = internal::monitoredSourceTime(*value, now);
        if (value->hasStatus && value->status != 0) {
            // Treated as the poller treats a failed read of the node.
            TAVO_LOG_ERROR(logger, "Msg:" << subscriberId() << ": failed to read node "
                                           << util::nodeIdToString(*nodeIds.at(0)) << ": "
                                           << UA_StatusCode_name(value->status));
            target->newData(std::unique_ptr<T>(), 0.0, 0, now);
            return;
        }
        std::unique_ptr<ST> sample;
        try {
            sample.reset(new ST());
            sample->setOpcUaDataValues(value);
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, "Can't set sample value from OpcUa value: " << e.what());
            target->newData(std::unique_ptr<T>(), sourceTime, 1, now);
            return;
        }
        target->newData(std::unique_ptr<T>(std::move(sample)), sourceTime, 1, now);
    }

    void onConnectionStatusChange(bool connected) override {
        if (connected) return;
        // The values may not change after reconnection: the poller must
        // deliver the next read whatever its timestamp.
        if (poller != nullptr) poller->forgetLastTimestamp();
        const std::shared_ptr<Engine> target = engine;
        target->newData(std::unique_ptr<T>(), 0.0, 0, util::currentTimeMillis());
    }

private:
    std::string subscriberId() const { return internal::nodesId("OpcUaSubscriber for nodes", nodeIds); }

    log4cplus::Logger logger;
    const std::shared_ptr<Engine> engine;
    const std::vector<util::NodeId> nodeIds;
    Poller* const poller;
    // Last: registered once everything the callbacks use is there, and
    // unregistered before any of it goes.
    internal::OpcUaMonitorRegistrations registrations;
};

template <typename T, typename ST>
class OpcUaMrvDataMonitor : private internal::OpcUaMonitorTarget {
public:
    using Store = queue::MapMrvSubscriber<T, ST>;
    using Poller = OpcUaMrvDataPoller<T, ST>;

    // Registers the nodes in order; the callbacks hold this monitor's
    // address, so it is built in place and never moved. When a registration
    // throws, the handles made so far unregister.
    OpcUaMrvDataMonitor(Store& store, const std::shared_ptr<util::OpcUaClient>& client,
                        const std::vector<util::NodeId>& nodeIds, Poller* poller, std::int64_t samplingIntervalMs)
        : logger(logging::getLogger("korr.tavo.opcua.subscriber")),
          store(store),
          nodeIds(nodeIds),
          poller(poller),
          registrations(*this, client, nodeIds, samplingIntervalMs, poller != nullptr) {}

    // Once this has returned no callback of this monitor runs or starts.
    ~OpcUaMrvDataMonitor() override = default;

    OpcUaMrvDataMonitor(const OpcUaMrvDataMonitor&) = delete;
    OpcUaMrvDataMonitor& operator=(const OpcUaMrvDataMonitor&) = delete;

    void onMonitoredDataChange(UA_DataValue* value) override {
        if (poller != nullptr) {
            poller->scheduleTriggeredPoll();
            return;
        }
        if (value->hasStatus && value->status != 0) {
            // Not a value: the store keeps the last good one, as in poll mode.
            TAVO_LOG_ERROR(logger, "Msg:" << pollerId() << ": failed to read node "
                                           << util::nodeIdToString(*nodeIds.at(0)) << ": "
                                           << UA_StatusCode_name(value->status));
            return;
        }
        try {
            std::unique_ptr<ST> sample(new ST());
            sample->setOpcUaDataValues(value);
            store.newData(std::move(sample));
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, "Can't set sample value from OpcUa value: " << e.what());
        }
    }

    // Followed only with a poller. A restarted server may stamp its values
    // older than those seen before: after a loss its next values are taken
    // whatever their stamps, as poll mode does after a failed read.
    void onConnectionStatusChange(bool connected) override {
        if (!connected) poller->forgetLastTimestamp();
    }

private:
    std::string pollerId() const { return internal::nodesId("OpcUaMrvDataPoller for nodes", nodeIds); }

    log4cplus::Logger logger;
    Store& store;
    const std::vector<util::NodeId> nodeIds;
    Poller* const poller;
    // Last: registered once everything the callbacks use is there, and
    // unregistered before any of it goes.
    internal::OpcUaMonitorRegistrations registrations;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
