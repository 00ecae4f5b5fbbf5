#pragma once
// The common base of the vyn publish/subscribe entities (publishers,
// subscribers, most-recent-value subscribers): their configuration, their
// life-cycle state and the wait for the middleware's answer to a
// registration or an unregistration.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <tavo/EventsHandler.hpp>
#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

enum EntityState : std::int32_t { INITIALIZING = 0, INITIALIZED = 1, CLOSED = 2 };

// T and ST (the abstract data type and its vyn implementation) only make the
// base a class of its own per data type; nothing here depends on them.
//
// How a derived entity uses it:
// - its EventsHandler::events passes REGISTERED and UNREGISTERED to
//   recordEvent (on the middleware's poller thread), and nothing else;
// - its init() registers with `vynTavo`, handing over only a weak reference
//   to itself, waits with waitForEvent(REGISTERED) and, when that fails, logs
//   and throws a text of its own; else it sets `state` to INITIALIZED;
// - its close() unregisters unless `state` is CLOSED, waits with
//   waitForEvent(UNREGISTERED) unless it is being destroyed, goes on whatever
//   the result and sets `state` to CLOSED;
// - no thread may wait on the base or run events() on the entity once its
//   destruction has begun, hence the weak reference.
template <typename T, typename ST>
class VynBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<qos::QoS>>;

    VynBasePubSub(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                  const std::shared_ptr<VynTavo>& vynTavo)
        : registrationTimeoutMs(5000),
          state(INITIALIZING),
          uri(uri),
          qosList(qos),
          properties(properties),
          vynTavo(vynTavo),
          lastEvent(NO_EVENT),
          logger(logging::getLogger("korr.tavo.vyn.internal")) {
        if (!VynUriHelper::isPubSubUri(this->uri)) {
            const std::string text = "Uri " + this->uri.string() + " is not Vyn PubSub profile";
            LOG4CPLUS_ERROR(logger, text);
            throw TavoException(text);
        }
    }

    virtual ~VynBasePubSub() = default;

    VynBasePubSub(const VynBasePubSub&) = delete;
    VynBasePubSub& operator=(const VynBasePubSub&) = delete;

    // True when `event` is the last registration event received by the
    // deadline of registrationTimeoutMs on the monotonic clock. An event that
    // came before the call counts: nothing clears lastEvent.
    bool waitForEvent(const VynTavoEvent& event) {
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

    // Refuses an entity that is not open; free of locks and allocations on
    // the open path, since every publish passes here.
    void checkState() const {
        const std::int32_t now = state.load();
        if (now == CLOSED) refuse("Entity closed");
        if (now == INITIALIZING) refuse("Entity is not INITIALIZED");
    }

protected:
    // The events path of the derived class, on the poller thread: the waiter
    // is woken after the lock is released.
    void recordEvent(VynTavoEvent event) {
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            lastEvent = event;
        }
        eventCondition.notify_one();
    }

    // Fixed at 5000; not const only so that tests can shorten the wait.
    std::int32_t registrationTimeoutMs;
    // Read without a lock by state checks on any thread, including the
    // subscribers' reading on the poller thread.
    std::atomic<std::int32_t> state;
    const Uri uri;
    const QoSList qosList;
    const Tavo::Properties properties;
    const std::shared_ptr<VynTavo> vynTavo;
    // Always the last lock taken, so callers may wait while holding their own.
    std::mutex eventMutex;
    std::int32_t lastEvent;
    std::condition_variable eventCondition;
    log4cplus::Logger logger;

private:
    [[noreturn]] void refuse(const char* text) const {
        LOG4CPLUS_ERROR(logger, text);
        throw IllegalStateException(text);
    }
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
