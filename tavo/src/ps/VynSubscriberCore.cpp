#include <tavo/ps/internal/VynSubscriberCore.hpp>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

const VynSubscriberTexts kQueuedSubscriberCoreTexts{
    "VynSubscriber",
    "Unregistering VynSubscriber from TAVO: ",
    "Publisher already closed",
    true,
    &kQueuedSubscriberTexts,
};

const VynSubscriberTexts kMrvSubscriberCoreTexts{
    "VynMrvSubscriber",
    "Unregistering subscriber from TAVO: ",
    nullptr,
    false,
    &kMrvSubscriberTexts,
};

VynSubscriberCore::VynSubscriberCore(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                                     const std::shared_ptr<VynTavo>& vynTavo, std::int32_t typeHash,
                                     const VynTypeNames& library,
                                     const VynSubscriberTexts& texts)
    : VynBasePubSub(uri, qos, properties, vynTavo),
      typeHash(typeHash),
      logger(logging::getLogger("korr.tavo.vyn.subscriber")),
      destructing(false),
      disableTypeHashCheck(util::getTavoBoolProperty(properties, "vyn.ps.disableTypeHashCheck", false)),
      texts(texts),
      library(library) {
    state.store(INITIALIZING);
    util::checkVynUri(this->uri, false, true);
    const std::string topicName = this->uri.path();
    const std::uint32_t topicIdHash = util::topicNameHash(topicName);
    topicIdFrame = util::createFrame0(topicIdHash);
    TAVO_LOG_TRACE(logger, texts.kind << " topicName:" << topicName << " topicIdHash:" << topicIdHash
                                       << " topicIdFrame:" << subscriberId());
}

VynSubscriberCore::~VynSubscriberCore() = default;

std::string VynSubscriberCore::subscriberId() const { return util::getSubscriberId(topicIdFrame); }

void VynSubscriberCore::closeEntity() {
    // This thread's own close is under way: what runs inside its wait (a
    // Python program's signal handler) closes nothing more. A close of
    // another thread returns once that one has.
    if (closeMutex.heldByThisThread()) return;
    std::lock_guard<util::OwnedMutex> serial(closeMutex);
    if (state.load() == CLOSED) {
        if (texts.alreadyClosed) TAVO_LOG_WARN(logger, texts.alreadyClosed);
        return;
    }
    TAVO_LOG_TRACE(logger, "Closing " << texts.kind << ": " << subscriberId());
    std::shared_ptr<zmq::socket_t> socket = currentSocket();
    if (socket) {
        TAVO_LOG_TRACE(logger, texts.unregistering << subscriberId());
        if (destructing.load()) {
            vynTavo->unregisterSubscriber(socket, std::weak_ptr<EventsHandler>());
        } else {
            std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
            vynTavo->unregisterSubscriber(socket, handler);
            waitForEvent(UNREGISTERED);
        }
    }
    state.store(CLOSED);
    closeStore();
}

void VynSubscriberCore::closeOnDestruction() noexcept {
    if (state.load() == CLOSED) return;
    if (!texts.closeOnDestruction) {
        // Withdraws the registration, so that the middleware does not keep the
        // socket subscribed until it finds the handler expired. No answer is
        // awaited: none could reach it now.
        try {
            if (std::shared_ptr<zmq::socket_t> socket = currentSocket()) {
                vynTavo->unregisterSubscriber(socket, std::weak_ptr<EventsHandler>());
            }
        } catch (...) {
        }
        return;
    }
    destructing.store(true);
    try {
        closeEntity();
    } catch (...) {
        // Subscription handles may keep the store, which must not stay open
        // without its transport.
        try {
            state.store(CLOSED);
            closeStore();
        } catch (...) {
        }
    }
}

bool VynSubscriberCore::events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) {
    switch (event) {
        case REGISTERED:
            {
                std::lock_guard<std::mutex> lock(socketMutex);
                subscriptionSocket = socket;
            }
            {
                // Ready to read from here on, on this thread: the poller
                // reads the socket only after this event, and a publisher
                // that already sends has samples there before init() has
                // seen the event.
                std::int32_t initializing = INITIALIZING;
                state.compare_exchange_strong(initializing, INITIALIZED);
            }
            TAVO_LOG_TRACE(logger, "REGISTERED event received for " << texts.kind << ": " << subscriberId());
            recordEvent(REGISTERED);
            break;
        case UNREGISTERED:
            TAVO_LOG_TRACE(logger, "UNREGISTERED event received for " << texts.kind << ": " << subscriberId());
            recordEvent(UNREGISTERED);
            break;
        case POLLER_READABLE:
            {
                // One level test serves every TRACE line of the message.
                const bool trace = !logging::ended() && logger.isEnabledFor(log4cplus::TRACE_LOG_LEVEL);
                if (trace) {
                    TAVO_LOG_TRACE(logger, "POLLER_READABLE event received for " << texts.kind << ": "
                                                                                  << subscriberId());
                }
                return readData(trace);
            }
        default:
            break;
    }
    return true;
}

void VynSubscriberCore::init() {
    TAVO_LOG_TRACE(logger, "Register " << texts.kind << ": " << subscriberId());
    {
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(shared_from_this());
        vynTavo->registerSubscriber(uri, topicIdFrame, handler);
    }
    if (!waitForEvent(REGISTERED)) {
        const std::string text = std::string(texts.kind) + " did not receive it's subscription socket";
        TAVO_LOG_ERROR(logger, text);
        throw TavoException(text);
    }
}

std::chrono::milliseconds VynSubscriberCore::readWait(const std::chrono::milliseconds& timeout) const {
    if (timeout.count() > 0 && vynTavo->isListenerThread()) return std::chrono::milliseconds(0);
    return timeout;
}

std::shared_ptr<zmq::socket_t> VynSubscriberCore::currentSocket() {
    std::lock_guard<std::mutex> lock(socketMutex);
    return subscriptionSocket;
}

bool VynSubscriberCore::readData(bool trace) {
    if (state.load() != INITIALIZED) {
        TAVO_LOG_WARN(logger, kReadInWrongState);
        return false;
    }
    if (!holdStoreForReading()) {
        vynTavo->deferReading();
        return false;
    }
    struct Release {
        VynSubscriberCore& core;
        ~Release() { core.releaseStoreAfterReading(); }
    } release{*this};
    return readVynSample(*subscriptionSocket, {topicIdFrame, typeHash, disableTypeHashCheck, complaints, uri, library}, logger,
                         trace, *texts.reader, *this);
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
