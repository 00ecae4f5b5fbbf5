#include <tavo/ps/internal/VynPublisherCore.hpp>

#include <algorithm>
#include <limits>
#include <thread>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/Interrupted.hpp>
#include <tavo/vyn/VynUri.hpp>

#include <kesh/proto/vyn.pb.h>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

namespace {

constexpr std::int64_t NS_PER_MS = 1000000;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A time-out too long for the clock's range waits for ever.
std::int64_t deadlineOf(std::int64_t startNs, const std::chrono::milliseconds& timeout) {
    const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    if (timeout.count() > (limit - startNs) / NS_PER_MS) return limit;
    return startNs + static_cast<std::int64_t>(timeout.count()) * NS_PER_MS;
}

}  // namespace

VynPublisherCore::VynPublisherCore(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                                   const std::shared_ptr<VynTavo>& vynTavo, std::int32_t typeHash)
    : VynBasePubSub(uri, qos, properties, vynTavo),
      topicIdHash(static_cast<std::int32_t>(util::topicNameHash(this->uri.path()))),
      typeHash(typeHash),
      topicIdFrame(util::createFrame0(static_cast<std::uint32_t>(topicIdHash))),
      endpoint("tcp://" + this->uri.authority()),
      publisherLogger(logging::getLogger("korr.tavo.vyn.publisher")),
      destructing(false),
      sampleSeq(0) {
    util::checkVynUri(this->uri, true, true);
    socket = this->vynTavo->createDealer();
    identity = util::getSocketIdentity(*socket);
    TAVO_LOG_TRACE(publisherLogger, "VynPublisher topicName:" << this->uri.path() << " topicIdHash:" << topicIdHash
                                                               << " topicIdFrame:" << util::hexStr(topicIdFrame));
}

VynPublisherCore::~VynPublisherCore() { socket.reset(); }

void VynPublisherCore::closeOnDestruction() noexcept {
    // A publisher still open unregisters without waiting for the answer: it
    // may be released on the poller thread, which delivers that answer.
    if (state.load() == CLOSED) return;
    destructing.store(true);
    try {
        closeEntity();
    } catch (...) {
        // Nothing may leave a destructor; the socket closes all the same.
    }
}

void VynPublisherCore::closeEntity() {
    // This thread's own close is under way (see VynSubscriberCore).
    if (state.load() == CLOSED || publishMutex.heldByThisThread()) return;
    std::lock_guard<util::OwnedMutex> lock(publishMutex);
    // Two callers may both have seen it open; only the first unregisters.
    if (state.load() == CLOSED) return;
    const bool quiet = destructing.load();
    std::weak_ptr<EventsHandler> handler;
    if (!quiet) handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
    vynTavo->unregisterPublisher(endpoint, identity, handler);
    if (!quiet) waitForEvent(UNREGISTERED);
    handler.reset();
    {
        std::lock_guard<std::mutex> listLock(instancePublishersMutex);
        closeInstancePublishers();
    }
    state.store(CLOSED);
}

bool VynPublisherCore::events(std::shared_ptr<zmq::socket_t>&, VynTavoEvent event) {
    if (event == REGISTERED) {
        TAVO_LOG_TRACE(publisherLogger, "REGISTERED event received for VynPublisher ");
        // Before REGISTERED is recorded, so that init() returns with it set.
        link = vynTavo->publisherLink(identity);
        recordEvent(event);
    } else if (event == UNREGISTERED) {
        TAVO_LOG_TRACE(publisherLogger, "UNREGISTERED event received for VynPublisher ");
        recordEvent(event);
    }
    return true;
}

void VynPublisherCore::init() {
    TAVO_LOG_TRACE(publisherLogger, "Register VynPublisher with TAVO ");
    std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
    vynTavo->registerPublisher(endpoint, identity, handler, properties);
    if (!waitForEvent(REGISTERED)) {
        static const char* const text = "VynPublisher did not receive registered event";
        TAVO_LOG_ERROR(publisherLogger, text);
        throw TavoException(text);
    }
    // A publisher dropped at once then closes its endpoint in the drop, not
    // on the poller thread after it.
    vynTavo->awaitDelivered(handler, std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs));
    slowJoinerDelay(properties);
    state.store(INITIALIZED);
}

void VynPublisherCore::slowJoinerDelay(const Tavo::Properties& properties) {
    const long delayMs = util::getLongProperty(properties, "vyn.ps.slowJoinerDelayMs", 0);
    if (delayMs < 1) return;
    // Serves the whole pause even when a signal interrupts the sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
}

