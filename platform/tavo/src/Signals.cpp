#include <tavo/util/Signals.hpp>

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <limits>

namespace quon::tavo::util {
namespace {

// Those a thread raises on itself by its own fault: blocked, the kernel
// would end the process at the fault instead of running a handler.
constexpr int SYNCHRONOUS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t makeAsynchronous() {
    sigset_t set;
    // glibc leaves out the signals it keeps for itself.
    sigfillset(&set);
    for (const int signal : SYNCHRONOUS) sigdelset(&set, signal);
    // Never blocked, whatever a mask says.
    sigdelset(&set, SIGKILL);
    sigdelset(&set, SIGSTOP);
    return set;
}

}  // namespace

const sigset_t& asynchronousSignals() {
    static const sigset_t set = makeAsynchronous();
    return set;
}

AsynchronousSignalsBlocked::AsynchronousSignalsBlocked() noexcept {
    // Fails only for a bad argument.
    pthread_sigmask(SIG_BLOCK, &asynchronousSignals(), &previous_);
}

AsynchronousSignalsBlocked::~AsynchronousSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void sleepUntil(std::chrono::steady_clock::time_point end) {
    // libstdc++'s steady clock is CLOCK_MONOTONIC.
    const auto since = end.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    timespec at{};
    at.tv_sec = seconds.count() > std::numeric_limits<time_t>::max() ? std::numeric_limits<time_t>::max()
                                                                      : static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

}  // namespace quon::tavo::util
