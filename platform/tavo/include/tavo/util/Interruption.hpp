#pragma once
// Long waits of the layer's entities that their caller may cut short, as a
// Python program's Ctrl-C does. A thread that installs a check waits in
// slices and runs the check between them, holding no lock of the wait; a
// check that throws ends the waiting call with its exception, and the entity
// stays usable. A thread without a check waits in one piece.
#include <chrono>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

namespace quon::tavo::util {

// The longest stretch of a wait between two runs of a check.
inline constexpr std::chrono::milliseconds INTERRUPTION_SLICE{100};

// Installs a check for the calling thread for the life of the object; the
// thread's previous check, if any, comes back after it.
class InterruptionCheck {
public:
    explicit InterruptionCheck(std::function<void()> check);
    ~InterruptionCheck();
    InterruptionCheck(const InterruptionCheck&) = delete;
    InterruptionCheck& operator=(const InterruptionCheck&) = delete;

private:
    std::function<void()> check_;
    const std::function<void()>* previous_;
};

// What a listener throws when its caller cut it short (a Python program's
// Ctrl-C in the listener): a listener's failure, reported as any other. A
// listener that the subscribing thread runs, for the events already queued
// when it subscribed, ends the subscription with it there: the rest stay
// queued, and `cause` leaves to the subscribing caller.
class ListenerInterrupted : public std::runtime_error {
public:
    ListenerInterrupted(const std::string& what, std::exception_ptr cause)
        : std::runtime_error(what), cause_(std::move(cause)) {}
    const std::exception_ptr& cause() const { return cause_; }

private:
    std::exception_ptr cause_;
};

// Whether the calling thread has a check.
bool interruptible();

// Runs the calling thread's check, if it has one.
void interruptionPoint();

// Waits until `deadline` through `waitUntil(end)`, which waits until `end`
// and answers true when the wait ended early because what it waits for has
// come. On a thread with a check the ends lie at most a slice apart, and the
// check runs between them. Returns the last answer of `waitUntil`. Works
// with the time points of std::chrono and of boost::chrono alike.
template <class TimePoint, class WaitUntil>
bool waitInSlices(TimePoint deadline, WaitUntil&& waitUntil) {
    if (!interruptible()) return waitUntil(deadline);
    using Clock = typename TimePoint::clock;
    using Duration = typename TimePoint::duration;
    using Period = typename Duration::period;
    const Duration slice(static_cast<typename Duration::rep>(
        INTERRUPTION_SLICE.count() * Period::den / (Period::num * 1000)));
    for (;;) {
        const TimePoint now = Clock::now();
        const TimePoint end = deadline > now && deadline - now > slice ? now + slice : deadline;
        if (waitUntil(end)) return true;
        if (end == deadline) return false;
        interruptionPoint();
    }
}

}  // namespace quon::tavo::util
