// Python module of the middleware layer: the classes that interface modules
// take and return without defining them, and the translation of the layer's
// exceptions.
#include <chrono>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>
#include <pybind11/chrono.h>

#include <ravivozur/Ravivozur.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Subscription.hpp>
#include <tavo/rr/da/DataAccess.hpp>
#include <tavo/types/Timestamp.hpp>

#include "Parts.hpp"

namespace py = pybind11;
using namespace quon::tavo;
using quon::tavo::python::onObject;

namespace {

// Builds the ravivozur module: exceptions first, then Uri, the QoS lists, the factory with
// request/reply, and last the subscription and data-access classes. Native exceptions that leave a
// bound call pass through the translator set up here and arrive as Python classes under
// TavoException. The order of registration matters, since a base class must be known before a
// class that names it. Calls that close an entity go through lasting, so callbacks waiting for the
// interpreter lock can finish.
void registerExceptions(py::module_& m) {
    // Static because the translator below is a lambda without captures and can reach only objects
    // of static duration. This one comes first, as the others take it as their Python base:
    // `except TavoException` also catches a TimeoutException, and `except RuntimeError` catches
    // them all.
    static py::exception<TavoException> tavo(m, "TavoException", PyExc_RuntimeError);
    static py::exception<TimeoutException> timeout(m, "TimeoutException", tavo.ptr());
    static py::exception<IllegalStateException> illegal(m, "IllegalStateException", tavo.ptr());
    static py::exception<HashMismatchException> hash(m, "HashMismatchException", tavo.ptr());
    static py::exception<DataEntityNullException> null(m, "DataEntityNullException", tavo.ptr());
    static py::exception<UnhandledRemoteException> remote(m, "UnhandledRemoteException", tavo.ptr());
    // One translator, most derived first: pybind11 would otherwise stop at
    // whichever class was registered last.
    py::register_exception_translator([](std::exception_ptr p) {
        // An exception that no clause matches leaves the lambda again, and pybind11 passes it to
        // the next translator.
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const TimeoutException& e) {
            // Only sets the Python error, with what() as its text; nothing is thrown from here.
            timeout(e.what());
        } catch (const IllegalStateException& e) {
            illegal(e.what());
        } catch (const HashMismatchException& e) {
            hash(e.what());
        } catch (const DataEntityNullException& e) {
            null(e.what());
        } catch (const UnhandledRemoteException& e) {
            remote(e.what());
        } catch (const TavoException& e) {
            // Must stay last, as it takes every remaining subclass too. A new subclass without a
            // clause above reaches Python as a plain TavoException; to keep its own name it needs
            // a Python class and a clause before this one.
            tavo(e.what());
        }
    });
}


}  // namespace

PYBIND11_MODULE(ravivozur, m) {
    m.doc() = "Classes of the tavo middleware layer";
    // Called for its effect at import, the result being dropped, so that the gate is there before
    // any bound call asks for it.
    quon::tavo::python::PythonGate::instance();
    registerExceptions(m);
    // Follows the registration of the translator, an order that ModVuqif keeps as well; pybind11
    // asks the translator registered last first.
    quon::tavo::python::quietFailuresOnceEnding();

    // The hash is that of the text, so Uris that compare equal must also give the same string(),
    // or dictionaries and sets would treat them as different keys.
    py::class_<Uri>(m, "Uri")
        .def(py::init<const std::string&>(), py::arg("text"))
        .def("__str__", onObject<Uri>(&Uri::string))
        .def("__repr__", [](const Uri& u) { return "Uri('" + u.string() + "')"; })
        .def("scheme", onObject<Uri>(&Uri::scheme))
        .def("host", onObject<Uri>(&Uri::host))
        .def("port", onObject<Uri>(&Uri::port))
        .def("path", onObject<Uri>(&Uri::path))
        .def("__eq__", [](const Uri& a, const Uri& b) { return a == b; })
        .def("__hash__", [](const Uri& u) { return py::hash(py::str(u.string())); });
    // Lets a str stand where a Uri is expected, as in getServer, by calling the constructor bound
    // above. When the constructor refuses the text, pybind11 drops that error and the call fails
    // with TypeError; a program that wants the UriSyntaxError builds the Uri itself.
    py::implicitly_convertible<std::string, Uri>();
    // Registered after registerExceptions, so its translator is asked before the one for
    // TavoException.
    py::register_exception<UriSyntaxError>(m, "UriSyntaxError", PyExc_ValueError);

    ravivozur::registerQoS(m);

    // Also registers the request/reply types. A second call of registerRequestReply from here
    // would make the import fail, because pybind11 refuses to register a type twice.
    ravivozur::registerFactory(m);

    // The enumerators are plain names of the ps namespace in C++, but Python reaches them through
    // the class, as InstanceState.ALIVE.
    py::enum_<ps::InstanceState>(m, "InstanceState")
        .value("ALIVE", ps::ALIVE)
        .value("NOT_ALIVE", ps::NOT_ALIVE)
        .value("ANY", ps::ANY);
    py::enum_<ps::InstanceEvent>(m, "InstanceEvent")
        .value("CREATED", ps::CREATED)
        .value("UPDATED", ps::UPDATED)
        .value("REMOVED", ps::REMOVED);

    // Removing a registration waits for a callback of it that is running,
    // which may be waiting for the lock.
    py::class_<ps::Subscription, quon::tavo::python::SubscriptionHolder>(m, "Subscription")
        .def(
            "close", [](ps::Subscription& s) { quon::tavo::python::lasting([&] { s.close(); }); },
            "Remove the registration")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ps::Subscription& s, py::args) { quon::tavo::python::lasting([&] { s.close(); }); });

    py::class_<types::Timestamp, std::shared_ptr<types::Timestamp>>(m, "Timestamp", py::multiple_inheritance())
        .def("getTimestamp", onObject<types::Timestamp>(&types::Timestamp::getTimestamp), "Return timestamp")
        .def("setTimestamp", onObject<types::Timestamp>(&types::Timestamp::setTimestamp), "Set timestamp");

    // Uses the default unique_ptr holder, unlike the shared classes around it: the Python object
    // is the sole owner, and native code cannot share it.
    py::class_<rr::da::SampleInfo>(m, "SampleInfo")
        .def(py::init<>())
        .def_readwrite("valid", &rr::da::SampleInfo::valid)
        .def_readwrite("sourceTimestamp", &rr::da::SampleInfo::sourceTimestamp)
        .def_readwrite("sequence", &rr::da::SampleInfo::sequence);

    py::class_<rr::da::DataAccessSync, std::shared_ptr<rr::da::DataAccessSync>>(m, "DataAccessSync",
                                                                               py::multiple_inheritance())
        .def("close", [](rr::da::DataAccessSync& a) { quon::tavo::python::lasting([&] { a.close(); }); })
        .def("getTavo", [](const rr::da::DataAccessSync& a) { return a.getTavo(); });
    // A data-access object is what `ref()` yields the client from; the
    // stand-in is its own.
    py::class_<rr::da::LocalDataAccess, rr::da::DataAccessSync, std::shared_ptr<rr::da::LocalDataAccess>>(
        m, "LocalDataAccess", py::multiple_inheritance())
        .def(py::init<std::shared_ptr<Tavo>>(), py::arg("tavo"))
        .def("ref", [](py::object self) { return self; })
        .def("writes", onObject<rr::da::LocalDataAccess>(&rr::da::LocalDataAccess::writes))
        .def("lastEntityAddress",
             [](const rr::da::LocalDataAccess& a) { return reinterpret_cast<std::uintptr_t>(a.lastEntity()); });
}
