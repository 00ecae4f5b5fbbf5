#pragma once
// The receiving step shared by the vyn subscribers (queued and most recent
// value): one published message of three frames, topic frame, VynHeader and
// payload, checked and decoded into a new entity of the binding. The two
// subscribers differ only in their log texts and in whether a foreign topic
// frame is worth an ERROR line.
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>

#include "vyn.pb.h"

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// The texts that name the reading subscriber; each ends where the subscriber
// id follows.
struct VynSampleReaderTexts {
    const char* readTopic;
    const char* readHeader;
    const char* readPayload;
    const char* headerFailed;
    const char* payloadFailed;
    const char* extraFrames;
    // The queued subscriber reports a foreign topic frame, the most-recent-value
    // subscriber drops it silently.
    bool reportTopicMismatch;
};

inline constexpr VynSampleReaderTexts kQueuedSubscriberTexts{
    "Read topicIdFrame from VynSubscriber socket: ",
    "Read vynHeaderFrame from VynSubscriber socket: ",
    "Read vynDataEntityFrame from VynSubscriber socket: ",
    "Parsing vynHeader failed for VynSubscriber socket:",
    "Parsing vynDataEntity failed for VynSubscriber socket:",
    "Discarded frames after the vynDataEntityFrame from VynSubscriber socket: ",
    true,
};

inline constexpr VynSampleReaderTexts kMrvSubscriberTexts{
    "Read topicIdFrame from subscriber socket: ",
    "Read vynHeaderFrame from subscriber socket: ",
    "Read vynDataEntityFrame from subscriber socket: ",
    "Parsing vynHeader failed for subscriber socket:",
    "Parsing vynDataEntity failed for subscriber socket:",
    "Discarded frames after the vynDataEntityFrame from subscriber socket: ",
    false,
};

inline constexpr const char* kFailedToProcess = "Failed to process message. msg:";
inline constexpr const char* kReadInWrongState = "Read data was called in INITIALIZING or CLOSED state. Ignoring...";

// What one subscriber expects of the messages on its socket.
struct VynSampleFilter {
    const std::string& topicIdFrame;
    std::int32_t typeHash;
    bool disableTypeHashCheck;
};

// Reads one message from `socket` and, when it passes the checks, hands the
// decoded entity and the header's source time (seconds) to
// `deliver(std::unique_ptr<ST>, double)`. Whatever goes wrong, delivery
// included, is logged and the rest of the message is dropped, so that the
// next call starts at a message boundary; only a failure of that dropping
// itself leaves here.
template <typename ST, typename Deliver>
void readVynSample(zmq::socket_t& socket, const VynSampleFilter& expected, const log4cplus::Logger& logger,
                   const VynSampleReaderTexts& texts, Deliver&& deliver) {
    const auto subscriberId = [&] { return util::getSubscriberId(expected.topicIdFrame); };
    try {
        LOG4CPLUS_TRACE(logger, texts.readTopic << subscriberId());
        const std::string topicFrame = util::readFrame(socket);
        LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(topicFrame));
        if (topicFrame != expected.topicIdFrame) {
            if (texts.reportTopicMismatch) {
                LOG4CPLUS_ERROR(logger, "Topic Id mismatch on received frame, expected: "
                                            << util::hexStr(expected.topicIdFrame)
                                            << " received: " << util::hexStr(topicFrame));
            }
            util::discardFrames(socket);
            return;
        }

        util::requireMoreFrames(socket);
        LOG4CPLUS_TRACE(logger, texts.readHeader << subscriberId());
        vyn::rr::VynHeader header;
        if (!header.ParseFromString(util::readFrame(socket))) {
            throw std::runtime_error(texts.headerFailed + subscriberId());
        }
        if (!expected.disableTypeHashCheck) {
            const auto remote = static_cast<std::int32_t>(header.typehash());
            if (remote != expected.typeHash) {
                throw std::runtime_error("Remote data entity type hash does not match (" +
                                         std::to_string(expected.typeHash) + " != " + std::to_string(remote) + ").");
            }
        }

        util::requireMoreFrames(socket);
        LOG4CPLUS_TRACE(logger, texts.readPayload << subscriberId());
        zmq::message_t payload;
        (void)socket.recv(payload);
        // A fourth frame left in the socket would be read as the next
        // message's topic frame and throw the following message out of step.
        if (util::getSocketHasRcvMore(socket)) {
            util::discardFrames(socket);
            LOG4CPLUS_WARN(logger, texts.extraFrames << subscriberId());
        }
        std::unique_ptr<ST> entity(new ST());
        if (!entity->fromByteArray(payload.data(), payload.size())) {
            throw std::runtime_error(texts.payloadFailed + subscriberId());
        }
        deliver(std::move(entity), header.sourcetimestamp());
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(logger, kFailedToProcess << e.what());
        util::discardFrames(socket);
    } catch (...) {
        // Anything else, say a notifier throwing a plain value, would reach
        // the poller with frames of this message still unread.
        LOG4CPLUS_ERROR(logger, kFailedToProcess << "unknown exception");
        util::discardFrames(socket);
    }
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
