#pragma once
// The signals of a process and the threads of the libraries: the one rule.
//
// A signal sent to the process (SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGCHLD,
// SIGUSR1, ...) goes to any of its threads that does not block it. Every
// thread that the libraries start blocks those signals, and so does every
// thread that the middlewares start inside the libraries' calls (ZeroMQ's,
// Fast DDS's, asio's): a thread takes the mask of the thread that starts it,
// so those calls run with the signals blocked. The signals reach the
// program's own threads, where its handlers run (in Python the main thread),
// and none of them lands in a middleware's thread, whose system calls it
// would cut short. The signals that a thread's own fault raises (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) stay as they are on every thread.
//
// On the program's own threads a signal may still cut a system call short
// (EINTR: a handler installed without SA_RESTART, as Python installs them):
// each call of the libraries there is tried again, and a wait goes on for
// what is left of it.
#include <signal.h>

#include <chrono>
#include <thread>
#include <utility>

namespace quon::tavo::util {

// Every signal that may be blocked but those of a thread's own fault.
const sigset_t& asynchronousSignals();

// Blocks the asynchronous signals on the calling thread for its life; the
// thread's mask comes back afterwards, and what came meanwhile is delivered
// then. Around a short call of a middleware that may start threads or make
// system calls that a signal would cut short and that the middleware would
// not try again; never around a wait that the program may want to cut short
// (Ctrl-C), which the signal would then wait for.
class AsynchronousSignalsBlocked {
public:
    AsynchronousSignalsBlocked() noexcept;
    ~AsynchronousSignalsBlocked();
    AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
    AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

// Sleeps until `end`, however many signals cut the sleep short: a sleep to
// an absolute end of the monotonic clock, which each signal's handler
// lengthens by nothing. A sleep for what is left after each (what
// std::this_thread::sleep_until and sleep_for do) would lose the time every
// handler took.
void sleepUntil(std::chrono::steady_clock::time_point end);

// `call()` with the asynchronous signals blocked (see above).
template <class F>
decltype(auto) withAsynchronousSignalsBlocked(F&& call) {
    const AsynchronousSignalsBlocked blocked;
    return std::forward<F>(call)();
}

// A thread of the libraries: it starts with the asynchronous signals
// blocked, and so does every thread that it starts in turn.
template <class F>
std::thread startThread(F&& body) {
    const AsynchronousSignalsBlocked blocked;
    return std::thread(std::forward<F>(body));
}

}  // namespace quon::tavo::util
