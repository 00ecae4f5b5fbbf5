#pragma once
// What every OPC UA publisher does whatever its data type, compiled once into
// libtavo-opcua-ps: one Write of the Value attribute of all nodes of a
// sample, node i carrying field i, and the outcome of that Write.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/optional.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>

#include <tavo/Uri.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/UaCpp.hpp>
#include <tavo/ps/OpcUaDataEntity.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// Made only with std::make_shared: a zero-time-out write examines its outcome
// through a weak reference to it, so the outcome of a write that completes
// after its publisher is gone is dropped.
class OpcUaWriter : public std::enable_shared_from_this<OpcUaWriter> {
public:
    using WriteFuture = boost::future<util::WriteResponse>;

    OpcUaWriter(const Uri& uri, const std::vector<util::NodeId>& nodeIds, std::shared_ptr<util::OpcUaClient> client);

    // One Write of all nodes, with the source time (seconds since the Unix
    // epoch) as the values' source timestamp to 10 ps when one is given. A
    // non-zero time-out waits for the outcome until now + timeout (a
    // negative one only takes an outcome that is already there):
    // TimeoutException "timeout when publishing" when none came, the failure
    // of checkWriteResponse otherwise. A zero time-out returns at once and
    // the outcome is examined on the thread that completes the write,
    // failures logged at ERROR (bounded in number).
    void write(const OpcUaSerializer& sample, const std::chrono::milliseconds& timeout,
               boost::optional<double> sourceTime);

    // Returns when every node was written; else std::runtime_error naming the
    // service result, a wrong result count, or the first node that failed.
    // An exception stored in the future passes unchanged.
    void checkWriteResponse(WriteFuture& response) const;

    // "OpcUaPublisher for nodes" and every node id, blank-separated.
    std::string publisherId() const;

private:
    // Nobody waits for a zero-time-out write, so its failures are logged; a
    // server that is down fails every one of them, hence the bound.
    void logWriteFailure(const std::string& text);

    // "korr.tavo.opcua.publisher"
    log4cplus::Logger logger;
    const Uri uri;
    const std::vector<util::NodeId> nodeIds;
    const std::shared_ptr<util::OpcUaClient> client;
    util::LogThrottle failureLines;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
