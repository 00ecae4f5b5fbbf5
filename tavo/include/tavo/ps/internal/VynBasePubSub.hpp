#pragma once
// The common base of the vyn publish/subscribe entities (publishers,
// subscribers, most-recent-value subscribers): their configuration, their
// life-cycle state and the wait for the middleware's answer to a
// registration or an unregistration. Nothing in it depends on the data type,
// so it is compiled once, into libtavo-vyn-ps.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <log4cplus/logger.h>

#include <tavo/EventsHandler.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/internal/EntityState.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// How a derived entity uses it:
// - its EventsHandler::events passes REGISTERED and UNREGISTERED to
//   recordEvent (on the middleware's poller thread), and nothing else;
// - its init() registers with `vynTavo`, handing over only a weak reference
//   to itself, waits with waitForEvent(REGISTERED) and, when that fails, logs
//   and throws a text of its own; `state` is INITIALIZED once it returns (a
//   subscriber sets it as REGISTERED comes, to read from then on);
// - its close() unregisters unless `state` is CLOSED, waits with
//   waitForEvent(UNREGISTERED) unless it is being destroyed, goes on whatever
//   the result and sets `state` to CLOSED;
// - no thread may wait on the base or run events() on the entity once its
//   destruction has begun, hence the weak reference.
class VynBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<qos::QoS>>;

    // TavoException when `uri` is not of the vyn publish/subscribe profile.
    VynBasePubSub(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                  const std::shared_ptr<VynTavo>& vynTavo);
    virtual ~VynBasePubSub();

    VynBasePubSub(const VynBasePubSub&) = delete;
    VynBasePubSub& operator=(const VynBasePubSub&) = delete;

    // True when `event` is the last registration event received by the
    // deadline of registrationTimeoutMs on the monotonic clock. An event that
    // came before the call counts: nothing clears lastEvent.
    bool waitForEvent(const VynTavoEvent& event);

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
    void recordEvent(VynTavoEvent event);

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
    // "korr.tavo.vyn.internal": where the base's own refusals are logged.
    log4cplus::Logger internalLogger;

private:
    // Every call is refused; the lines of an entity used again and again
    // once closed are bounded by `stateRefusals`.
    [[noreturn]] void refuse(const char* text) const;
    mutable util::LogThrottle stateRefusals;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
