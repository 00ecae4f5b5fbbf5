#pragma once
// The way of the middleware's threads into Python and the end of a Python
// program, for every module built on ravivozur.
//
// CPython 3.11 ends a thread that takes the interpreter lock once the
// interpreter is finalizing, by an unwinding (pthread_exit) that no C++ frame
// may stop: a catch (...) that swallows it aborts the process ("FATAL:
// exception not rethrown"), and one that meets a noexcept frame or an
// exception already on its way terminates it. Hence:
// - the middleware's threads enter Python only through the gate below, which
//   the end of the program closes before the interpreter finalizes;
// - a Python thread takes the lock back only when nothing is being thrown
//   (WithoutGil.hpp).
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
#include <thread>
#include <utility>

#include <pybind11/pybind11.h>

#include <ravivozur/Forks.hpp>
#include <tavo/Logging.hpp>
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
// Its side of os.fork() is in Forks.hpp.
class PythonGate {
public:
    // Made under the interpreter lock.
    PythonGate()
        : forks_(GateAtFork{[this] { mutex_.lock(); }, [this] { mutex_.unlock(); }, [this] { resetInChild(); }}) {}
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
    PyThreadState* newThreadState() { return forks_.newThreadState(); }

private:
    // In a forked child, under mutex_ (held across the fork by the forking
    // thread, so that no other thread was changing the count): only that
    // thread is inside.
    void resetInChild() {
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
    GateForks forks_;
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

// What a wait of a middleware's callback that the end of the program cut
// short raises there.
inline constexpr const char* PROGRAM_ENDING = "The program is ending";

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

}  // namespace detail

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
// as the module is imported. It belongs to the libraries' user: a child
// forked from it, which inherits the registration, closes its own gate there
// (waiting for no thread, see above) and leaves the work to the parent. A
// child forked before the parent began to use the libraries does the work
// for what it made itself, as any program does.
template <class F>
void atProgramEnd(F work) {
    PythonGate::instance().endWorkToCome();
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([work = std::move(work)] {
            // The libraries' end begins here, not in the process's exit
            // handlers, which come after the interpreter has finalized: a
            // callback still running is refused makes and calls from now on,
            // as a C++ listener is once the end has begun.
            util::beginProgramEnd();
            PythonGate::instance().close();
            // Closing waits for the callbacks that the end gave up on.
            if (!util::forkedFromLibrariesUser() && !PythonGate::instance().abandoned()) {
                PythonGate::instance().runEndWork(work);
            }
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

}  // namespace quon::tavo::python
