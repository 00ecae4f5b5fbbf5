#pragma once
// What every OPC UA data monitor does whatever its data type, compiled once
// into libtavo-opcua-ps: one monitored item per node of a measurement, and
// the client's connection followed when asked. Notifications go to the
// typed monitor through OpcUaMonitorTarget.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavo/opcua/NotificationQueue.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/UaTypes.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

class OpcUaMonitorTarget {
public:
    virtual ~OpcUaMonitorTarget() = default;
    virtual void onMonitoredDataChange(UA_DataValue* value) = 0;
    virtual void onConnectionStatusChange(bool connected) = 0;
};

// The registrations of one monitor. Registers the connection callback (when
// asked), then the nodes in order; the callbacks hold the target's address,
// so the target outlives this. When a registration throws, the handles made
// so far unregister. Destroying it unregisters the nodes, then the
// connection callback; once that has returned no callback runs or starts.
class OpcUaMonitorRegistrations {
public:
    OpcUaMonitorRegistrations(OpcUaMonitorTarget& target, const std::shared_ptr<util::OpcUaClient>& client,
                              const std::vector<util::NodeId>& nodeIds, std::int64_t samplingIntervalMs,
                              bool followConnection);
    ~OpcUaMonitorRegistrations();

    OpcUaMonitorRegistrations(const OpcUaMonitorRegistrations&) = delete;
    OpcUaMonitorRegistrations& operator=(const OpcUaMonitorRegistrations&) = delete;

private:
    util::NotificationQueue<util::OpcUaClient::ConnectionCallback>::Handle connectionHandle;
    std::vector<util::NotificationQueue<util::OpcUaClient::MonitoredNode>::Handle> nodeHandles;
};

// "<prefix>" and every node id, blank-separated: how monitors and pollers
// name themselves in their log lines.
std::string nodesId(const char* prefix, const std::vector<util::NodeId>& nodeIds);

// The time of a monitored value: its source time if the server has one,
// else the server's own, else `now` (milliseconds since the Unix epoch): an
// absent stamp read as zero would date the sample to 1601.
double monitoredSourceTime(const UA_DataValue& value, long now);

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
