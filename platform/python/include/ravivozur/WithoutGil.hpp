#pragma once
// The way a call that may block gives the interpreter lock up and takes it
// back: a Python thread takes it back only when nothing is being thrown
// (Gate.hpp says why), and only the main thread runs the signal handlers
// meanwhile (Signals.hpp says where).
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include <ravivozur/Gate.hpp>
#include <ravivozur/Signals.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon::tavo::python {
namespace detail {

// What a call without the lock gives back: its value, or nothing.
template <class R>
using Outcome = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;

// A listener that the call ran on this thread (as it subscribed, or
// polled) and whose Python interrupt ended it: the interrupt is the caller's.
[[noreturn]] inline void rethrowForPython(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const util::ListenerInterrupted& interrupted) {
        std::rethrow_exception(interrupted.cause());
    }
}

// Keeps what `call` returns in `result`.
template <class F>
void callInto(F& call, Outcome<decltype(call())>& result) {
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        result.emplace(true);
    } else {
        result.emplace(call());
    }
}

// Marks the calling thread, for the life of the object, as letting an entity
// go (a drop, a destructor): what it runs without the interpreter lock can
// raise nothing where it returns to, and may not be ended by CPython on its
// way back into Python either, since it comes back through destructors.
class Releasing {
public:
    Releasing() { ++depth(); }
    ~Releasing() { --depth(); }
    Releasing(const Releasing&) = delete;
    Releasing& operator=(const Releasing&) = delete;
    static bool here() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int releasing = 0;
        return releasing;
    }
};

// A thread other than the main one (a daemon thread) that meets the
// libraries once the program is ending, under the interpreter lock: the
// entities it uses are being closed, and what it would be told of them could
// only surface as noise. It leaves by SystemExit, which ends a thread
// silently, so that the locks it holds (a `with` around the call) are given
// back on the way for the exit work still to come.
[[noreturn]] inline void leaveThread() {
    PyErr_SetString(PyExc_SystemExit, PROGRAM_ENDING);
    throw pybind11::error_already_set();
}

template <class F>
auto withoutGil(F& call, bool interruptible) -> decltype(call()) {
    using R = decltype(call());
    const bool mainThread = _PyOS_IsMainThread() != 0;
    const bool releasing = Releasing::here();
    PythonGate& gate = PythonGate::instance();
    // One that calls in once the program is ending does not call: the call
    // would only meet the entities that the end closes. One that lets
    // something go waits for the end there.
    if (!mainThread && !releasing && gate.shutOut() && !gate.abandoned()) leaveThread();
    const bool daemon = !mainThread && !gate.insideHere();
    Outcome<R> result;
    std::exception_ptr failure;
    if (daemon) gate.leaving();
    PyThreadState* state = PyEval_SaveThread();
    if (!mainThread && (gate.abandoned() || (releasing && gate.shutOut()))) {
        if (daemon) gate.back();
        parkUntilExit();
    }
    {
        // Only the main thread runs signal handlers. A callback of the
        // middleware that waits is cut short once the program is ending:
        // the end waits for every callback to leave Python.
        std::optional<util::InterruptionCheck> check;
        if (interruptible && mainThread) {
            check.emplace([&state] { checkSignals(state); });
        } else if (interruptible && gate.insideHere()) {
            check.emplace([] {
                if (PythonGate::instance().closed()) throw TavoException(PROGRAM_ENDING);
            });
        }
        try {
            callInto(call, result);
        } catch (...) {
            if (forcedUnwinding()) throw;
            failure = std::current_exception();
        }
    }
    // Back from a call once the program is ending and no longer let back
    // (see PythonGate::endWorkDone), a thread waits for the process to end,
    // as a callback's thread does once the end gave up on it.
    if (!mainThread && !gate.mayRestore()) {
        if (daemon) gate.back();
        parkUntilExit();
    }
    PyEval_RestoreThread(state);
    if (!mainThread) gate.restored();
    if (daemon) gate.back();
    // What the call brought back once the program is ending is most often
    // the failure that the end caused.
    if (daemon && failure && !releasing && gate.shutOut()) leaveThread();
    if (failure) rethrowForPython(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace detail

// Runs `call` with the interpreter lock given up, for calls that wait on the
// middleware or on its threads (which may be waiting for the lock to run a
// callback), and takes the lock back once the call has returned or failed.
template <class F>
auto withoutGil(F&& call) -> decltype(call()) {
    return detail::withoutGil(call, false);
}

// The same for a call that waits for data, a reply or a result: on the main
// thread the wait runs the Python signal handlers every slice, so that Ctrl-C
// raises KeyboardInterrupt within a fraction of a second and abandons the
// call; the entity stays usable.
template <class F>
auto blocking(F&& call) -> decltype(call()) {
    return detail::withoutGil(call, true);
}

namespace detail {

template <class F>
auto lastingOnTheMainThread(F& call) -> decltype(call()) {
    using R = decltype(call());
    Outcome<R> result;
    std::exception_ptr failure;
    SignalsOfALastingCall signals;
    try {
        callInto(call, result);
    } catch (...) {
        failure = std::current_exception();
    }
    signals.returned();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace detail

// Runs `call` without the interpreter lock, as withoutGil does, for a call
// that cannot be given up half-way and may wait long: a make, a close or the
// drop of an entity, which waits for the callbacks under way. On the main
// thread the call runs there, and its waits look for signals every slice
// (Signals.hpp: SignalsOfALastingCall, watchesALastingCall).
template <class F>
auto lasting(F&& call) -> decltype(call()) {
    if (!detail::watchesALastingCall()) return detail::withoutGil(call, false);
    return detail::lastingOnTheMainThread(call);
}

// Deletes an entity without the interpreter lock. Closing or destroying a
// middleware entity waits for the middleware's threads, and those may be
// waiting for the lock to run a Python callback; on the main thread Ctrl-C
// ends the program meanwhile (see lasting). A child forked after the
// entity was handed to Python leaves it to the parent.
struct GilFreeDelete {
    template <class T>
    void operator()(T* p) const {
        // Left alone: a callback that the end gave up on may still use it,
        // and destroying it would wait for that callback.
        if (process.inherited() || PythonGate::instance().abandoned()) return;
        if (holdsGil()) {
            const detail::Releasing releasing;
            lasting([p] { delete p; });
        } else {
            delete p;
        }
    }

    util::OwningProcess process;
};

}  // namespace quon::tavo::python
