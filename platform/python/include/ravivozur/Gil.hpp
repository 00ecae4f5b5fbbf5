#pragma once
// Giving the interpreter lock back while a call waits on the middleware.
#include <pybind11/pybind11.h>

namespace quon::tavo::python {

// Whether this thread may let other Python threads run while it waits.
inline bool holdsGil() { return Py_IsInitialized() && PyGILState_Check() == 1; }

// Deletes an entity without the interpreter lock. Closing or destroying a
// middleware entity waits for the middleware's threads, and those may be
// waiting for the lock to run a Python callback.
struct GilFreeDelete {
    template <class T>
    void operator()(T* p) const {
        if (holdsGil()) {
            pybind11::gil_scoped_release release;
            delete p;
        } else {
            delete p;
        }
    }
};

// Releases the interpreter lock for a call that waits on the middleware, as
// pybind11's gil_scoped_release does, but lets the thread end if the
// interpreter is finalizing when the lock is taken back: CPython then ends
// the thread with pthread_exit, whose unwinding through a noexcept
// destructor would abort the process (a daemon thread publishing at exit).
struct GilRelease {
    GilRelease() : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

}  // namespace quon::tavo::python
