#pragma once
// The queued vyn subscriber of one topic. The middleware instance hands it a
// SUB socket with REGISTERED and calls it on its poller thread for every
// message there; each sample that passes the topic and type checks goes, as
// a new ST, to the queued engine behind the QueuedSubscriber face, which
// serves every Subscriber<T> operation. Callers never hold it directly: they
// get a VynSubscriberDelegator.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/Util.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/ps/internal/VynBasePubSub.hpp>
#include <tavo/ps/internal/VynSampleReader.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/QueuedSubscriber.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Must be owned by a std::shared_ptr before init(): the middleware gets weak
// references to it only, so its owner decides how long it lives.
template <typename T, typename ST>
class VynSubscriber : public queue::QueuedSubscriber<T, ST>,
                      public std::enable_shared_from_this<VynSubscriber<T, ST>>,
                      public EventsHandler,
                      private internal::VynBasePubSub<T, ST> {
    using Face = queue::QueuedSubscriber<T, ST>;
    using Base = internal::VynBasePubSub<T, ST>;

public:
    // Checks the URI and derives the topic frame; contacts nobody.
    VynSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Tavo::Properties& properties,
                  const std::shared_ptr<VynTavo>& vynTavo)
        : Face(qos),
          Base(uri, qos, properties, vynTavo),
          alive(1),
          typeHash(static_cast<std::int32_t>(VynTypeHash<T>::value)),
          logger(logging::getLogger("korr.tavo.vyn.subscriber")),
          destructing(false),
          disableTypeHashCheck(util::getTavoBoolProperty(properties, "vyn.ps.disableTypeHashCheck", false)) {
        this->state.store(internal::INITIALIZING);
        util::checkVynUri(this->uri, false, true);
        const std::string topicName = this->uri.path();
        const std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        LOG4CPLUS_TRACE(logger, "VynSubscriber topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                           << " topicIdFrame:" << util::getSubscriberId(topicIdFrame));
    }

    // Still open: unregisters without waiting, since no answer can reach an
    // object being destroyed.
    ~VynSubscriber() override {
        if (this->state.load() == internal::CLOSED) return;
        destructing.store(true);
        try {
            close();
        } catch (...) {
            // Nothing may leave a destructor. Subscription handles may keep
            // the engine, which must not stay open without its transport.
            try {
                this->state.store(internal::CLOSED);
                Face::close();
            } catch (...) {
            }
        }
    }

    VynSubscriber(const VynSubscriber&) = delete;
    VynSubscriber& operator=(const VynSubscriber&) = delete;

    // Unregisters, waits for UNREGISTERED (at most registrationTimeoutMs,
    // whatever the outcome), then refuses every later operation. Samples that
    // arrive during the wait still reach the queue. Overlapping calls are
    // taken one at a time, so the middleware hears of it once.
    void close() override {
        std::lock_guard<std::mutex> serial(closeMutex);
        if (this->state.load() == internal::CLOSED) {
            LOG4CPLUS_WARN(logger, "Publisher already closed");
            return;
        }
        LOG4CPLUS_TRACE(logger, "Closing VynSubscriber: " << util::getSubscriberId(topicIdFrame));
        std::shared_ptr<zmq::socket_t> socket = currentSocket();
        if (socket) {
            LOG4CPLUS_TRACE(logger, "Unregistering VynSubscriber from TAVO: " << util::getSubscriberId(topicIdFrame));
            if (destructing.load()) {
                this->vynTavo->unregisterSubscriber(socket, std::weak_ptr<EventsHandler>());
            } else {
                std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
                this->vynTavo->unregisterSubscriber(socket, handler);
                this->waitForEvent(UNREGISTERED);
            }
        }
        this->state.store(internal::CLOSED);
        Face::close();
    }

    // On the poller thread. REGISTERED and UNREGISTERED wake the thread that
    // waits for them in init() or close(); each POLLER_READABLE reads one
    // message.
    bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) override {
        switch (event) {
            case REGISTERED:
                {
                    std::lock_guard<std::mutex> lock(socketMutex);
                    subscriptionSocket = socket;
                }
                LOG4CPLUS_TRACE(logger, "REGISTERED event received for VynSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
                this->recordEvent(REGISTERED);
                break;
            case UNREGISTERED:
                LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for VynSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
                this->recordEvent(UNREGISTERED);
                break;
            case POLLER_READABLE:
                LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for VynSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
                readData();
                break;
            default:
                break;
        }
        return true;
    }

    // Registers and waits for the socket; TavoException when it does not
    // come within registrationTimeoutMs.
    void init() {
        LOG4CPLUS_TRACE(logger, "Register VynSubscriber: " << util::getSubscriberId(topicIdFrame));
        {
            std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
            this->vynTavo->registerSubscriber(this->uri, topicIdFrame, handler);
        }
        if (!this->waitForEvent(REGISTERED)) {
            static const char* const text = "VynSubscriber did not receive it's subscription socket";
            LOG4CPLUS_ERROR(logger, text);
            throw TavoException(text);
        }
        this->state.store(internal::INITIALIZED);
    }

protected:
    // The socket for a thread other than the poller's, which alone writes it.
    std::shared_ptr<zmq::socket_t> currentSocket() {
        std::lock_guard<std::mutex> lock(socketMutex);
        return subscriptionSocket;
    }

    const int alive;
    std::string topicIdFrame;
    const std::int32_t typeHash;
    // Written and read on the poller thread; other threads read it through
    // currentSocket().
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    log4cplus::Logger logger;
    std::atomic<bool> destructing;
    const bool disableTypeHashCheck;

    using Base::registrationTimeoutMs;
    using Base::state;

private:
    // One message per call, on the poller thread, only while INITIALIZED:
    // earlier or later it stays in the socket.
    void readData() {
        if (this->state.load() != internal::INITIALIZED) {
            LOG4CPLUS_WARN(logger, internal::kReadInWrongState);
            return;
        }
        internal::readVynSample<ST>(*subscriptionSocket, {topicIdFrame, typeHash, disableTypeHashCheck}, logger,
                                    internal::kQueuedSubscriberTexts,
                                    [this](std::unique_ptr<ST> sample, double sourceTimestamp) {
                                        this->newData(std::unique_ptr<T>(std::move(sample)), sourceTimestamp, alive);
                                    });
    }

    std::mutex socketMutex;
    std::mutex closeMutex;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
