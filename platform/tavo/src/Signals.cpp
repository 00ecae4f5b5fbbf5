#include <tavo/util/Signals.hpp>

#include <pthread.h>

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

}  // namespace quon::tavo::util
