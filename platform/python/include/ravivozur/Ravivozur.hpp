#pragma once
// What the Python modules built on ravivozur must see exactly as ravivozur
// does: the opaque QoS lists (a list converted element by element would not
// be the class ravivozur registers) and the holder of subscription handles.
#include <memory>
#include <vector>

#include <pybind11/pybind11.h>

#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>)
PYBIND11_MAKE_OPAQUE(std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>>)

namespace quon::tavo::python {

using PsQoSList = std::vector<std::shared_ptr<ps::qos::QoS>>;
using RrQoSList = std::vector<std::shared_ptr<rr::qos::QoS>>;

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

template <class T>
using GilFreeUnique = std::unique_ptr<T, GilFreeDelete>;

template <class T>
GilFreeUnique<T> gilFree(std::unique_ptr<T> p) {
    return GilFreeUnique<T>(p.release());
}

template <class T>
std::shared_ptr<T> gilFreeShared(std::unique_ptr<T> p) {
    if (!p) {
        return {};
    }
    return std::shared_ptr<T>(p.release(), GilFreeDelete());
}

// A registration of a subscriber; dropping it removes the registration.
using SubscriptionHolder = GilFreeUnique<ps::Subscription>;

}  // namespace quon::tavo::python
