#pragma once
// The Python view of the middleware's futures: delegates that own a
// boost::future and wait on it without the interpreter lock, and the bridge
// that completes an asyncio future from one.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/thread/future.hpp>
#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

#include <ravivozur/Gil.hpp>
#include <ravivozur/Methods.hpp>
#include <tavo/util/Deadline.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/LoopExecutor.hpp>

namespace quon::tavo::bindings {

namespace py = pybind11;
using python::onObject;

// Python base of every future delegate: the waiting operations.
class FutureBaseDelegate {
public:
    virtual ~FutureBaseDelegate() = default;
    virtual bool valid() = 0;
    virtual void wait() const = 0;
    virtual boost::future_status wait_for(const std::chrono::milliseconds& timeout) = 0;
};

// Owns one boost::future<T>; Tag only tells instances with the same T apart.
// Every waiting operation releases the interpreter lock, so that the thread
// completing the future may run Python meanwhile, and Ctrl-C ends a wait of
// the main thread (the future stays as it was).
//
// A boost::future is invalid once read, but Python reads a result as often
// as it likes: after the first get() the delegate stays valid and ready, a
// later get() returns an empty value and a stored exception is thrown again.
template <class T, class Tag>
class FutureDelegate : public virtual FutureBaseDelegate {
public:
    explicit FutureDelegate(boost::future<T> future) : future_(std::move(future)) {}
    FutureDelegate(FutureDelegate&& other) noexcept
        : future_(std::move(other.future_)),
          read_(std::exchange(other.read_, Read::No)),
          error_(std::move(other.error_)) {}
    FutureDelegate(const FutureDelegate&) = delete;
    FutureDelegate& operator=(const FutureDelegate&) = delete;
    FutureDelegate& operator=(FutureDelegate&&) = delete;
    ~FutureDelegate() override = default;

    bool valid() override {
        return python::withoutGil([this] { return read_ != Read::No || future_.valid(); });
    }

    void wait() const override {
        python::blocking([this] {
            if (read_ != Read::No) return;
            check();
            waitUntil(boost::chrono::steady_clock::time_point::max());
        });
    }

    boost::future_status wait_for(const std::chrono::milliseconds& timeout) override {
        return python::blocking([this, &timeout] {
            if (read_ != Read::No) return boost::future_status::ready;
            check();
            const auto deadline = util::deadlineAfter(boost::chrono::steady_clock::now(), timeout.count());
            return waitUntil(deadline) ? boost::future_status::ready : boost::future_status::timeout;
        });
    }

    T get() {
        return python::blocking([this]() -> T {
            if (read_ == Read::Failed) boost::rethrow_exception(error_);
            if (read_ == Read::Value) return T();
            check();
            waitUntil(boost::chrono::steady_clock::time_point::max());
            try {
                if constexpr (std::is_void_v<T>) {
                    future_.get();
                    read_ = Read::Value;
                } else {
                    T value = future_.get();
                    read_ = Read::Value;
                    return value;
                }
            } catch (...) {
                error_ = boost::current_exception();
                read_ = Read::Failed;
                throw;
            }
        });
    }

    // Hands the future on (to a continuation); the delegate holds none after.
    boost::future<T> take() {
        if (read_ != Read::No || !future_.valid()) throw boost::future_uninitialized();
        return std::move(future_);
    }

private:
    enum class Read { No, Value, Failed };

    void check() const {
        if (!future_.valid()) throw boost::future_uninitialized();
    }

    // True once the future is ready, false at the deadline; in slices when
    // the caller may be interrupted.
    bool waitUntil(boost::chrono::steady_clock::time_point deadline) const {
        return util::waitInSlices(deadline, [this](boost::chrono::steady_clock::time_point end) {
            if (end == boost::chrono::steady_clock::time_point::max()) {
                future_.wait();
                return true;
            }
            return future_.wait_until(end) == boost::future_status::ready;
        });
    }

    mutable boost::future<T> future_;
    Read read_ = Read::No;
    boost::exception_ptr error_;
};

namespace detail {

using python::ForeignRef;

template <class T>
py::object valueToPython(boost::future<T>& done) {
    if constexpr (std::is_void_v<T>) {
        done.get();
        return py::none();
    } else {
        return py::cast(done.get());
    }
}

// Completes the concurrent future with the outcome of `done`; runs on the
// loop executor's thread.
template <class T>
void completeConcurrent(ForeignRef& target, boost::future<T>& done) {
    python::PythonCall call;
    if (!call) return;  // the program is ending: nobody awaits the future any more
    try {
        const py::object& future = target.get();
        if (!done.has_exception()) {
            py::object value = valueToPython(done);
            python::callInside(future.attr("set_result"), value);
        } else {
            // The exception as Python would see it had the command been
            // called blocking: the translators set it as the Python error.
            bool translated = false;
            try {
                done.get();
            } catch (...) {
                translated = py::detail::apply_exception_translators(
                    py::detail::get_internals().registered_exception_translators);
            }
            if (!translated) {
                std::printf("Exception escaped from default exception translator, canceling future!\n");
                std::fflush(stdout);
                python::callInsideWith(future.attr("cancel"), py::tuple());
            } else {
                py::error_already_set error;  // fetches and normalises it
                python::callInside(future.attr("set_exception"), error.value());
            }
        }
    } catch (py::error_already_set&) {
        // Refused, e.g. the future was cancelled meanwhile: nobody waits for it.
    } catch (const std::exception&) {
        // A value Python cannot represent: nobody is left to tell.
    } catch (...) {
        python::detail::parkIfEndedOrRethrow();  // see python::callInside
    }
    target.reset();
}

}  // namespace detail

// An asyncio future on `loop` that completes with the delegate's future; the
// delegate hands its future on and holds none afterwards. The outcome is
// carried over on the loop executor of the calling thread.
template <class T, class Tag>
py::object createFuture(FutureDelegate<T, Tag>& self, py::object loop) {
    // A future of no loop would belong to whichever loop asyncio made up for
    // it, and complete nowhere anybody awaits.
    if (loop.is_none()) throw py::type_error("create_future: loop must be the event loop that awaits it, not None");
    py::object concurrent = py::module_::import("concurrent.futures").attr("Future")();
    py::object wrapped = py::module_::import("asyncio.futures").attr("wrap_future")(concurrent, py::arg("loop") = loop);
    boost::future<T> future = self.take();
    auto target = std::make_shared<detail::ForeignRef>(concurrent);
    future.then(util::getThreadLocalLoopExecutor(),
                [target](boost::future<T> done) { detail::completeConcurrent<T>(*target, done); });
    return wrapped;
}

// Registers the Python class of FutureDelegate<T, Tag>: get, result and
// create_future over the waiting operations of its base.
template <class T, class Tag>
py::class_<FutureDelegate<T, Tag>, FutureBaseDelegate> bindFuture(py::handle scope, const char* name) {
    using D = FutureDelegate<T, Tag>;
    py::class_<D, FutureBaseDelegate> cls(scope, name);
    cls.def("get", onObject<D>(&D::get), "Return result")
        .def("result", onObject<D>(&D::get), "Return result")
        .def("create_future", &createFuture<T, Tag>, py::arg("loop") = py::none());
    return cls;
}

}  // namespace quon::tavo::bindings
