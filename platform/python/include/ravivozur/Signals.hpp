#pragma once
// Where the Python signal handlers run while the main thread is inside the
// libraries, and what becomes of what they raise. Only the main thread runs
// them, as CPython does:
// - in a wait for data, a reply or a result (blocking(), WithoutGil.hpp):
//   every slice (checkSignals); what a handler raises abandons the call;
// - in a call that cannot be given up half-way (lasting(): a make, a close,
//   a drop), a listener's that the libraries run on the main thread among
//   them (watchesALastingCall): after the call, or inside its waits once a
//   signal has waited SIGNAL_HANDLING_WAIT, where they run as they would
//   after the call and meet nothing that the call holds
//   (SignalsOfALastingCall);
// - in the wait of the program's end for the callbacks in Python
//   (PythonGate::close, Gate.hpp): every slice; what a handler raises ends
//   the program from the wait (endFromTheWait).
#include <chrono>
#include <optional>

#include <pybind11/pybind11.h>

#include <ravivozur/Gate.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>

extern "C" int quon_tavo_python_signals_pending(void);

namespace quon::tavo::python {
namespace detail {

// How long what a signal handler raises during a make, a close or a drop on
// the main thread waits for the call to return, so that the program meets it
// as it meets a handler's exception after any other call.
inline constexpr std::chrono::milliseconds SIGNAL_HANDLING_WAIT{1000};

// Runs the Python signal handlers on the main thread, the lock taken for the
// moment; the exception that a handler raised (KeyboardInterrupt) leaves as
// the thrown error_already_set, with the lock given up again.
inline void checkSignals(PyThreadState*& state) {
    PyEval_RestoreThread(state);
    std::optional<pybind11::error_already_set> raised;
    if (PyErr_CheckSignals() != 0) raised.emplace();
    state = PyEval_SaveThread();
    if (raised) throw pybind11::error_already_set(*raised);
}

// The signals that come while the main thread runs a call that cannot be
// given up half-way. Their handlers run once the call has returned, where
// CPython's evaluation loop runs them after any call: a handler that makes,
// closes or drops entities (as a handler of SIGALRM may) would otherwise run
// inside the call, in the middle of what the call holds. A call that still
// waits SIGNAL_HANDLING_WAIT after a signal came runs the handlers there
// instead, and what they raise ends the program from the wait; once the
// handlers have run here, CPython's flag no longer tells of new signals, and
// the handlers run at every slice, what they raise kept for the call's return
// as long as SIGNAL_HANDLING_WAIT.
//
// A handler run inside the call's wait runs as it would after the call: the
// thread's waits are its own again meanwhile, so that what it calls is a
// call of its own, watched by itself (its makes, closes and drops) or
// interrupted (its reads and calls). What the waiting call holds up the
// stack is never waited for there: the layer's locks that a call holds
// across its waits refuse their holder's thread at once
// (util::OwnedMutex, the queued subscribers' queue lock), a close of what
// this thread is closing returns at once, and an OPC UA make waits for its
// server's first connection without the lock of the clients, so that a
// make of the same server joins that wait.
//
// Made under the interpreter lock, which it gives up; from then on the
// waits of the calls that the thread runs are watched, until returned().
class SignalsOfALastingCall {
public:
    SignalsOfALastingCall()
        : state_(PyEval_SaveThread()),
          watch_(std::in_place,
                 [this] {
                     // Inside the call the thread may hold the lock again (a
                     // Python object let go of there), and then it is not
                     // the call's wait.
                     if (PyGILState_Check() == 0) check();
                 },
                 util::InterruptionCheck::Kind::NeverThrows) {}
    SignalsOfALastingCall(const SignalsOfALastingCall&) = delete;
    SignalsOfALastingCall& operator=(const SignalsOfALastingCall&) = delete;
    ~SignalsOfALastingCall() {
        if (type_ != nullptr && PyGILState_Check() == 1) {
            Py_XDECREF(type_);
            Py_XDECREF(value_);
            Py_XDECREF(trace_);
        }
    }

    // Between two slices of a wait of the call, without the interpreter lock.
    void check() {
        const auto now = std::chrono::steady_clock::now();
        if (!handledHere_) {
            if (!since_) {
                if (quon_tavo_python_signals_pending() != 0) since_ = now;
                return;
            }
            if (now - *since_ < SIGNAL_HANDLING_WAIT) return;
            handledHere_ = true;
            PyEval_RestoreThread(state_);
            if (runHandlers() != 0) endFromTheWait();
            state_ = PyEval_SaveThread();
            return;
        }
        if (type_ != nullptr) {
            if (now - raisedAt_ < SIGNAL_HANDLING_WAIT) return;
            PyEval_RestoreThread(state_);
            PyErr_Restore(type_, value_, trace_);
            type_ = value_ = trace_ = nullptr;
            endFromTheWait();
        }
        PyEval_RestoreThread(state_);
        if (runHandlers() != 0) {
            PyErr_Fetch(&type_, &value_, &trace_);
            raisedAt_ = now;
        }
        state_ = PyEval_SaveThread();
    }

    // Once the call has returned: the interpreter lock taken back, what a
    // handler raised meanwhile is raised where the evaluation loop next looks,
    // as an exception of a handler is after any call (a drop, which returns
    // nothing, has no other way to raise it).
    void returned() {
        watch_.reset();
        PyEval_RestoreThread(state_);
        deliver();
    }

private:
    // Under the interpreter lock; what PyErr_CheckSignals answers.
    static int runHandlers() {
        const util::WithoutInterruptionCheck theirOwn;
        return PyErr_CheckSignals();
    }

    void deliver() {
        if (type_ == nullptr) return;
        auto* raised = new Raised{type_, value_, trace_};
        type_ = value_ = trace_ = nullptr;
        if (Py_AddPendingCall(&raise, raised) == 0) return;
        // CPython's queue of such calls is full: the exception ends the
        // program here, as it would have in the call.
        PyErr_Restore(raised->type, raised->value, raised->trace);
        delete raised;
        endFromTheWait();
    }

    struct Raised {
        PyObject* type;
        PyObject* value;
        PyObject* trace;
    };
    static int raise(void* what) {
        auto* raised = static_cast<Raised*>(what);
        PyErr_Restore(raised->type, raised->value, raised->trace);
        delete raised;
        return -1;
    }

    PyThreadState* state_;
    std::optional<std::chrono::steady_clock::time_point> since_;
    bool handledHere_ = false;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
    std::chrono::steady_clock::time_point raisedAt_{};
    std::optional<util::InterruptionCheck> watch_;
};

// Whether a lasting call of the calling thread runs with its waits watched
// (SignalsOfALastingCall): on the main thread, in a handler that a lasting
// call's wait runs too, and in a listener that a call of the libraries runs
// there (a listener offered the events already queued as it subscribes, one
// called by a poll), whose caller holds only the layer's own locks. Not
// where it runs inside another lasting call, whose waits are that call's,
// nor in a listener that a middleware calls inside its own call (a DDS
// write of this thread, inside Fast DDS's locks), where the handlers could
// meet those locks: it waits as long as it takes, as any call into a C
// library that does not look for signals; nor in a child forked from the
// libraries' user, whose libraries refuse makes and leave what it inherited
// alone.
inline bool watchesALastingCall() {
    return _PyOS_IsMainThread() != 0 && !util::onlyWatched() && !util::insideMiddlewareListenerCall() &&
           !PythonGate::instance().closed() && !util::forkedFromLibrariesUser();
}

}  // namespace detail
}  // namespace quon::tavo::python
