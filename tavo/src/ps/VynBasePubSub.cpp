#include <tavo/ps/internal/VynBasePubSub.hpp>

#include <chrono>
#include <string>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

VynBasePubSub::VynBasePubSub(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                             const std::shared_ptr<VynTavo>& vynTavo)
    : registrationTimeoutMs(5000),
      state(INITIALIZING),
      uri(uri),
      qosList(qos),
      properties(properties),
      vynTavo(vynTavo),
      lastEvent(NO_EVENT),
      internalLogger(logging::getLogger("korr.tavo.vyn.internal")) {
    if (!VynUriHelper::isPubSubUri(this->uri)) {
        const std::string text = "Uri " + this->uri.string() + " is not Vyn PubSub profile";
        TAVO_LOG_ERROR(internalLogger, text);
        throw TavoException(text);
    }
}

VynBasePubSub::~VynBasePubSub() = default;

bool VynBasePubSub::waitForEvent(const VynTavoEvent& event) {
    // On the poller thread (an entity closed from a listener) the middleware
    // has ended the registration by the time unregister* returns, and it can
    // confirm only once this thread is back in its loop: waiting would stall
    // the poller, and every vyn entity of the process, for the whole wait.
    // Inside a listener of another middleware the poller may in turn be
    // waiting for that listener's thread (a publish of its own into Fast
    // DDS's locks); the unregistration goes its way all the same, and
    // nothing reaches the entity once it is closed.
    if (event == UNREGISTERED && (vynTavo->isPollerThread() || util::insideListenerThreadMark())) return true;
    std::unique_lock<std::mutex> lock(eventMutex);
    const std::int32_t awaited = event;
    // Another event or a spurious wake-up does not move the deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs);
    return util::waitWatched(lock, eventCondition, deadline, [this, awaited] { return lastEvent == awaited; });
}

void VynBasePubSub::recordEvent(VynTavoEvent event) {
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        lastEvent = event;
    }
    eventCondition.notify_one();
}

void VynBasePubSub::refuse(const char* text) const {
    std::string note;
    if (stateRefusals.admit(note)) TAVO_LOG_ERROR(internalLogger, text << note);
    throw IllegalStateException(text);
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