void VynPublisherCore::publishSample(const double* sourceTime, SampleEncoder& sample,
                                     const std::chrono::milliseconds& timeout) {
    checkState();
    if (timeout.count() < 0) {
        static const char* const text = "negative timeout given to publish";
        TAVO_LOG_ERROR(publisherLogger, text);
        throw TavoException(text);
    }
    std::lock_guard<util::OwnedMutex> lock(publishMutex);
    // Waiting for the mutex counts neither against the time-out nor in the
    // source time.
    const std::int64_t startNs = nowNs();
    vyn::rr::VynHeader header;
    // Milliseconds, not whole seconds: subscribers measure a sample's age
    // against Latency and Deadline settings below one second.
    header.set_sourcetimestamp(sourceTime ? *sourceTime : util::timestampToDouble(startNs / NS_PER_MS));
    header.set_topicidhash(static_cast<std::uint32_t>(topicIdHash));
    // Wraps from 2147483647 to -2147483648 on the wire.
    header.set_sampleseq(static_cast<std::int32_t>(sampleSeq++));
    header.set_typehash(static_cast<std::uint32_t>(typeHash));
    const std::string headerBytes = header.SerializeAsString();
    sample.resolve();
    send(headerBytes, sample, startNs, deadlineOf(startNs, timeout));
}

bool VynPublisherCore::sendFrame(zmq::message_t& frame, zmq::send_flags flags) {
    if (link) {
        // Straight onto the endpoint's PUB: no hop through the poller thread.
        link->send(frame, (flags & zmq::send_flags::sndmore) != zmq::send_flags::none);
        return true;
    }
    return vyn::retryInterrupted([&] { return socket->send(frame, flags); }).has_value();
}

// Attempts, with pauses of 1, 2, 4 ... ms cut to the time left, until the
// sample is sent or the deadline passes. A frame the socket has taken is
// never sent again: ZeroMQ holds a multipart message open from its first
// frame on, so a resend of that frame would land inside the message.
void VynPublisherCore::send(const std::string& headerBytes, const SampleEncoder& sample, std::int64_t lastNs,
                            std::int64_t deadlineNs) {
    zmq::message_t frames[FRAME_COUNT];
    std::size_t sent = 0;
    std::int64_t backoffMs = 1;
    while (lastNs <= deadlineNs) {
        if (sent == 0) {
            // Frames of a message that timed out half sent must not lead this one.
            if (link) link->restart();
            frames[0].rebuild(topicIdFrame.data(), topicIdFrame.size());
            frames[1].rebuild(headerBytes.data(), headerBytes.size());
            if (!sample.encode(frames[2])) {
                static const char* const text = "Vyn data entity failed to serialize";
                TAVO_LOG_ERROR(publisherLogger, text);
                throw TavoException(text);
            }
        }
        if (sendFrames(frames, sent)) return;
        const std::int64_t leftMs = (deadlineNs - lastNs) / NS_PER_MS;
        if (leftMs <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(backoffMs, leftMs)));
        if (backoffMs <= std::numeric_limits<std::int64_t>::max() / 2) backoffMs *= 2;
        lastNs = nowNs();
    }
    throw TimeoutException("timeout");
}

// Sends frames[sent] onwards; false, with `sent` at the frame that was not
// taken, when a send fails or would block.
bool VynPublisherCore::sendFrames(zmq::message_t (&frames)[FRAME_COUNT], std::size_t& sent) {
    static const char* const traceTexts[FRAME_COUNT] = {"Publisher's dealer socket sending topicIdFrame:",
                                                        "Publisher's dealer socket sending vynHeaderFrameMsg:",
                                                        "Publisher's dealer socket sending vynDataEntityMsg:"};
    const bool trace = !logging::ended() && publisherLogger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
    for (; sent < FRAME_COUNT; ++sent) {
        const zmq::send_flags flags =
            sent + 1 < FRAME_COUNT ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
        if (trace) TAVO_LOG_TRACE(publisherLogger, traceTexts[sent] << util::hexStr(frames[sent].to_string()));
        try {
            if (!sendFrame(frames[sent], flags)) return false;
        } catch (const zmq::error_t& e) {
            TAVO_LOG_ERROR(publisherLogger, (sent == 0 ? "Sending first fragment (topicIdFrame) failed: code:"
                                                        : "Sending vynHeaderFrame and vynDataEntity failed: code:")
                                                 << e.num() << " msg:" << e.what());
            return false;
        }
    }
    return true;
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
