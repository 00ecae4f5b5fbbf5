#include <tavo/ps/internal/VynSampleReader.hpp>

#include <exception>
#include <stdexcept>

#include <log4cplus/loggingmacros.h>

#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>

#include "vyn.pb.h"

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

const VynSampleReaderTexts kQueuedSubscriberTexts{
    "Read topicIdFrame from VynSubscriber socket: ",
    "Read vynHeaderFrame from VynSubscriber socket: ",
    "Read vynDataEntityFrame from VynSubscriber socket: ",
    "Parsing vynHeader failed for VynSubscriber socket:",
    "Parsing vynDataEntity failed for VynSubscriber socket:",
    "Discarded frames after the vynDataEntityFrame from VynSubscriber socket: ",
    true,
};

const VynSampleReaderTexts kMrvSubscriberTexts{
    "Read topicIdFrame from subscriber socket: ",
    "Read vynHeaderFrame from subscriber socket: ",
    "Read vynDataEntityFrame from subscriber socket: ",
    "Parsing vynHeader failed for subscriber socket:",
    "Parsing vynDataEntity failed for subscriber socket:",
    "Discarded frames after the vynDataEntityFrame from subscriber socket: ",
    false,
};

const char* const kFailedToProcess = "Failed to process message. msg:";
const char* const kReadInWrongState = "Read data was called in INITIALIZING or CLOSED state. Ignoring...";

void readVynSample(zmq::socket_t& socket, const VynSampleFilter& expected, const log4cplus::Logger& logger,
                   const VynSampleReaderTexts& texts, VynSampleSink& sink) {
    const auto subscriberId = [&] { return util::getSubscriberId(expected.topicIdFrame); };
    try {
        LOG4CPLUS_TRACE(logger, texts.readTopic << subscriberId());
        const std::string topicFrame = util::readFrame(socket);
        LOG4CPLUS_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(topicFrame));
        if (topicFrame != expected.topicIdFrame) {
            std::string note;
            if (texts.reportTopicMismatch && expected.complaints.admit(note)) {
                LOG4CPLUS_ERROR(logger, "Topic Id mismatch on received frame, expected: "
                                            << util::hexStr(expected.topicIdFrame)
                                            << " received: " << util::hexPrefix(topicFrame) << note);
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
            std::string note;
            if (expected.complaints.admit(note)) LOG4CPLUS_WARN(logger, texts.extraFrames << subscriberId() << note);
        }
        if (!sink.acceptSample(payload.data(), payload.size(), header.sourcetimestamp())) {
            throw std::runtime_error(texts.payloadFailed + subscriberId());
        }
    } catch (const std::exception& e) {
        std::string note;
        if (expected.complaints.admit(note)) LOG4CPLUS_ERROR(logger, kFailedToProcess << e.what() << note);
        util::discardFrames(socket);
    } catch (...) {
        // Anything else, say a notifier throwing a plain value, would reach
        // the poller with frames of this message still unread.
        std::string note;
        if (expected.complaints.admit(note)) LOG4CPLUS_ERROR(logger, kFailedToProcess << "unknown exception" << note);
        util::discardFrames(socket);
    }
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
