#pragma once
// Conversions at the Python boundary that pybind11 does not offer as the
// interface modules need them.
#include <chrono>
#include <cmath>
#include <cstdint>

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

namespace quon::tavo::bindings {

// A time-out from Python: a datetime.timedelta or a float of seconds, in
// whole milliseconds truncated toward zero. An int is refused, so that a
// count is never mistaken for one.
struct Timeout {
    std::chrono::milliseconds value{0};
};

// A Python callable taken as a callback of `Args`, kept as the Python object
// itself (the middleware's copies share it, see PyCallable) and shown in
// signatures as Callable[[Args...], None]; None is refused.
template <class... Args>
struct PyCallback {
    pybind11::function function;
};

// Longer waits are cut to this: the middleware adds a time-out to the clock,
// and infinity or timedelta.max would overflow into a negative deadline.
constexpr std::int64_t kLongestTimeoutMs = 10LL * 366 * 24 * 3600 * 1000;

inline std::int64_t saturateTimeout(long double ms) {
    if (ms > kLongestTimeoutMs) {
        return kLongestTimeoutMs;
    }
    if (ms < -kLongestTimeoutMs) {
        return -kLongestTimeoutMs;
    }
    return static_cast<std::int64_t>(ms);
}

}  // namespace quon::tavo::bindings

namespace pybind11::detail {

template <>
struct type_caster<quon::tavo::bindings::Timeout> {
    PYBIND11_TYPE_CASTER(quon::tavo::bindings::Timeout, const_name("datetime.timedelta"));

    bool load(handle src, bool) {
        if (!PyDateTimeAPI) {
            // The import runs Python code, which a signal handler's
            // exception (Ctrl-C's KeyboardInterrupt) or a missing module
            // ends: the call raises that, and the next one imports again.
            // Imported first on its own, since the capsule's import would
            // raise an ImportError in place of the interrupt.
            if (!reinterpret_steal<object>(PyImport_ImportModule("datetime"))) {
                throw error_already_set();
            }
            PyDateTime_IMPORT;
            if (!PyDateTimeAPI) {
                throw error_already_set();
            }
        }
        if (!src) {
            return false;
        }
        if (PyDelta_Check(src.ptr())) {
            // Whole microseconds exceed 64 bits for the largest timedelta.
            const __int128 us = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(src.ptr())) * 86400000000LL +
                                static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(src.ptr())) * 1000000LL +
                                PyDateTime_DELTA_GET_MICROSECONDS(src.ptr());
            value.value = std::chrono::milliseconds(
                quon::tavo::bindings::saturateTimeout(static_cast<long double>(us / 1000)));
            return true;
        }
        if (PyFloat_Check(src.ptr())) {
            const double seconds = PyFloat_AsDouble(src.ptr());
            if (std::isnan(seconds)) {
                return false;
            }
            value.value = std::chrono::milliseconds(
                quon::tavo::bindings::saturateTimeout(std::trunc(static_cast<long double>(seconds) * 1000)));
            return true;
        }
        return false;
    }

    static handle cast(const quon::tavo::bindings::Timeout& t, return_value_policy, handle) {
        return PyFloat_FromDouble(static_cast<double>(t.value.count()) / 1000.0);
    }
};

template <class... Args>
struct type_caster<quon::tavo::bindings::PyCallback<Args...>> {
    PYBIND11_TYPE_CASTER(quon::tavo::bindings::PyCallback<Args...>,
                         const_name("Callable[[") + concat(make_caster<Args>::name...) + const_name("], None]"));

    bool load(handle src, bool) {
        if (!src || src.is_none() || !PyCallable_Check(src.ptr())) {
            return false;
        }
        value.function = reinterpret_borrow<function>(src);
        return true;
    }

    static handle cast(const quon::tavo::bindings::PyCallback<Args...>& c, return_value_policy, handle) {
        return c.function.inc_ref();
    }
};

}  // namespace pybind11::detail
