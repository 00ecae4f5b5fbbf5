// Events: how the poller thread calls its entities.
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <tavo/LogMacros.hpp>
#include <tavo/util/Interruption.hpp>

#include "Registration.hpp"

namespace quon::tavo::vyn::detail {
namespace {

// How long a pass may deliver one socket's messages: entities' callbacks may
// be slow, and the timers must still run.
constexpr std::chrono::milliseconds BATCH_TIME{20};

// How long an entity that cannot take its messages now (deferReading) is
// left alone: short, since what holds it is often brief; long enough that
// the poller, which would find the socket readable at once, does not spin.
constexpr std::chrono::milliseconds READ_AGAIN_AFTER{2};

}  // namespace

void Poller::queueEvent(const std::shared_ptr<Registration>& registration, VynTavoEvent code) {
    events_.push_back(Event{registration->handler, registration->socket, code, registration});
}

void Poller::deliverEvents() {
    // Callbacks may queue further events; they are delivered in this pass.
    while (!events_.empty()) {
        Event event = std::move(events_.front());
        events_.pop_front();
        if (event.code != UNREGISTERED && event.registration && !event.registration->active) continue;
        deliver(event);
    }
}

void Poller::deliverEventsOf(const std::weak_ptr<EventsHandler>& handler) {
    if (!isPollerThread()) return;
    std::vector<Event> own;
    for (auto it = events_.begin(); it != events_.end();) {
        if (!it->handler.owner_before(handler) && !handler.owner_before(it->handler)) {
            own.push_back(std::move(*it));
            it = events_.erase(it);
        } else {
            ++it;
        }
    }
    for (const Event& event : own) {
        if (event.code != UNREGISTERED && event.registration && !event.registration->active) continue;
        deliver(event);
    }
}

void Poller::deliver(const Event& event) {
    if (quiet_ && event.code != REGISTERED && event.code != UNREGISTERED) return;
    std::shared_ptr<EventsHandler> target = event.handler.lock();
    if (!target) {
        if (event.registration && event.registration->active) {
            TAVO_LOG_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
            drop(event.registration);
        }
        return;
    }
    // A delivery may run inside another's callback (a make there).
    std::weak_ptr<EventsHandler> outer;
    {
        std::lock_guard<std::mutex> lock(deliveringMutex_);
        outer = std::exchange(delivering_, event.handler);
    }
    // A copy, so that the entity cannot change what the poller holds.
    std::shared_ptr<zmq::socket_t> socket = event.socket;
    try {
        target->events(socket, event.code);
    } catch (const std::exception& e) {
        TAVO_LOG_ERROR(logger_, "Vyn entity failed to handle " << toString(event.code) << ": " << e.what());
    } catch (...) {
        TAVO_LOG_ERROR(logger_, "Vyn entity failed to handle " << toString(event.code) << ": unknown exception");
    }
    // `target` may be the entity's last owner: it ends here, on this thread,
    // after the callback has returned, unless the thread that let it go
    // waited for this (awaitDelivered).
    target.reset();
    {
        std::lock_guard<std::mutex> lock(deliveringMutex_);
        delivering_ = std::move(outer);
    }
    delivered_.notify_all();
}

void Poller::awaitDelivered(const std::weak_ptr<EventsHandler>& handler, std::chrono::steady_clock::time_point deadline) {
    if (isPollerThread()) return;
    const auto same = [&] { return !delivering_.owner_before(handler) && !handler.owner_before(delivering_); };
    std::unique_lock<std::mutex> lock(deliveringMutex_);
    (void)util::waitWatched(lock, delivered_, deadline, [&] { return !same(); });
}

// One message per event, as entities expect, and events in a row until the
// entity finds the socket empty: its first read does not wait, so no message
// costs a question to ZeroMQ of its own. ZeroMQ's descriptor only tells of a
// change, so the socket's events are asked once per batch, by the poll of the
// next pass. Bounded in messages and time, and cut short by a waiting
// command, so that one busy socket cannot starve the others, the commands or
// the timers; what it still holds is taken in the next pass.
bool Poller::deliverReadable(const std::shared_ptr<Registration>& registration) {
    if (quiet_) return true;
    std::shared_ptr<EventsHandler> target = registration->handler.lock();
    if (!target) {
        if (registration->active) {
            TAVO_LOG_DEBUG(logger_, "Dropping the registration of a vyn entity that no longer exists");
            drop(registration);
        }
        return true;
    }
    std::shared_ptr<zmq::socket_t> socket = registration->socket;
    const Clock::time_point until = Clock::now() + BATCH_TIME;
    bool read = true;
    for (int count = 0; count < BURST && registration->active; ++count) {
        read = true;
        reading_ = true;
        readLaterAsked_ = false;
        try {
            read = target->events(socket, POLLER_READABLE);
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger_, "Vyn entity failed to handle POLLER_READABLE: " << e.what());
        } catch (...) {
            TAVO_LOG_ERROR(logger_, "Vyn entity failed to handle POLLER_READABLE: unknown exception");
        }
        reading_ = false;
        if (readLaterAsked_) {
            readLaterAsked_ = false;
            // What the socket holds is still to be read.
            if (registration->active) readLater(*registration);
            return false;
        }
        // A close waiting for its unregistration must not wait for the batch;
        // the clock is read now and then, since each read costs a little.
        if (!read || commandsWaiting_.load(std::memory_order_relaxed)) break;
        if (count % 16 == 15 && Clock::now() >= until) break;
        // The entity may have replaced the copy it was handed.
        if (socket != registration->socket) socket = registration->socket;
    }
    // `target` may be the entity's last owner: it ends here, on this thread,
    // after the callback has returned.
    return !read || !registration->active;
}

void Poller::deferReading() {
    if (isPollerThread() && reading_) readLaterAsked_ = true;
}

void Poller::readLater(Registration& registration) {
    registration.readAgainAt = Clock::now() + READ_AGAIN_AFTER;
    readAgain_ = std::min(readAgain_, registration.readAgainAt);
    pollSetDirty_ = true;
}

bool Poller::resting(const Registration& registration) { return registration.readAgainAt != Clock::time_point(); }

}  // namespace quon::tavo::vyn::detail
