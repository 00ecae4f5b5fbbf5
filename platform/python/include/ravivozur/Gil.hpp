#pragma once
// The interpreter lock and the end of a Python program, for every module
// built on ravivozur: the way of the middleware's threads into Python, and
// the way a call that may block gives the lock up and takes it back.
//
// CPython 3.11 ends a thread that takes the interpreter lock once the
// interpreter is finalizing, by an unwinding (pthread_exit) that no C++ frame
// may stop: a catch (...) that swallows it aborts the process ("FATAL:
// exception not rethrown"), and one that meets a noexcept frame or an
// exception already on its way terminates it. Hence:
// - the middleware's threads enter Python only through the gate below, which
//   the end of the program closes before the interpreter finalizes;
// - a Python thread takes the lock back only when nothing is being thrown.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon::tavo::python {

// How long the end of the program waits for the callbacks running in Python:
// as long as the end of a C++ program waits for its listener calls.
inline constexpr std::chrono::milliseconds PROGRAM_END_WAIT{2000};

namespace detail {

// A middleware thread that may never enter Python again (its stay has been
// given up on, and the interpreter is about to finalize or has): it waits
// for the process to end. It holds no lock of the libraries' while it waits.
[[noreturn]] inline void parkUntilExit() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// CPython ends a thread by pthread_exit, whose forced unwinding goes through
// C++ frames as a foreign exception. A handler of `abi::__forced_unwind&`
// binds its reference to no object (UBSan reports each), so handlers catch
// everything and tell that unwinding apart by what std::current_exception()
// holds: nothing for a foreign exception, always something for a C++ one.
inline bool forcedUnwinding() { return !std::current_exception(); }

// In a handler of everything: the thread parks if CPython is ending it, and
// anything else goes on up.
[[noreturn]] inline void parkIfEndedOrRethrow() {
    if (forcedUnwinding()) parkUntilExit();
    throw;
}

// The end of a program whose callbacks outstayed the end's wait: once the
// interpreter has finalized (which the callbacks no longer touch, see
// PythonGate) and exit() has its status, the process ends there, before the
// exit work of the libraries, which would wait for those callbacks again or
// destroy what they use. Registered last, so it runs first.
inline void endOutstayed(int status, void*) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace detail

// The way of the middleware's threads into Python: one per process, shared by
// every module through pybind11's registry. The end of the program closes it
// (atexit, while the interpreter still runs): it waits for the threads inside
// to leave, and from then on no thread of the libraries enters Python, neither
// to call nor to drop a reference; what they came for is dropped.
//
// The wait is bounded (PROGRAM_END_WAIT) and, on the main thread, runs the
// signal handlers: a Ctrl-C ends the process at once, as an uncaught
// KeyboardInterrupt does. A callback still in Python when the bound expires
// is given up on: CPython ends a thread that asks for the interpreter lock
// once it finalizes (pthread_exit, an unwinding), so every entry of a
// middleware thread into Python catches that unwinding where it entered and
// waits there for the process to end, and a thread of the gate that comes
// back from a call of the libraries waits before it asks for the lock. The
// end then closes nothing (closing waits for the callbacks), destroys
// nothing that Python lets go of while it finalizes, and the process ends
// with the status exit() is given, before the libraries' exit work.
//
// os.fork() holds the interpreter lock, and the middleware's threads may be
// anywhere on their way in then; the child has none of them. So:
// - a thread counts as inside from before it has the lock: the child's gate
//   counts only the thread that forked;
// - CPython 3.11 makes a thread state under a lock of its own, without the
//   interpreter lock, and the child takes that lock before it resets it: a
//   fork while a middleware thread makes its state would leave the child
//   stuck in os.fork(), so no fork starts while one is being made.
class PythonGate {
public:
    // Made under the interpreter lock. The hooks are Python's, not
    // pthread_atfork's: they run before CPython prepares the fork (later
    // versions take the thread-state lock there, which a thread holding
    // making_ waits for) and after it has reset its own state in the child.
    PythonGate() {
        pybind11::module_::import("os").attr("register_at_fork")(
            pybind11::arg("before") = pybind11::cpp_function([this] { beforeFork(); }),
            pybind11::arg("after_in_parent") = pybind11::cpp_function([this] { afterForkInParent(); }),
            pybind11::arg("after_in_child") = pybind11::cpp_function([this] { afterForkInChild(); }));
    }
    PythonGate(const PythonGate&) = delete;
    PythonGate& operator=(const PythonGate&) = delete;

