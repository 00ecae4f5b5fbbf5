#pragma once
// The receiving step shared by the vyn subscribers (queued and most recent
// value): one published message of three frames, topic frame, VynHeader and
// payload, checked, then handed to the subscriber to decode. The two
// subscribers differ only in their log texts and in whether a foreign topic
// frame is worth an ERROR line.
#include <cstddef>
#include <cstdint>
#include <string>

#include <log4cplus/logger.h>

#include <tavo/Uri.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <zmq.hpp>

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

extern const VynSampleReaderTexts kQueuedSubscriberTexts;
extern const VynSampleReaderTexts kMrvSubscriberTexts;

extern const char* const kFailedToProcess;
extern const char* const kReadInWrongState;

// What one subscriber expects of the messages on its socket.
struct VynSampleFilter {
    const std::string& topicIdFrame;
    std::int32_t typeHash;
    bool disableTypeHashCheck;
    // Bounds what a peer sending bad messages makes the subscriber log.
    util::LogThrottle& complaints;
    // What a refused type names: the subscriber's URI, and the types of its
    // interface library, its own among them.
    const Uri& uri;
    const VynTypeNames& library;
};

// The typed end of a subscriber: decodes one payload into a new sample of its
// type and delivers it with the header's source time (seconds). False when
// the payload does not decode; delivery may throw.
class VynSampleSink {
public:
    virtual bool acceptSample(const void* payload, std::size_t size, double sourceTimestamp) = 0;

protected:
    ~VynSampleSink() = default;
};

// Takes one message from `socket` and, when it passes the checks, hands its
// payload to `sink`. The first frame is not waited for: false when the socket
// holds no message, true when one was taken, whatever became of it. Whatever
// goes wrong, delivery included, is logged and the rest of the message is
// dropped, so that the next call starts at a message boundary; only a failure
// of that dropping itself leaves here. `trace`: whether `logger` writes TRACE
// lines, asked once by the caller, so that no line of a message costs more
// than that test when TRACE is off.
bool readVynSample(zmq::socket_t& socket, const VynSampleFilter& expected, log4cplus::Logger& logger, bool trace,
                   const VynSampleReaderTexts& texts, VynSampleSink& sink);

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
