#pragma once
// The command side of an interface's Python module, written once: client
// delegates over the middleware's clients, the trampolines through which a
// Python object serves a command interface, the mapping of Python errors to
// the exceptions a server expects, the bridge from a Python future to a
// boost::future, and service registration. The generated bindings of each
// command interface only name methods, arguments and results.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ravivozur/Futures.hpp>
#include <ravivozur/Ravivozur.hpp>
#include <ravivozur/Rr.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/TavoTypeTraits.hpp>
#include <tavo/python/Callbacks.hpp>
#include <tavo/python/Conversions.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/util/LoopExecutor.hpp>

namespace quon::tavo::bindings {

namespace py = pybind11;

// ---------------------------------------------------------------------------
// Python error mapping

// Throws the exception that a Python error raised under a service stands
// for: the native exception that the `_cpp_exception_factory` of the Python
// exception carries (such as the interface's VuqException), or else a
// std::runtime_error with pybind11's text of the Python error. Runs under the
// interpreter lock. Errors of the factory itself leave unmapped.
[[noreturn]] inline void throwMappedPythonError(py::error_already_set& error) {
    PyErr_Clear();
    py::object value = error.value();
    if (!value || PyObject_HasAttrString(value.ptr(), "_cpp_exception_factory") != 1) {
        throw std::runtime_error(error.what());
    }
    py::list args;
    if (py::hasattr(value, "args")) {
        py::object given = value.attr("args");
        args = py::isinstance<py::list>(given) ? py::reinterpret_borrow<py::list>(given) : py::list(given);
    }
    py::object made = value.attr("_cpp_exception_factory")(args);
    TavoPythonExceptionObjectPtr holder = std::move(made).cast<TavoPythonExceptionObjectPtr>();
    if (holder.object) {
        holder.object->throwException();
    }
    throw std::runtime_error("Python implementation exception handler - unknown error");
}

// ---------------------------------------------------------------------------
// Python future to boost::future

namespace detail {

template <class T>
T resultOf(const py::object& finished) {
    return finished.attr("result")().cast<T>();
}

// The loop of an asyncio future, when the calling thread is not running it:
// such a future may only be touched on its loop's thread.
inline py::object foreignLoop(const py::object& future) {
    py::module_ asyncio = py::module_::import("asyncio");
    if (!asyncio.attr("isfuture")(future).cast<bool>() || !py::hasattr(future, "get_loop")) {
        return py::none();
    }
    py::object loop = future.attr("get_loop")();
    py::object running = py::module_::import("asyncio.events").attr("_get_running_loop")();
    return running.is(loop) ? py::object(py::none()) : loop;
}

}  // namespace detail

// A boost::future<T> that completes with the outcome of a Python future
// (anything with add_done_callback and result). Called under the
// interpreter lock; raises the Python error of a missing add_done_callback.
// A failure of the Python future goes through the Python error mapping, so
// that a service failing later still answers with its interface exception.
// An asyncio future of a loop running on another thread gets its callback
// through that loop.
template <class T>
boost::future<T> pyFutToTavo(py::object& future) {
    py::object add = future.attr("add_done_callback");
    auto promise = std::make_shared<boost::promise<T>>();
    boost::future<T> result = promise->get_future();
    py::cpp_function callback([promise](py::object finished) {
        try {
            try {
                promise->set_value(detail::resultOf<T>(finished));
            } catch (py::error_already_set& e) {
                throwMappedPythonError(e);
            }
        } catch (...) {
            promise->set_exception(boost::current_exception());
        }
    });
    py::object loop = detail::foreignLoop(future);
    if (loop.is_none()) {
        add(callback);
    } else {
        loop.attr("call_soon_threadsafe")(add, callback);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Service trampolines

// The Python object of a trampoline. The last owner of a trampoline may be a
// middleware thread without the interpreter lock: the reference is given
// back under the lock, or left alone once the program is ending.
using PyService = python::ForeignRef;

namespace detail {

// An argument as Python sees it: a data entity shares the entity, a string
// is decoded as UTF-8 (raising on bad bytes), an enumeration value is a new
// object holding a copy.
template <class A>
py::object argumentToPython(const A& value) {
    py::object converted =
        py::reinterpret_steal<py::object>(py::detail::make_caster<A>::cast(value, py::return_value_policy::copy, {}));
    if (!converted) throw py::error_already_set();
    return converted;
}

template <class F>
auto callPython(F&& finish) {
    python::PythonCall call;
    if (!call) throw TavoException("The Python interpreter is shutting down");
    try {
        return finish();
    } catch (...) {
        // Ended by CPython as it finalized, somewhere other than the call
        // (see callInside): what the stay holds is Python's, and the thread
        // may not return to the middleware through its frames.
        python::detail::parkIfEndedOrRethrow();
    }
}

}  // namespace detail

// A blocking service method: the Python method of the same name with the
// converted arguments, its result converted to R. A wrong result type leaves
// as pybind11's cast error.
template <class R, class... A>
R callSync(const PyService& service, const char* method, const A&... args) {
    return detail::callPython([&]() -> R {
        py::object result;
        try {
            py::tuple converted = py::make_tuple(detail::argumentToPython(args)...);
            py::object function = service.get().attr(method);
            result = python::callInsideWith(function, converted);
        } catch (py::error_already_set& e) {
            throwMappedPythonError(e);
        }
        return result.cast<R>();
    });
}

// An asynchronous service method: the Python method returns a future, which
// becomes the boost::future of the reply.
template <class R, class... A>
boost::future<R> callAsync(const PyService& service, const char* method, const A&... args) {
    return detail::callPython([&]() -> boost::future<R> {
        try {
            py::tuple converted = py::make_tuple(detail::argumentToPython(args)...);
            py::object function = service.get().attr(method);
            py::object result = python::callInsideWith(function, converted);
            return pyFutToTavo<R>(result);
        } catch (py::error_already_set& e) {
            throwMappedPythonError(e);
        }
    });
}

// Wraps `service` in a new trampoline and registers it with the server under
// the names of the service interface it implements. Runs under the
// interpreter lock. None is refused: it would be served, and every request
// would fail on it.
template <class Trampoline, class Service, bool Flag>
void registerService(tavo::rr::Server& server, const std::string& name, py::object& service) {
    if (service.is_none()) {
        throw py::type_error("registerService: service must be the object that implements the interface, not None");
    }
    std::shared_ptr<tavo::rr::RrEntity> entity(new Trampoline(service));
    const std::string libraryName = TavoTypeTraits<Service, Flag>::libraryName;
    const std::string typeName = TavoTypeTraits<Service, Flag>::name;
    server.registerService(name, entity, libraryName, typeName);
}

// ---------------------------------------------------------------------------
// Client delegates

// Owns a client of the middleware and passes every call on to it. The
// client is deleted and closed without the interpreter lock: both wait for
// middleware threads that may be waiting for it (a connection listener). It
// is shared only with the end-of-program hook that closes clients still
// open.
template <class Client>
class ClientDelegate : public virtual rr::ClientRrEntityBaseDelegate {
public:
    explicit ClientDelegate(std::unique_ptr<Client> client) : owned_(python::gilFreeShared(std::move(client))) {
        LiveEntities::instance().add(owned_);
    }

    // Dropping the client fails its pending calls as closing does.
    ~ClientDelegate() override {
        owned_.reset();
        if (python::holdsGil()) {
            const python::detail::Releasing releasing;
            python::withoutGil([] { deliverFailures(); });
        } else {
            deliverFailures();
        }
    }

    void close() override {
        python::lasting([this] { owned_->close(); });
        python::withoutGil([] { deliverFailures(); });
        LiveEntities::instance().closed(owned_.get());
    }

    FutureDelegate<void, void> asyncConnect() override {
        return python::withoutGil([this] {
            return FutureDelegate<void, void>(static_cast<tavo::rr::ClientRrEntity&>(*owned_).asyncConnect());
        });
    }

    tavo::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) override {
        return owned_->registerConnectionListener(listener);
    }

    std::shared_ptr<Tavo> getTavo() const override { return owned_->getTavo(); }

protected:
    Client& client() { return *owned_; }

private:
    // The asyncio futures of this thread's calls get their outcome on its
    // loop executor. Once the calls have failed, the failures are handed to
    // their futures before the program goes on: an event loop that ends right
    // after (asyncio.run returning) still completes them, and asyncio reports
    // those nobody awaited, instead of leaving them pending for good.
    static void deliverFailures() { util::catchUpThreadLocalLoopExecutor(std::chrono::milliseconds(500)); }

    std::shared_ptr<Client> owned_;
};

// A command method of a client delegate as Python calls it: the delegate by
// reference (None is refused), the call without the interpreter lock, and
// on the main thread a wait for the reply that Ctrl-C interrupts, abandoning
// the call.
template <class Delegate, class R, class... A>
auto command(R (Delegate::*method)(A...)) {
    return [method](Delegate& self, A... args) -> R {
        return python::blocking([&]() -> R { return (self.*method)(std::forward<A>(args)...); });
    };
}

// What a future-returning client method gives Python.
template <class Tag, class T>
std::unique_ptr<FutureDelegate<T, Tag>> futureOf(boost::future<T> future) {
    return std::make_unique<FutureDelegate<T, Tag>>(std::move(future));
}

// What staticGetClient hands to Python: a new object of the delegate's own
// class that owns it, while signatures show the base class of all client
// delegates. It is not passed as a pointer to that base: pybind11 would move
// the base's holder into the derived class's instance as if it were the
// derived holder, and under virtual inheritance the two pointers differ.
template <class Delegate>
struct NewClient {
    std::unique_ptr<Delegate> delegate;
};

// The module function staticGetClient of a client submodule: a client of the
// factory wrapped in its delegate, or None.
template <class Delegate, class Client>
void defStaticGetClient(py::module_& m) {
    m.def(
        "staticGetClient",
        [](KorrFactory& factory, const Uri& uri, const python::RrQoSList& qos,
           const std::map<std::string, std::string>& properties) -> NewClient<Delegate> {
            return python::lasting([&]() -> NewClient<Delegate> {
                std::unique_ptr<Client> client = factory.getClient<Client>(uri, qos, properties);
                if (!client) return {};
                return {std::make_unique<Delegate>(std::move(client))};
            });
        },
        "Return new instance of Client Rr Entity delegate");
}

// The Python class of a client delegate with the operations every client
// has; the generated binding adds the interface's methods.
template <class Delegate>
py::class_<Delegate, rr::ClientRrEntityBaseDelegate> bindClient(py::module_& m, const char* name) {
    py::class_<Delegate, rr::ClientRrEntityBaseDelegate> cls(m, name);
    cls.def("asyncConnect", onObject<Delegate>(&Delegate::asyncConnect), "Explicit connect request")
        .def("close", onObject<Delegate>(&Delegate::close), "Close this instance and release all resources")
        .def(
            "registerConnectionListener",
            [](Delegate& self, PyCallback<bool> listener) {
                // Called on a middleware thread; it takes the interpreter lock
                // itself and stays away from an interpreter that is ending.
                PyCallable callable(std::move(listener.function));
                return self.registerConnectionListener([callable](bool connected) { callable(connected); });
            },
            "Register connection listener")
        .def("getTavo", onObject<Delegate>(&Delegate::getTavo), "Return reference to the Tavo owning this entity")
        .def("serviceDescription", onObject<Delegate>(&Delegate::serviceDescription),
             "Return description of this service in XML format");
    return cls;
}

// The registerService function of a service submodule.
template <class Trampoline, class Service, bool Flag>
void defRegisterService(py::module_& m) {
    m.def("registerService", &registerService<Trampoline, Service, Flag>, "Internal registration of the service");
}

}  // namespace quon::tavo::bindings

namespace pybind11::detail {

template <class Delegate>
struct type_caster<quon::tavo::bindings::NewClient<Delegate>> {
    static constexpr auto name = make_caster<quon::tavo::bindings::rr::ClientRrEntityBaseDelegate>::name;

    static handle cast(quon::tavo::bindings::NewClient<Delegate>&& client, return_value_policy policy, handle parent) {
        return make_caster<std::unique_ptr<Delegate>>::cast(std::move(client.delegate), policy, parent);
    }
};

}  // namespace pybind11::detail
