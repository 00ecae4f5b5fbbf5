#pragma once
// The typed vyn publisher of one topic. Each sample leaves its DEALER as one
// three-frame message: the topic frame, a VynHeader (topic hash, type hash,
// sequence number, source time) and the Protocol Buffers form of the sample.
// Callers never hold it directly: they get a VynPublisherDelegator, and the
// instance publishers made from it share it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/VynObtainImpl.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/ps/internal/VynBasePubSub.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

#include "vyn.pb.h"

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class VynInstancePublisher;
template <typename T, typename ST>
class VynPublisherDelegator;

// Lock order: an instance publisher's own mutex, then publishMutex, then
// either instancePublishersMutex or the base's eventMutex, never both.
// events() takes eventMutex alone; instance publishers are listed and
// unlisted under instancePublishersMutex alone.
template <typename T, typename ST>
class VynPublisher : public internal::VynBasePubSub<T, ST>,
                     public Publisher<T>,
                     public EventsHandler,
                     public std::enable_shared_from_this<VynPublisher<T, ST>> {
    using Base = internal::VynBasePubSub<T, ST>;

public:
    // Takes its DEALER but does not register: init() does, once a shared
    // pointer owns the publisher.
    VynPublisher(const Uri& uri, const typename Base::QoSList& qos, const Tavo::Properties& properties,
                 const std::shared_ptr<VynTavo>& vynTavo)
        : Base(uri, qos, properties, vynTavo),
          topicIdHash(static_cast<std::int32_t>(util::topicNameHash(this->uri.path()))),
          typeHash(static_cast<std::int32_t>(VynTypeHash<T>::value)),
          topicIdFrame(util::createFrame0(static_cast<std::uint32_t>(topicIdHash))),
          endpoint("tcp://" + this->uri.authority()),
          publisherLogger(logging::getLogger("korr.tavo.vyn.publisher")),
          destructing(false),
          sampleSeq(0) {
        util::checkVynUri(this->uri, true, true);
        socket = this->vynTavo->createDealer();
        LOG4CPLUS_TRACE(publisherLogger, "VynPublisher topicName:" << this->uri.path() << " topicIdHash:" << topicIdHash
                                                                   << " topicIdFrame:" << util::hexStr(topicIdFrame));
    }

    // A publisher still open unregisters without waiting for the answer: it
    // may be released on the poller thread, which delivers that answer.
    ~VynPublisher() override {
        if (this->state.load() != internal::CLOSED) {
            destructing.store(true);
            try {
                close();
            } catch (...) {
                // Nothing may leave a destructor; the socket closes below all the same.
            }
        }
        instancePublishers.clear();
        socket.reset();
    }

    std::shared_ptr<Tavo> getTavo() const override { return this->vynTavo; }

    // Instance publishers come from the delegator, which owns a share of
    // this publisher to give them.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(nullptr, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(&sourceTimestamp, data, timeout);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return createDataEntityInternal<T, ST>();
    }

    // Unregisters, waits for UNREGISTERED (at most registrationTimeoutMs)
    // and closes the instance publishers. The socket stays open until the
    // destructor. A failure of the middleware calls leaves the publisher open.
    void close() override {
        if (this->state.load() == internal::CLOSED) return;
        std::lock_guard<std::mutex> lock(publishMutex);
        // Two callers may both have seen it open; only the first unregisters.
        if (this->state.load() == internal::CLOSED) return;
        const bool quiet = destructing.load();
        std::weak_ptr<EventsHandler> handler;
        if (!quiet) handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        this->vynTavo->unregisterPublisher(endpoint, util::getSocketIdentity(*socket), handler);
        if (!quiet) this->waitForEvent(UNREGISTERED);
        handler.reset();
        {
            std::lock_guard<std::mutex> listLock(instancePublishersMutex);
            for (InstancePublisher<T>* instancePublisher : instancePublishers) instancePublisher->close();
        }
        this->state.store(internal::CLOSED);
    }

    bool events(std::shared_ptr<zmq::socket_t>&, VynTavoEvent event) override {
        if (event == REGISTERED) {
            LOG4CPLUS_TRACE(publisherLogger, "REGISTERED event received for VynPublisher ");
            this->recordEvent(event);
        } else if (event == UNREGISTERED) {
            LOG4CPLUS_TRACE(publisherLogger, "UNREGISTERED event received for VynPublisher ");
            this->recordEvent(event);
        }
        return true;
    }

    // Registers under the DEALER's identity, waits for REGISTERED, pauses for
    // late subscribers, and opens the publisher. Needs a shared owner.
    void init() {
        LOG4CPLUS_TRACE(publisherLogger, "Register VynPublisher with TAVO ");
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        this->vynTavo->registerPublisher(endpoint, util::getSocketIdentity(*socket), handler, this->properties);
        if (!this->waitForEvent(REGISTERED)) {
            static const char* const text = "VynPublisher did not receive registered event";
            LOG4CPLUS_ERROR(publisherLogger, text);
            throw TavoException(text);
        }
        slowJoinerDelay(this->properties);
        this->state.store(internal::INITIALIZED);
    }

    // "vyn.ps.slowJoinerDelayMs": how long a new publisher waits before its
    // first sample, so that subscribers connecting at the same time get it.
    static void slowJoinerDelay(const Tavo::Properties& properties) {
        const long delayMs = util::getLongProperty(properties, "vyn.ps.slowJoinerDelayMs", 0);
        if (delayMs < 1) return;
        // Serves the whole pause even when a signal interrupts the sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }

    // The one way onto the wire, for the publish operations of the publisher
    // and of its instance publishers. sourceTime: seconds since the Unix
    // epoch, or null for the time of the call. A send that fails is retried
    // with growing pauses until `timeout` has passed; then TimeoutException.
    void internalPublish(const double* sourceTime, const T& data, const std::chrono::milliseconds& timeout) {
        this->checkState();
        if (timeout.count() < 0) {
            static const char* const text = "negative timeout given to publish";
            LOG4CPLUS_ERROR(publisherLogger, text);
            throw TavoException(text);
        }
        std::lock_guard<std::mutex> lock(publishMutex);
        // Waiting for the mutex counts neither against the time-out nor in
        // the source time.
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
        const ST& sample = obtainImpl<T, ST>(data, publisherLogger);
        send(headerBytes, sample, startNs, deadlineOf(startNs, timeout));
    }

protected:
    // Where each frame meets the socket: false when ZeroMQ would block,
    // zmq::error_t on any other failure. Virtual only so that tests can make
    // a send fail in ways a live socket cannot be made to.
    virtual bool sendFrame(zmq::message_t& frame, zmq::send_flags flags) { return socket->send(frame, flags).has_value(); }

    const std::int32_t topicIdHash;
    const std::int32_t typeHash;
    const std::string topicIdFrame;
    const std::string endpoint;
    log4cplus::Logger publisherLogger;
    std::atomic<bool> destructing;
    std::unique_ptr<zmq::socket_t> socket;
    // Unsigned so that it wraps without undefined behaviour; guarded by
    // publishMutex.
    std::uint32_t sampleSeq;
    std::mutex publishMutex;
    // Not owned: each instance publisher unlists itself when destroyed.
    std::list<InstancePublisher<T>*> instancePublishers;
    std::mutex instancePublishersMutex;

private:
    friend class VynInstancePublisher<T, ST>;
    friend class VynPublisherDelegator<T, ST>;

    static constexpr std::int64_t NS_PER_MS = 1000000;
    static constexpr std::size_t FRAME_COUNT = 3;

    static std::int64_t nowNs() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // A time-out too long for the clock's range waits for ever.
    static std::int64_t deadlineOf(std::int64_t startNs, const std::chrono::milliseconds& timeout) {
        const std::int64_t limit = std::numeric_limits<std::int64_t>::max();
        if (timeout.count() > (limit - startNs) / NS_PER_MS) return limit;
        return startNs + static_cast<std::int64_t>(timeout.count()) * NS_PER_MS;
    }

    void listInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(instancePublishersMutex);
        instancePublishers.push_back(instancePublisher);
    }

    void unlistInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(instancePublishersMutex);
        instancePublishers.remove(instancePublisher);
    }

    // Attempts, with pauses of 1, 2, 4 ... ms cut to the time left, until the
    // sample is sent or the deadline passes. A frame the socket has taken is
    // never sent again: ZeroMQ holds a multipart message open from its first
    // frame on, so a resend of that frame would land inside the message.
    void send(const std::string& headerBytes, const ST& sample, std::int64_t lastNs, std::int64_t deadlineNs) {
        zmq::message_t frames[FRAME_COUNT];
        std::size_t sent = 0;
        std::int64_t backoffMs = 1;
        while (lastNs <= deadlineNs) {
            if (sent == 0) {
                frames[0].rebuild(topicIdFrame.data(), topicIdFrame.size());
                frames[1].rebuild(headerBytes.data(), headerBytes.size());
                if (!sample.toByteArray(frames[2])) {
                    static const char* const text = "Vyn data entity failed to serialize";
                    LOG4CPLUS_ERROR(publisherLogger, text);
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

    // Sends frames[sent] onwards; false, with `sent` at the frame that was
    // not taken, when a send fails or would block.
    bool sendFrames(zmq::message_t (&frames)[FRAME_COUNT], std::size_t& sent) {
        static const char* const traceTexts[FRAME_COUNT] = {"Publisher's dealer socket sending topicIdFrame:",
                                                            "Publisher's dealer socket sending vynHeaderFrameMsg:",
                                                            "Publisher's dealer socket sending vynDataEntityMsg:"};
        for (; sent < FRAME_COUNT; ++sent) {
            const zmq::send_flags flags =
                sent + 1 < FRAME_COUNT ? zmq::send_flags::sndmore | zmq::send_flags::dontwait : zmq::send_flags::dontwait;
            LOG4CPLUS_TRACE(publisherLogger, traceTexts[sent] << util::hexStr(frames[sent].to_string()));
            try {
                if (!sendFrame(frames[sent], flags)) return false;
            } catch (const zmq::error_t& e) {
                LOG4CPLUS_ERROR(publisherLogger, (sent == 0 ? "Sending first fragment (topicIdFrame) failed: code:"
                                                            : "Sending vynHeaderFrame and vynDataEntity failed: code:")
                                                     << e.num() << " msg:" << e.what());
                return false;
            }
        }
        return true;
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