    // The process's gate. Each module asks for it first under the interpreter
    // lock, while it initialises; afterwards any thread may.
    static PythonGate& instance() {
        static PythonGate* const gate = &pybind11::get_or_create_shared_data<PythonGate>("quon.tavo.python.gate");
        return *gate;
    }

    // True when the caller may take the interpreter lock now; it calls
    // leave() once it has given the lock back.
    bool enter() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return false;
        ++inside_[std::this_thread::get_id()];
        return true;
    }

    void leave() {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto here = inside_.find(std::this_thread::get_id());
        if (--here->second == 0) inside_.erase(here);
        if (inside_.empty()) left_.notify_all();
    }

    bool closed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closed_;
    }

    // Whether this is a child forked after the gate was made: the libraries
    // of such a child start no thread (what it inherited is its parent's).
    bool inForkedChild() const { return importer_.inherited(); }

    // Whether the end of the program gave up waiting for the callbacks in
    // Python: nothing may then wait for them, nor destroy what they use.
    bool abandoned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return abandoned_;
    }

    // Whether the calling thread came through the gate (a callback of the
    // middleware, and what it calls).
    bool insideHere() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_.count(std::this_thread::get_id()) != 0;
    }

    // Whether a thread that comes back from a call of the libraries, other
    // than the main thread, is let into Python no more: once the program is
    // ending, unless it came through the gate (a callback that made the
    // call), which the end of the program waits for.
    bool shutOut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return shutOutLocked();
    }

    // A thread other than the main one, back from a call of the libraries
    // and about to ask for the interpreter lock: false when it may not (see
    // shutOut, and once the end gave up on the callbacks, a callback's thread
    // too). Otherwise it counts as on its way in until restored(), so that
    // giving up waits until it holds the lock, rather than let CPython end
    // it on its way (through the frames of the call it comes back from).
    // Once the program is ending, a thread that is not a callback's (a
    // daemon thread) may still come back while the end lets it (see
    // letDaemonsBack).
    bool mayRestore() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (abandoned_ || (shutOutLocked() && !lettingBack_)) return false;
        ++restoring_;
        return true;
    }

    // A thread other than the main one and a callback's (a daemon thread)
    // that goes into the libraries without the interpreter lock, and back.
    void leaving() { away_.fetch_add(1); }
    void back() { away_.fetch_sub(1); }

    // The end of a module's work at the end of the program (atProgramEnd),
    // under the interpreter lock. Once the last module's is done, daemon
    // threads away in the libraries are let back for at most DAEMONS_BACK_WAIT
    // (the entities they use are closed by then, which ends what they wait
    // for), the lock given up meanwhile: they leave by SystemExit, and the
    // locks they hold go back to the exit work still to come. One that comes
    // back later waits for the process to end where it is: CPython may end it
    // on its way into Python once the interpreter finalizes, through the
    // calls it comes back from.
    void endWorkDone();

    // Without mutex_: the caller holds the interpreter lock, which a thread
    // holding mutex_ across a fork may be waiting for.
    void restored() { restoring_.fetch_sub(1); }

    // Counts a module's work at the end of the program (atProgramEnd).
    void endWorkToCome() { ++endWorkToCome_; }

    // Runs a module's work at the end of the program (atProgramEnd).
    template <class F>
    void runEndWork(F& work) {
        endWorkRunning_ = true;
        try {
            work();
        } catch (...) {
            endWorkRunning_ = false;
            throw;
        }
        endWorkRunning_ = false;
    }

    // Closes the gate and waits until the threads inside have left, at most
    // PROGRAM_END_WAIT. The caller holds the interpreter lock, which it gives
    // up meanwhile, so that those threads can finish.
    void close();

    // A new thread state of the calling thread, which has none (a middleware
    // thread inside the gate); without the interpreter lock.
    PyThreadState* newThreadState() {
        std::lock_guard<std::mutex> lock(making_);
        return PyThreadState_New(pybind11::detail::get_internals().istate);
    }

