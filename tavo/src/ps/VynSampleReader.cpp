#include <tavo/ps/internal/VynSampleReader.hpp>

#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

#include <tavo/LogMacros.hpp>

#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>

#include <kesh/proto/vyn.pb.h>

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

namespace {

bool sameBytes(const zmq::message_t& frame, const std::string& bytes) {
    return frame.size() == bytes.size() && std::memcmp(frame.data(), bytes.data(), bytes.size()) == 0;
}

// The hashes, and who refused which type: with several subscribers in a
// process the hashes alone do not tell which one is on the wrong topic.
std::string typeMismatch(const VynSampleFilter& expected, std::uint32_t remote) {
    const auto name = [&expected](std::uint32_t hash) {
        const char* found = expected.library.find(hash);
        return found != nullptr ? std::string(found)
                                : "a type that is not one of " + std::string(expected.library.library) + "'s";
    };
    return "Remote data entity type hash does not match (" + std::to_string(expected.typeHash) +
           " != " + std::to_string(static_cast<std::int32_t>(remote)) + "). The subscriber of " +
           name(static_cast<std::uint32_t>(expected.typeHash)) + " at " + expected.uri.string() +
           " received a sample of " + name(remote) + ".";
}

}  // namespace

bool readVynSample(zmq::socket_t& socket, const VynSampleFilter& expected, log4cplus::Logger& logger, bool trace,
                   const VynSampleReaderTexts& texts, VynSampleSink& sink) {
    const auto subscriberId = [&] { return util::getSubscriberId(expected.topicIdFrame); };
    bool taken = false;
    try {
        if (trace) TAVO_LOG_TRACE(logger, texts.readTopic << subscriberId());
        zmq::message_t topicFrame;
        if (!socket.recv(topicFrame, zmq::recv_flags::dontwait)) return false;
        taken = true;
        if (trace) TAVO_LOG_TRACE(logger, "Subscriber Topic frame:" << util::hexStr(topicFrame.to_string()));
        // Compared where ZeroMQ keeps it: a frame only compared is not copied.
        if (!sameBytes(topicFrame, expected.topicIdFrame)) {
            std::string note;
            if (texts.reportTopicMismatch && expected.complaints.admit(note)) {
                TAVO_LOG_ERROR(logger, "Topic Id mismatch on received frame, expected: "
                                            << util::hexStr(expected.topicIdFrame)
                                            << " received: " << util::hexPrefix(topicFrame.to_string()) << note);
            }
            util::discardFrames(socket);
            return true;
        }

        util::requireMoreFrames(topicFrame);
        if (trace) TAVO_LOG_TRACE(logger, texts.readHeader << subscriberId());
        zmq::message_t headerFrame;
        util::readFrame(socket, headerFrame);
        vyn::rr::VynHeader header;
        if (headerFrame.size() > static_cast<std::size_t>(INT_MAX) ||
            !header.ParseFromArray(headerFrame.data(), static_cast<int>(headerFrame.size()))) {
            throw std::runtime_error(texts.headerFailed + subscriberId());
        }
        if (!expected.disableTypeHashCheck) {
            if (static_cast<std::int32_t>(header.typehash()) != expected.typeHash) {
                throw std::runtime_error(typeMismatch(expected, header.typehash()));
            }
        }

        util::requireMoreFrames(headerFrame);
        if (trace) TAVO_LOG_TRACE(logger, texts.readPayload << subscriberId());
        zmq::message_t payload;
        util::readFrame(socket, payload);
        // A fourth frame left in the socket would be read as the next
        // message's topic frame and throw the following message out of step.
        if (payload.more()) {
            util::discardFrames(socket);
            std::string note;
            if (expected.complaints.admit(note)) TAVO_LOG_WARN(logger, texts.extraFrames << subscriberId() << note);
        }
        if (!sink.acceptSample(payload.data(), payload.size(), header.sourcetimestamp())) {
            throw std::runtime_error(texts.payloadFailed + subscriberId());
        }
    } catch (const std::exception& e) {
        std::string note;
        if (expected.complaints.admit(note)) TAVO_LOG_ERROR(logger, kFailedToProcess << e.what() << note);
        util::discardFrames(socket);
    } catch (...) {
        // Anything else, say a notifier throwing a plain value, would reach
        // the poller with frames of this message still unread.
        std::string note;
        if (expected.complaints.admit(note)) TAVO_LOG_ERROR(logger, kFailedToProcess << "unknown exception" << note);
        util::discardFrames(socket);
    }
    return taken;
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
