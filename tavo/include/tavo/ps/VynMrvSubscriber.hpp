#pragma once
// The most-recent-value vyn subscriber of one topic: registered like the
// queued subscriber, it keeps each accepted sample in the store of its base
// MapMrvSubscriber, where the newest value replaces the one before, and
// readMostRecent serves them. Callers never hold it directly: they get a
// VynMrvSubscriberDelegator.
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
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Must be owned by a std::shared_ptr before init(). The QoS list is kept but
// not applied: the latest value is served whatever its age.
template <typename T, typename ST>
class VynMrvSubscriber : public queue::MapMrvSubscriber<T, ST>,
                         public EventsHandler,
                         public std::enable_shared_from_this<VynMrvSubscriber<T, ST>>,
                         private internal::VynBasePubSub<T, ST> {
    using Store = queue::MapMrvSubscriber<T, ST>;
    using Base = internal::VynBasePubSub<T, ST>;

public:
    // Checks the URI and derives the topic frame; contacts nobody.
    VynMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                     const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& vynTavo)
        : Base(uri, qos, properties, vynTavo),
          typeHash(static_cast<std::int32_t>(VynTypeHash<T>::value)),
          logger(logging::getLogger("korr.tavo.vyn.subscriber")),
          disableTypeHashCheck(util::getTavoBoolProperty(properties, "vyn.ps.disableTypeHashCheck", false)) {
        this->state.store(internal::INITIALIZING);
        util::checkVynUri(this->uri, false, true);
        const std::string topicName = this->uri.path();
        const std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        LOG4CPLUS_TRACE(logger, "VynMrvSubscriber topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                              << " topicIdFrame:"
                                                              << util::getSubscriberId(topicIdFrame));
    }

    // A subscriber deleted without close() withdraws its registration, so
    // that the middleware does not keep its socket subscribed until it finds
    // the handler expired. No answer is awaited: none could reach it now.
    ~VynMrvSubscriber() override {
        try {
            if (this->state.load() == internal::CLOSED) return;
            if (std::shared_ptr<zmq::socket_t> socket = currentSocket()) {
                this->vynTavo->unregisterSubscriber(socket, std::weak_ptr<EventsHandler>());
            }
        } catch (...) {
            // Nothing may leave a destructor.
        }
    }

    VynMrvSubscriber(const VynMrvSubscriber&) = delete;
    VynMrvSubscriber& operator=(const VynMrvSubscriber&) = delete;

    // Unregisters, waits for UNREGISTERED (at most registrationTimeoutMs,
    // whatever the outcome) and closes the store. Once closed, a further
    // call does nothing; when a middleware call fails, the subscriber stays
    // open and the next close() tries again.
    void close() override {
        std::lock_guard<std::mutex> serial(closeMutex);
        if (this->state.load() == internal::CLOSED) return;
        LOG4CPLUS_TRACE(logger, "Closing VynMrvSubscriber: " << util::getSubscriberId(topicIdFrame));
        std::shared_ptr<zmq::socket_t> socket = currentSocket();
        if (socket) {
            LOG4CPLUS_TRACE(logger, "Unregistering subscriber from TAVO: " << util::getSubscriberId(topicIdFrame));
            std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
            this->vynTavo->unregisterSubscriber(socket, handler);
            this->waitForEvent(UNREGISTERED);
        }
        this->state.store(internal::CLOSED);
        Store::close();
    }

    // On the poller thread, as for the queued subscriber.
    bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) override {
        switch (event) {
            case REGISTERED:
                {
                    std::lock_guard<std::mutex> lock(socketMutex);
                    subscriptionSocket = socket;
                }
                LOG4CPLUS_TRACE(logger, "REGISTERED event received for VynMrvSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
                this->recordEvent(REGISTERED);
                break;
            case UNREGISTERED:
                LOG4CPLUS_TRACE(logger, "UNREGISTERED event received for VynMrvSubscriber: "
                                            << util::getSubscriberId(topicIdFrame));
                this->recordEvent(UNREGISTERED);
                break;
            case POLLER_READABLE:
                LOG4CPLUS_TRACE(logger, "POLLER_READABLE event received for VynMrvSubscriber: "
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
        LOG4CPLUS_TRACE(logger, "Register VynMrvSubscriber: " << util::getSubscriberId(topicIdFrame));
        {
            std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
            this->vynTavo->registerSubscriber(this->uri, topicIdFrame, handler);
        }
        if (!this->waitForEvent(REGISTERED)) {
            static const char* const text = "VynMrvSubscriber did not receive it's subscription socket";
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

    std::string topicIdFrame;
    const std::int32_t typeHash;
    // Written and read on the poller thread; other threads read it through
    // currentSocket().
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    log4cplus::Logger logger;
    const bool disableTypeHashCheck;

    using Base::registrationTimeoutMs;
    using Base::state;

private:
    // One message per call, on the poller thread, only while INITIALIZED.
    void readData() {
        if (this->state.load() != internal::INITIALIZED) {
            LOG4CPLUS_WARN(logger, internal::kReadInWrongState);
            return;
        }
        internal::readVynSample<ST>(*subscriptionSocket, {topicIdFrame, typeHash, disableTypeHashCheck}, logger,
                                    internal::kMrvSubscriberTexts,
                                    [this](std::unique_ptr<ST> sample, double) { Store::newData(std::move(sample)); });
    }

    std::mutex socketMutex;
    std::mutex closeMutex;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