private:
    // Both mutexes are held across the fork by the forking thread, so the
    // child's count is one that no other thread was changing. Neither is held
    // by a thread that waits for the interpreter lock.
    void beforeFork() {
        making_.lock();
        mutex_.lock();
    }
    void afterForkInParent() {
        mutex_.unlock();
        making_.unlock();
    }
    void afterForkInChild() {
        const auto here = inside_.find(std::this_thread::get_id());
        const int mine = here == inside_.end() ? 0 : here->second;
        inside_.clear();
        if (mine != 0) inside_.emplace(std::this_thread::get_id(), mine);
        restoring_ = 0;
        away_ = 0;
        // A thread that waited on it in the parent (one closing the gate) is
        // not in the child, and would hold up its notifications: the child
        // starts with a fresh one, the parent's left as it was.
        new (&left_) std::condition_variable();
        mutex_.unlock();
        making_.unlock();
    }

    bool shutOutLocked() const { return closed_ && inside_.count(std::this_thread::get_id()) == 0; }

    // The wait of close(), under mutex_, without the interpreter lock. True
    // when the threads inside have left.
    bool waitForCallbacks(std::unique_lock<std::mutex>& lock, PyThreadState*& state, bool mainThread);
    // Under mutex_, without the interpreter lock: lets a thread on its way
    // back in get there, which takes no longer than a moment then.
    void waitForRestoring(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable left_;
    bool closed_ = false;
    bool abandoned_ = false;
    bool lettingBack_ = false;  // see endWorkDone()
    int endWorkToCome_ = 0;  // under the interpreter lock
    std::atomic<int> restoring_{0};  // threads between mayRestore() and restored()
    std::atomic<int> away_{0};  // daemon threads inside the libraries
    std::atomic<bool> endWorkRunning_{false};  // see close() and atProgramEnd()
    // The threads inside, with how many times each entered.
    std::map<std::thread::id, int> inside_;
    std::mutex making_;  // held while a thread state is made
    const util::OwningProcess importer_;
};

// A middleware thread's stay in Python: the gate passed and the interpreter
// lock taken for the life of the object, or, once the program is ending,
// neither (false). A thread without a thread state (not one of Python's)
// gets one for the stay, as pybind11's gil_scoped_acquire would make it, but
// made through the gate; the state goes with the stay.
class PythonCall {
public:
    PythonCall() : entered_(PythonGate::instance().enter()) {
        if (!entered_) return;
        if (PyGILState_GetThisThreadState() != nullptr) {
            gil_.emplace();
            return;
        }
        own_ = PythonGate::instance().newThreadState();
        PyEval_AcquireThread(own_);
    }
    ~PythonCall() {
        if (own_ != nullptr) {
            PyThreadState_Clear(own_);
            PyThreadState_DeleteCurrent();  // gives the lock up
        }
        gil_.reset();
        if (entered_) PythonGate::instance().leave();
    }
    PythonCall(const PythonCall&) = delete;
    PythonCall& operator=(const PythonCall&) = delete;

    explicit operator bool() const { return entered_; }

private:
    bool entered_;
    PyThreadState* own_ = nullptr;
    std::optional<pybind11::gil_scoped_acquire> gil_;
};

