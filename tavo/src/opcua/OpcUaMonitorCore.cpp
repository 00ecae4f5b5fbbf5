/*
 * Ties a monitor target to its client callbacks for as long as a registrations object lives, and
 * derives the id text of a node list and the time of a sample.
 */
#include <tavo/ps/internal/OpcUaMonitorCore.hpp>

#include <tavo/opcua/OpcUaTime.hpp>
#include <tavo/opcua/OpcUaUri.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

OpcUaMonitorRegistrations::OpcUaMonitorRegistrations(OpcUaMonitorTarget& target,
                                                     const std::shared_ptr<util::OpcUaClient>& client,
                                                     const std::vector<util::NodeId>& nodeIds,
                                                     std::int64_t samplingIntervalMs, bool followConnection) {
    // The callbacks capture this bare pointer, which owns nothing, so the target must outlive
    // them.
    OpcUaMonitorTarget* const monitor = &target;
    if (followConnection) {
        connectionHandle =
            client->addConnectionCallback([monitor](bool connected) { monitor->onConnectionStatusChange(connected); });
    }
    for (const auto& node : nodeIds) {
        nodeHandles.push_back(client->monitor(node, std::chrono::milliseconds(samplingIntervalMs),
                                              [monitor](UA_DataValue* value) { monitor->onMonitoredDataChange(value); }));
    }
}

OpcUaMonitorRegistrations::~OpcUaMonitorRegistrations() {
    // Node handles are released first, in the order they were added, and the connection handle
    // last, whatever the members' declaration order.
    for (auto& handle : nodeHandles) handle.reset();
    connectionHandle.reset();
}

// Order and duplicates count: the same nodes listed differently give another id, and an empty list
// gives the prefix alone.
std::string nodesId(const char* prefix, const std::vector<util::NodeId>& nodeIds) {
    std::string id = prefix;
    for (const auto& node : nodeIds) id += " " + util::nodeIdToString(*node);
    return id;
}

double monitoredSourceTime(const UA_DataValue& value, long now) {
    if (value.hasSourceTimestamp) {
        return util::unixTimestamp(value.sourceTimestamp, value.hasSourcePicoseconds ? value.sourcePicoseconds : 0);
    }
    if (value.hasServerTimestamp) {
        return util::unixTimestamp(value.serverTimestamp, value.hasServerPicoseconds ? value.serverPicoseconds : 0);
    }
    // With neither timestamp present the caller's clock decides; 1500 gives 1.5, where an integer
    // divisor would drop the fraction.
    return now / 1000.0;
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
