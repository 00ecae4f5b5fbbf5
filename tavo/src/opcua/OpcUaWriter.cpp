/*
 * Writes one sample to a fixed list of nodes as a single request. write() sets a deadline, lines
 * up one value per node and starts the asynchronous write; it then waits for the answer or, with a
 * timeout of zero, leaves a continuation to look at it. Both ways end in checkWriteResponse, whose
 * exceptions reach the caller in the first case and the log in the second. The writer must be
 * owned by a shared_ptr, because the zero-timeout way calls shared_from_this.
 */
#include <tavo/ps/internal/OpcUaWriter.hpp>

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/ps/internal/OpcUaWriteSupport.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

namespace {

// now + timeout on the monotonic clock, saturated instead of overflowing.
std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    // The room left on the clock, in milliseconds like the timeout. Comparing in that unit avoids
    // turning a huge timeout into clock ticks, which could overflow.
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (timeout >= ahead) return Clock::time_point::max();
    const auto behind = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    // A negative timeout reaching back beyond the clock's epoch becomes the epoch itself, which as
    // a deadline has passed just the same.
    if (timeout < -behind) return Clock::time_point();
    return now + timeout;
}

bool readyBy(OpcUaWriter::WriteFuture& future, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Once the deadline has passed there is one last look without waiting, so an answer that
        // is already in still counts.
        if (now >= deadline) return future.is_ready();
        // In slices, so that a far deadline cannot overflow the wait's own arithmetic.
        const auto left = std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::hours(1));
        if (future.wait_for(boost::chrono::nanoseconds(left.count())) == boost::future_status::ready) return true;
    }
}

}  // namespace

OpcUaWriter::OpcUaWriter(const Uri& uri, const std::vector<util::NodeId>& nodeIds,
                         std::shared_ptr<util::OpcUaClient> client)
    : logger(logging::getLogger("korr.tavo.opcua.publisher")), uri(uri), nodeIds(nodeIds), client(std::move(client)) {}

void OpcUaWriter::write(const OpcUaSerializer& sample, const std::chrono::milliseconds& timeout,
                        boost::optional<double> sourceTime) {
    // Taken before the sample is serialized, so that this work counts against the timeout as well.
    const auto deadline = deadlineAfter(timeout);
    boost::optional<SourceTime> stamp;
    // Throws for a time that a DateTime cannot hold, before anything has been sent.
    if (sourceTime) stamp = toSourceTime(*sourceTime);

    const std::size_t count = nodeIds.size();
    // Views of the node ids and of the sample's fields: nothing is copied
    // until the client encodes the request, inside writeValuesAsync.
    std::unique_ptr<UA_WriteValue[]> values(new UA_WriteValue[count]());
    for (std::size_t i = 0; i < count; ++i) {
        // A shallow copy: an id with a string or other allocated part still points into nodeIds,
        // so the array is freed without clearing its members.
        values[i].nodeId = *nodeIds[i];
        values[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    // The stride is the size of a whole UA_WriteValue, which takes the serializer from one
    // element's value member to that of the next.
    sample.fillOpcUaDataValues(&values[0].value, sizeof(UA_WriteValue));
    if (stamp) {
        // Every node gets the same stamp, set after the fill so that the fill cannot overwrite it.
        for (std::size_t i = 0; i < count; ++i) {
            values[i].value.sourceTimestamp = stamp->dateTime;
            values[i].value.sourcePicoseconds = stamp->picoseconds;
            values[i].value.hasSourceTimestamp = true;
            values[i].value.hasSourcePicoseconds = true;
        }
    }
    WriteFuture written = client->writeValuesAsync(values.get(), count, deadline);
    values.reset();

    // A negative timeout also comes this way: its deadline has already passed, so the call
    // succeeds only if the write has completed by then.
    if (timeout.count() != 0) {
        if (!readyBy(written, deadline)) throw TimeoutException("timeout when publishing");
        checkWriteResponse(written);
        return;
    }
    // Runs here at once when the write has already completed; it holds
    // no share of the writer, which may be gone by then.
    std::weak_ptr<OpcUaWriter> weak = shared_from_this();
    written.then(boost::launch::sync, [weak](WriteFuture outcome) {
        const std::shared_ptr<OpcUaWriter> self = weak.lock();
        if (!self) return;
        try {
            self->checkWriteResponse(outcome);
        } catch (const std::exception& e) {
            // Nobody waits for this outcome, so a failure ends in the log instead of an exception.
            self->logWriteFailure(e.what());
        } catch (...) {
        }
    });
}

void OpcUaWriter::checkWriteResponse(WriteFuture& response) const {
    // get() rethrows a failure of the call itself and uses up the future, so each write can be
    // checked only once.
    const util::WriteResponse result = response.get();
    const UA_StatusCode service = result->responseHeader.serviceResult;
    if (service != UA_STATUSCODE_GOOD) {
        throw std::runtime_error(publisherId() + ": write returned " + statusText(service) + " Uri:" + uri.string());
    }
    // Must come before the loop, which uses the index of a result to find its node in nodeIds.
    if (result->resultsSize != nodeIds.size()) {
        throw std::runtime_error(publisherId() + ": write returned " + std::to_string(result->resultsSize) +
                                 " results, expected " + std::to_string(nodeIds.size()) + " Uri:" + uri.string());
    }
    // The first bad node ends the check; the nodes before and after it may have been written all
    // the same.
    for (std::size_t i = 0; i < result->resultsSize; ++i) {
        if (result->results[i] != UA_STATUSCODE_GOOD) {
            throw std::runtime_error(publisherId() + ": failed to write to node " +
                                     util::nodeIdToString(*nodeIds[i]) + ": " + statusText(result->results[i]) +
                                     " Uri:" + uri.string());
        }
    }
}

std::string OpcUaWriter::publisherId() const {
    std::string id = "OpcUaPublisher for nodes";
    for (const auto& node : nodeIds) id += " " + util::nodeIdToString(*node);
    return id;
}

void OpcUaWriter::logWriteFailure(const std::string& text) {
    std::string note;
    // admit() decides whether this failure gets a line of its own; its note is appended to the
    // line that is written.
    if (failureLines.admit(note)) TAVO_LOG_ERROR(logger, text << note);
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