// Runs Python code on a middleware thread inside its stay (PythonCall):
// `function` with the positional `arguments` (a tuple) and, if given, the
// `keywords`. Should the end give up on the callback, CPython ends the
// thread as it next asks for the interpreter lock once it finalizes; that
// unwinding stops here, where the thread entered Python, and the thread
// waits for the process to end. Nothing of the frames it leaves behind is
// released: they are Python's, and the interpreter is finalizing.
inline pybind11::object callInsideWith(pybind11::handle function, pybind11::handle arguments,
                                       pybind11::handle keywords = pybind11::handle()) {
    PyObject* result = nullptr;
    try {
        result = PyObject_Call(function.ptr(), arguments.ptr(), keywords.ptr());
    } catch (...) {
        detail::parkIfEndedOrRethrow();
    }
    if (result == nullptr) throw pybind11::error_already_set();
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

// The same for a call with arguments converted as pybind11 converts them.
template <class... Args>
pybind11::object callInside(pybind11::handle function, Args&&... args) {
    pybind11::tuple arguments = pybind11::make_tuple(std::forward<Args>(args)...);
    return callInsideWith(function, arguments);
}

// Drops a reference inside a stay: its last one runs whatever Python code
// the object's finalizer runs, which the end may give up on as on a call.
inline void dropInside(pybind11::object& object) {
    PyObject* held = object.release().ptr();
    try {
        Py_XDECREF(held);
    } catch (...) {
        detail::parkIfEndedOrRethrow();
    }
}

// Whether this thread holds the interpreter lock, while the program runs.
// Once it is ending the answer is false: late in the finalization CPython
// tells every thread that it holds the lock, and nothing may give it up or
// drop a reference on that word.
inline bool holdsGil() {
    return !PythonGate::instance().closed() && Py_IsInitialized() && PyGILState_Check() == 1;
}

// A Python object whose last owner may be a thread that does not hold the
// interpreter lock: given back under the lock, or left alone once the
// program is ending and the middleware's threads stay out of Python.
class ForeignRef {
public:
    explicit ForeignRef(pybind11::object object) : object_(std::move(object)) {}
    ForeignRef(const ForeignRef&) = delete;
    ForeignRef& operator=(const ForeignRef&) = delete;
    ~ForeignRef() {
        if (!object_) return;
        if (holdsGil()) {
            object_ = pybind11::object();
        } else if (PythonCall call; call) {
            dropInside(object_);
        } else {
            object_.release();
        }
    }
    const pybind11::object& get() const { return object_; }
    void reset() { dropInside(object_); }  // under the interpreter lock

private:
    pybind11::object object_;
};

// What a wait of a middleware's callback that the end of the program cut
// short raises there.
inline constexpr const char* PROGRAM_ENDING = "The program is ending";

namespace detail {

// What a call without the lock gives back: its value, or nothing.
template <class R>
using Outcome = std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>;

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

// Flushes Python's standard streams, as the interpreter's finalization would,
// under the interpreter lock; what fails there has nobody left to tell.
inline void flushStandardStreams() {
    PyObject* type;
    PyObject* value;
    PyObject* trace;
    PyErr_Fetch(&type, &value, &trace);
    for (const char* name : {"stderr", "stdout"}) {
        PyObject* stream = PySys_GetObject(name);  // borrowed
        if (stream == nullptr || stream == Py_None) continue;
        PyObject* done = PyObject_CallMethod(stream, "flush", nullptr);
        Py_XDECREF(done);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
    std::fflush(nullptr);
}

// The exit status that CPython gives a program that an uncaught SystemExit
// ends, under the interpreter lock, with the exception fetched: its code, 0
// for None, and 1 for any other code, which is printed first.
inline int systemExitStatus(PyObject* value) {
    pybind11::object code = pybind11::reinterpret_borrow<pybind11::object>(value != nullptr ? value : Py_None);
    if (value != nullptr && PyExceptionInstance_Check(value)) {
        if (PyObject* attribute = PyObject_GetAttrString(value, "code")) {
            code = pybind11::reinterpret_steal<pybind11::object>(attribute);
        } else {
            PyErr_Clear();
        }
    }
    if (code.is_none()) return 0;
    if (PyLong_Check(code.ptr())) {
        const long status = PyLong_AsLong(code.ptr());
        PyErr_Clear();
        return static_cast<int>(status);
    }
    PyObject* stream = PySys_GetObject("stderr");  // borrowed
    if (stream != nullptr && stream != Py_None && PyFile_WriteObject(code.ptr(), stream, Py_PRINT_RAW) == 0) {
        PyFile_WriteString("\n", stream);
    }
    PyErr_Clear();
    return 1;
}

// Ends the process at once from a wait of the main thread that cannot go on
// to its end, under the interpreter lock, with the exception that a signal
// handler raised there set: as CPython ends a program that the exception
// ends uncaught, by SIGINT for a KeyboardInterrupt, with the status of a
// SystemExit, and with the traceback printed and status 1 for another. Neither
// the interpreter's finalization nor the libraries' exit work runs: both
// would wait for what the wait waits for.
[[noreturn]] inline void endFromTheWait() {
    int status = 1;
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        PyErr_Clear();
        flushStandardStreams();
        std::signal(SIGINT, SIG_DFL);
        std::raise(SIGINT);
        ::_exit(128 + SIGINT);
    }
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyObject* type;
        PyObject* value;
        PyObject* trace;
        PyErr_Fetch(&type, &value, &trace);
        PyErr_NormalizeException(&type, &value, &trace);
        status = systemExitStatus(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(trace);
    } else {
        PyErr_Print();
    }
    flushStandardStreams();
    ::_exit(status);
}

// How long the end of the program lets daemon threads back from the
// libraries once it has closed what they use (see PythonGate::endWorkDone).
inline constexpr std::chrono::milliseconds DAEMONS_BACK_WAIT{500};

// How long what a signal handler raises during a make, a close or a drop on
// the main thread waits for the call to return, so that the program meets it
// as it meets a handler's exception after any other call.
inline constexpr std::chrono::milliseconds SIGNAL_HANDLING_WAIT{1000};

}  // namespace detail
}  // namespace quon::tavo::python

