#pragma once
// What every OPC UA poller does whatever its data type, compiled once into
// libtavo-opcua-ps: reads all nodes of a measurement in one Read request and
// hands each newer answer to its target, periodically (poll mode) or when the
// data monitor asks (monitor mode with more than one node).
//
// Nothing here blocks the shared I/O context: a read is issued, its answer
// comes back as a posted handler, and a deadline timer turns a missing answer
// into a lost source. Every handler holds the shared state, never the
// poller; the state's stopped flag, checked under its mutex, keeps handlers
// away from a subscriber that has dropped its poller.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/opcua/UaTypes.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// Where a poller delivers: the typed side, which makes the sample.
class OpcUaPollTarget {
public:
    virtual ~OpcUaPollTarget() = default;
    // A newer answer: one value per node, in node order. May throw, which
    // counts as a lost source.
    virtual void sample(const UA_DataValue* values, double sourceTime, long receptionTimeMs) = 0;
    // The source is lost.
    virtual void lost() = 0;
};

// How a kind of poller behaves.
struct OpcUaPollerTraits {
    // Names the poller in its log lines, before its node ids.
    const char* idPrefix;
    bool warnsOnTimeout;
    // Whether stop() waits for a delivery in progress on another thread
    // (and lets go of the client then).
    bool stopWaitsForDelivery;
};

class OpcUaPollerCore {
public:
    // A read gets at least this long to be answered: a deadline equal to a
    // short period would time reads out and make the source flap.
    static constexpr std::int64_t kMinReadDeadlineMs = 1000;

    // periodMs > 0: reads at that fixed delay, the first one at once.
    // Otherwise only on scheduleTriggeredPoll.
    OpcUaPollerCore(const OpcUaPollerTraits& traits, std::unique_ptr<OpcUaPollTarget> target,
                    std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
                    std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs);

    // Stops: handlers posted or waiting find the stopped flag and do nothing;
    // a delivery in progress on another thread is waited for when the traits
    // say so, one on this thread (a listener dropping its own subscriber) is
    // not.
    ~OpcUaPollerCore();

    OpcUaPollerCore(const OpcUaPollerCore&) = delete;
    OpcUaPollerCore& operator=(const OpcUaPollerCore&) = delete;

    // From any thread: a read 1 ms from now, merged with requests that come
    // before it starts.
    void scheduleTriggeredPoll();

    // From any thread: the source was reported lost, so the next sample is
    // new whatever its timestamp.
    void forgetLastTimestamp();

    // The text that names the poller in its log lines.
    std::string id() const;

private:
    struct State;
    const std::shared_ptr<State> state;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
