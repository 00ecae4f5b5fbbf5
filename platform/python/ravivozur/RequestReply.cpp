// The ravivozur module's request/reply types: the server, futures and the
// holders that client delegates hand to Python.
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/chrono.h>

#include <ravivozur/Ravivozur.hpp>
#include <ravivozur/Rr.hpp>
#include <tavo/rr/Server.hpp>

#include "Parts.hpp"

namespace py = pybind11;
using quon::tavo::python::onObject;

// Registers what request/reply calls hand to Python: servers, futures, exception holders and the
// client delegates' base. registerFactory calls it, so the classes exist before a program can call
// getServer. The Server holder is the shared_ptr that getServer returns, whose deleter does the
// release. Calls on a server that may wait go through lasting, so a service that needs the
// interpreter lock can finish. Leaving a `with` block closes the server and lets an exception from
// the block continue, since __exit__ returns None.
void ravivozur::registerRequestReply(py::module_& m) {
    namespace b = quon::tavo::bindings;
    using quon::tavo::python::lasting;
    // Both wait for a request being served, which may be a Python service
    // waiting for the lock.
    py::class_<quon::tavo::rr::Server, std::shared_ptr<quon::tavo::rr::Server>>(m, "Server")
        .def(
            "unregisterService",
            [](quon::tavo::rr::Server& s, const std::string& name) { lasting([&] { s.unregisterService(name); }); },
            py::arg("name"))
        .def(
            "close", [](quon::tavo::rr::Server& s) { lasting([&] { s.close(); }); },
            "Stop serving and let every service go")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](quon::tavo::rr::Server& s, py::args) { lasting([&] { s.close(); }); });

    // Has neither constructor nor methods, so Python can only keep it or let it go. Under the
    // default unique_ptr holder, letting the Python object go destroys the native one.
    py::class_<quon::tavo::rr::ListenerRegistration>(m, "ListenerRegistration");

    // Registered ahead of the futures: pybind11 composes a signature when the method is defined,
    // and shows the C++ name of a type it does not know yet.
    py::enum_<boost::future_status>(m, "FutureStatus")
        .value("ready", boost::future_status::ready)
        .value("timeout", boost::future_status::timeout)
        .value("deferred", boost::future_status::deferred);
    py::class_<b::FutureBaseDelegate>(m, "FutureBaseDelegate")
        .def("valid", onObject<b::FutureBaseDelegate>(&b::FutureBaseDelegate::valid), "Whether the future holds a result or will")
        .def("wait", onObject<b::FutureBaseDelegate>(&b::FutureBaseDelegate::wait), "Wait until the result is there")
        .def("wait_for", onObject<b::FutureBaseDelegate>(&b::FutureBaseDelegate::wait_for), py::arg("timeout"),
             "Wait at most timeout for the result");
    b::bindFuture<void, void>(m, "FutureVoid");
    b::bindFuture<std::string, std::string>(m, "FutureString");

    // ModVuqif's _cpp_exception_factory returns this holder by value, which works only because
    // that module imports this one first.
    py::class_<b::TavoPythonExceptionObjectPtr>(m, "TavoPythonExceptionObjectPtr")
        .def("throwException", [](const b::TavoPythonExceptionObjectPtr& p) {
            // An empty holder raises nothing and the call returns None. Otherwise the native
            // exception goes through the translators: a VuqExceptionObject made with "x" reaches
            // Python as a VuqException with the text "x".
            if (p.object) p.object->throwException();
        }, "Raise the exception this holder carries");
    py::class_<b::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate");

    // Reading a future that was handed on, or reading one again.
    py::register_exception<boost::future_uninitialized>(m, "FutureUninitialized", PyExc_RuntimeError);
}