extern "C" int quon_tavo_python_signals_pending(void);

namespace quon::tavo::python {
namespace detail {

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
class SignalsOfALastingCall {
public:
    explicit SignalsOfALastingCall(PyThreadState*& state) : state_(state) {}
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
            if (PyErr_CheckSignals() != 0) endFromTheWait();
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
        if (PyErr_CheckSignals() != 0) {
            PyErr_Fetch(&type_, &value_, &trace_);
            raisedAt_ = now;
        }
        state_ = PyEval_SaveThread();
    }

    // Once the call has returned, under the interpreter lock: what a handler
    // raised meanwhile is raised where the evaluation loop next looks, as an
    // exception of a handler is after any call (a drop, which returns
    // nothing, has no other way to raise it).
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

private:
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

    PyThreadState*& state_;
    std::optional<std::chrono::steady_clock::time_point> since_;
    bool handledHere_ = false;
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
    std::chrono::steady_clock::time_point raisedAt_{};
};

template <class F>
auto lastingOnTheMainThread(F& call) -> decltype(call()) {
    using R = decltype(call());
    Outcome<R> result;
    std::exception_ptr failure;
    PyThreadState* state = PyEval_SaveThread();
    SignalsOfALastingCall signals(state);
    {
        const util::InterruptionCheck check(
            [&signals] {
                // Inside the call the thread may hold the lock again (a
                // Python object let go of there), and then it is not the
                // call's wait.
                if (PyGILState_Check() == 0) signals.check();
            },
            util::InterruptionCheck::Kind::NeverThrows);
        try {
            callInto(call, result);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    PyEval_RestoreThread(state);
    signals.deliver();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace detail

// Runs `call` without the interpreter lock, as withoutGil does, for a call
// that cannot be given up half-way and may wait long: a make, a close or the
// drop of an entity, which waits for the callbacks under way. On the main
// thread the call runs there, and its waits look for signals every slice:
// see SignalsOfALastingCall. Not where the main thread already runs inside a
// call of the libraries (a listener offered the events already queued, one
// called by a poll or a write of this thread), whose waits are that call's;
// nor in a forked child, whose libraries refuse makes and leave what it
// inherited alone.
template <class F>
auto lasting(F&& call) -> decltype(call()) {
    if (_PyOS_IsMainThread() == 0 || util::interruptible() || util::insideListenerThreadMark() ||
        PythonGate::instance().closed() || PythonGate::instance().inForkedChild()) {
        return detail::withoutGil(call, false);
    }
    return detail::lastingOnTheMainThread(call);
}

inline bool PythonGate::waitForCallbacks(std::unique_lock<std::mutex>& lock, PyThreadState*& state, bool mainThread) {
    const auto until = std::chrono::steady_clock::now() + PROGRAM_END_WAIT;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (inside_.empty()) return true;
        if (now >= until) return false;
        left_.wait_until(lock, std::min(until, now + util::INTERRUPTION_SLICE));
        if (!mainThread || inside_.empty()) continue;
        // The signal handlers, as every wait of the main thread runs them;
        // the lock is not held while the interpreter lock is taken.
        lock.unlock();
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() != 0) detail::endFromTheWait();
        state = PyEval_SaveThread();
        lock.lock();
    }
}

inline void PythonGate::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        closed_ = true;
        lettingBack_ = true;
    }
    // The program's other Python threads (daemon threads) run on while it
    // ends, and meet the entities that its end closes: whatever the
    // libraries would log of it there has nobody left to tell, as their
    // failures (see quietFailuresOnceEnding).
    // So is what the end's own closing would log of an entity that such a
    // thread was closing meanwhile.
    logging::dropEventsWhere([this, ending = std::this_thread::get_id()] {
        if (std::this_thread::get_id() == ending) return endWorkRunning_.load();
        return PyGILState_GetThisThreadState() != nullptr && shutOut();
    });
    const bool mainThread = _PyOS_IsMainThread() != 0;
    PyThreadState* state = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!waitForCallbacks(lock, state, mainThread)) {
            abandoned_ = true;
            waitForRestoring(lock);
            ::on_exit(&detail::endOutstayed, nullptr);
        }
    }
    PyEval_RestoreThread(state);
}

