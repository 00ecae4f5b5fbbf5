#pragma once
// Long waits of the layer's entities that their caller may cut short, as a
// Python program's Ctrl-C does. A thread that installs a check waits in
// slices and runs the check between them, holding no lock of the wait; a
// check that throws ends the waiting call with its exception, and the entity
// stays usable. A thread without a check waits in one piece.
//
// A slice is counted from the check's last run, not from the start of each
// wait: a call whose wait its events end again and again (a read that the
// samples of a busy topic wake, which another reader takes first) runs the
// check as its next wait begins once a slice has passed, however soon each
// wait ends.
//
// A check may also promise never to throw: one that only watches the wait
// (a Python program's main thread looking for signals during a make or a
// close, which cannot be given up half-way). Then even the waits that an
// exception would leave half-done run it between their slices.
#include <algorithm>
#include <chrono>
#include <future>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace quon::tavo::util {

// The longest stretch of a wait between two runs of a check.
inline constexpr std::chrono::milliseconds INTERRUPTION_SLICE{100};

// Installs a check for the calling thread for the life of the object; the
// thread's previous check, if any, comes back after it.
class InterruptionCheck {
public:
    enum class Kind { MayThrow, NeverThrows };
    explicit InterruptionCheck(std::function<void()> check, Kind kind = Kind::MayThrow);
    ~InterruptionCheck();
    InterruptionCheck(const InterruptionCheck&) = delete;
    InterruptionCheck& operator=(const InterruptionCheck&) = delete;

    // Runs the check; the next slice counts from its end.
    void run() const;
    bool neverThrows() const { return kind_ == Kind::NeverThrows; }
    // When a slice has passed since the check last ran, or was installed.
    std::chrono::steady_clock::time_point due() const { return lastRun_ + INTERRUPTION_SLICE; }

private:
    std::function<void()> check_;
    const Kind kind_;
    const InterruptionCheck* previous_;
    mutable std::chrono::steady_clock::time_point lastRun_;
};

// Leaves the calling thread without a check for the life of the object; its
// check comes back after it. For what a check itself runs that must wait as
// a thread without one does (a Python program's signal handlers, which the
// check of a make runs inside the make's wait: their own calls are theirs).
class WithoutInterruptionCheck {
public:
    WithoutInterruptionCheck();
    ~WithoutInterruptionCheck();
    WithoutInterruptionCheck(const WithoutInterruptionCheck&) = delete;
    WithoutInterruptionCheck& operator=(const WithoutInterruptionCheck&) = delete;

private:
    const InterruptionCheck* suspended_;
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

// Whether the calling thread's check never throws (see above).
bool onlyWatched();

// Runs the calling thread's check, if it has one.
void interruptionPoint();

// Runs the calling thread's check if it has one that is due: a slice has
// passed since it last ran. Where a wait begins or goes on.
void interruptionPointIfDue();

// What is left of the calling thread's slice: until its check is due, at
// most a slice; a slice on a thread without a check.
std::chrono::steady_clock::duration untilInterruptionDue();

namespace detail {

// `left` (at most a slice) in the duration of another clock's time points.
template <class Duration>
Duration asDurationOf(std::chrono::steady_clock::duration left) {
    using Period = typename Duration::period;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return Duration(static_cast<typename Duration::rep>(ns * Period::den / (Period::num * 1000000000LL)));
}

}  // namespace detail

// Waits until `deadline` through `waitUntil(end)`, which waits until `end`
// and answers true when the wait ended early because what it waits for has
// come. On a thread with a check the ends lie at most a slice apart, and the
// check runs when due: before each of them, so that a caller which waits
// again at once after each early end has it run all the same. Returns the
// last answer of `waitUntil`. Works with the time points of std::chrono and
// of boost::chrono alike.
template <class TimePoint, class WaitUntil>
bool waitInSlices(TimePoint deadline, WaitUntil&& waitUntil) {
    if (!interruptible()) return waitUntil(deadline);
    using Clock = typename TimePoint::clock;
    using Duration = typename TimePoint::duration;
    for (;;) {
        interruptionPointIfDue();
        const TimePoint now = Clock::now();
        const Duration slice = detail::asDurationOf<Duration>(untilInterruptionDue());
        const TimePoint end = deadline > now && deadline - now > slice ? now + slice : deadline;
        if (waitUntil(end)) return true;
        if (end == deadline) return false;
    }
}

// waitInSlices for a wait that may not be left half-way: in slices only
// where the thread's check never throws.
template <class TimePoint, class WaitUntil>
bool waitWatched(TimePoint deadline, WaitUntil&& waitUntil) {
    if (!onlyWatched()) return waitUntil(deadline);
    return waitInSlices(deadline, std::forward<WaitUntil>(waitUntil));
}

// Locks a timed mutex in slices, running the thread's check between them.
// The ends are on the realtime clock, whose timed lock ThreadSanitizer sees
// as one.
template <class TimedMutex>
void lockInSlices(TimedMutex& mutex) {
    while (!mutex.try_lock_until(std::chrono::system_clock::now() + untilInterruptionDue())) {
        interruptionPointIfDue();
    }
}

// Locks a timed mutex that a wait may not be left half-way for: in slices
// only where the thread's check never throws.
template <class TimedMutex>
void lockWatched(TimedMutex& mutex) {
    if (onlyWatched()) {
        lockInSlices(mutex);
    } else {
        mutex.lock();
    }
}

// Waits on `condition` under `lock` until `ready()`, for as long as it
// takes; in slices where the thread's check never throws, the check running
// between them without the lock.
template <class Lock, class Condition, class Ready>
void waitWatched(Lock& lock, Condition& condition, Ready&& ready) {
    if (!onlyWatched()) {
        condition.wait(lock, ready);
        return;
    }
    while (!condition.wait_until(lock, std::chrono::system_clock::now() + untilInterruptionDue(), ready)) {
        lock.unlock();
        interruptionPointIfDue();
        lock.lock();
    }
}

// The same until `deadline` of the steady clock at the latest; answers
// ready().
template <class Lock, class Condition, class Ready>
bool waitWatched(Lock& lock, Condition& condition, std::chrono::steady_clock::time_point deadline, Ready&& ready) {
    if (!onlyWatched()) return condition.wait_until(lock, deadline, ready);
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return ready();
        const auto slice = std::min(left, untilInterruptionDue());
        if (condition.wait_until(lock, std::chrono::system_clock::now() + slice, ready)) return true;
        lock.unlock();
        interruptionPointIfDue();
        lock.lock();
    }
}

// Waits for a future to be ready, for as long as it takes; in slices where
// the thread's check never throws.
template <class Future>
void waitWatched(const Future& future) {
    if (!onlyWatched()) {
        future.wait();
        return;
    }
    while (future.wait_for(untilInterruptionDue()) != std::future_status::ready) interruptionPointIfDue();
}

}  // namespace quon::tavo::util
