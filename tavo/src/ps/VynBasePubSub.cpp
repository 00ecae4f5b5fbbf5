#include <tavo/ps/internal/VynBasePubSub.hpp>

#include <chrono>
#include <string>

#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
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
        LOG4CPLUS_ERROR(internalLogger, text);
        throw TavoException(text);
    }
}

VynBasePubSub::~VynBasePubSub() = default;

bool VynBasePubSub::waitForEvent(const VynTavoEvent& event) {
    std::unique_lock<std::mutex> lock(eventMutex);
    const std::int32_t awaited = event;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs);
    if (lastEvent == awaited) return true;
    for (;;) {
        eventCondition.wait_until(lock, deadline);
        // Another event or a spurious wake-up does not move the deadline.
        if (std::chrono::steady_clock::now() >= deadline) return lastEvent == awaited;
        if (lastEvent == awaited) return true;
    }
}

void VynBasePubSub::recordEvent(VynTavoEvent event) {
    {
        std::lock_guard<std::mutex> lock(eventMutex);
        lastEvent = event;
    }
    eventCondition.notify_one();
}

void VynBasePubSub::refuse(const char* text) const {
    LOG4CPLUS_ERROR(internalLogger, text);
    throw IllegalStateException(text);
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