inline void PythonGate::waitForRestoring(std::unique_lock<std::mutex>& lock) {
    const auto until = std::chrono::steady_clock::now() + util::INTERRUPTION_SLICE;
    while (restoring_.load() != 0 && std::chrono::steady_clock::now() < until) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
}

inline void PythonGate::endWorkDone() {
    if (--endWorkToCome_ > 0 || abandoned()) return;
    PyThreadState* state = PyEval_SaveThread();
    const auto until = std::chrono::steady_clock::now() + detail::DAEMONS_BACK_WAIT;
    while (away_.load() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::unique_lock<std::mutex> lock(mutex_);
        lettingBack_ = false;
        waitForRestoring(lock);
    }
    PyEval_RestoreThread(state);
}

// Has `work` done at the end of the program (atexit), once the gate is
// closed: the work of a module's registry of what Python holds, registered
// as the module is imported. It belongs to the importing process: a child
// forked later, which inherits the registration, closes its own gate there
// (waiting for no thread, see above) and leaves the work to the parent,
// whichever process first put something in the registry.
template <class F>
void atProgramEnd(F work) {
    PythonGate::instance().endWorkToCome();
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([work = std::move(work), importer = util::OwningProcess()] {
            // The libraries' end begins here, not in the process's exit
            // handlers, which come after the interpreter has finalized: a
            // callback still running is refused makes and calls from now on,
            // as a C++ listener is once the end has begun.
            util::beginProgramEnd();
            PythonGate::instance().close();
            // Closing waits for the callbacks that the end gave up on.
            if (!importer.inherited() && !PythonGate::instance().abandoned()) PythonGate::instance().runEndWork(work);
            PythonGate::instance().endWorkDone();
        }));
}

// A call of the libraries that fails on a Python thread other than the main
// one (a daemon thread) once the program is ending, outside a callback: the
// thread leaves by SystemExit instead of raising the failure, since what
// failed is most often what the end closed (see detail::leaveThread). A
// module registers it after its own translators, which pybind11 then tries
// after it.
inline void quietFailuresOnceEnding() {
    pybind11::register_exception_translator([](std::exception_ptr failure) {
        if (_PyOS_IsMainThread() == 0 && PythonGate::instance().shutOut()) {
            PyErr_SetString(PyExc_SystemExit, PROGRAM_ENDING);
            return;
        }
        if (failure) std::rethrow_exception(failure);
    });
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
