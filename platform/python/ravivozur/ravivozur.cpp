// Python module of the middleware layer: the classes that interface modules
// take and return without defining them, and the translation of the layer's
// exceptions.
#include <chrono>
#include <list>
#include <mutex>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>
#include <pybind11/chrono.h>

#include <ravivozur/Ravivozur.hpp>
#include <ravivozur/Rr.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Subscription.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/da/DataAccess.hpp>
#include <tavo/types/Timestamp.hpp>

namespace py = pybind11;
using namespace quon::tavo;
using quon::tavo::python::GilFreeDelete;
using quon::tavo::python::onObject;
using quon::tavo::python::PsQoSList;
using quon::tavo::python::RrQoSList;

namespace {

void registerExceptions(py::module_& m) {
    static py::exception<TavoException> tavo(m, "TavoException", PyExc_RuntimeError);
    static py::exception<TimeoutException> timeout(m, "TimeoutException", tavo.ptr());
    static py::exception<IllegalStateException> illegal(m, "IllegalStateException", tavo.ptr());
    static py::exception<HashMismatchException> hash(m, "HashMismatchException", tavo.ptr());
    static py::exception<DataEntityNullException> null(m, "DataEntityNullException", tavo.ptr());
    static py::exception<UnhandledRemoteException> remote(m, "UnhandledRemoteException", tavo.ptr());
    // One translator, most derived first: pybind11 would otherwise stop at
    // whichever class was registered last.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const TimeoutException& e) {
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
            tavo(e.what());
        }
    });
}

// Servers handed to Python. They are closed when the program ends, while the
// interpreter can still run the Python services they are serving.
class LiveServers {
public:
    static LiveServers& instance() {
        static auto* servers = new LiveServers();  // outlives static destruction
        return *servers;
    }
    void add(const std::shared_ptr<rr::Server>& server) {
        std::lock_guard<std::mutex> lock(mutex_);
        servers_.remove_if([](const std::weak_ptr<rr::Server>& s) { return s.expired(); });
        servers_.push_back(server);
    }
    void closeAll() {
        std::list<std::weak_ptr<rr::Server>> servers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            servers.swap(servers_);
        }
        py::gil_scoped_release release;
        for (auto& weak : servers) {
            if (auto server = weak.lock()) {
                try {
                    server->close();
                } catch (...) {
                    // Closing at the end of the program: nobody is left to tell.
                }
            }
        }
    }

private:
    std::mutex mutex_;
    std::list<std::weak_ptr<rr::Server>> servers_;
};

// Python's owner of a server. Closing or destroying a server waits for the
// request it is serving, which may be a Python service waiting for the
// interpreter lock: both happen without it.
struct ServerRelease {
    std::shared_ptr<rr::Server> server;
    void operator()(rr::Server*) {
        if (quon::tavo::python::holdsGil()) {
            py::gil_scoped_release release;
            server.reset();
        } else {
            server.reset();
        }
    }
};

std::shared_ptr<rr::Server> getServer(KorrFactory& factory, const Uri& uri) {
    std::shared_ptr<rr::Server> server;
    {
        py::gil_scoped_release release;
        server = factory.getServer(uri);
    }
    if (!server) return nullptr;
    std::shared_ptr<rr::Server> owner(server.get(), ServerRelease{server});
    LiveServers::instance().add(owner);
    return owner;
}

void registerRequestReply(py::module_& m) {
    namespace b = quon::tavo::bindings;
    py::class_<quon::tavo::rr::Server, std::shared_ptr<quon::tavo::rr::Server>>(m, "Server")
        .def("unregisterService", onObject<quon::tavo::rr::Server>(&quon::tavo::rr::Server::unregisterService), py::arg("name"),
             py::call_guard<py::gil_scoped_release>())
        .def("close", onObject<quon::tavo::rr::Server>(&quon::tavo::rr::Server::close), "Stop serving and let every service go",
             py::call_guard<py::gil_scoped_release>())
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](quon::tavo::rr::Server& s, py::args) {
            py::gil_scoped_release release;
            s.close();
        });

    py::class_<quon::tavo::rr::ListenerRegistration>(m, "ListenerRegistration");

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

    py::class_<b::TavoPythonExceptionObjectPtr>(m, "TavoPythonExceptionObjectPtr")
        .def("throwException", [](const b::TavoPythonExceptionObjectPtr& p) {
            if (p.object) p.object->throwException();
        }, "Raise the exception this holder carries");
    py::class_<b::rr::ClientRrEntityBaseDelegate>(m, "ClientRrEntityBaseDelegate");

    // Reading a future that was handed on, or reading one again.
    py::register_exception<boost::future_uninitialized>(m, "FutureUninitialized", PyExc_RuntimeError);
}

}  // namespace

PYBIND11_MODULE(ravivozur, m) {
    m.doc() = "Classes of the tavo middleware layer";
    registerExceptions(m);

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
    py::implicitly_convertible<std::string, Uri>();
    py::register_exception<UriSyntaxError>(m, "UriSyntaxError", PyExc_ValueError);

    py::class_<ps::qos::QoS, std::shared_ptr<ps::qos::QoS>>(m, "QoS");
    py::class_<ps::qos::DurationBasedQoS, ps::qos::QoS, std::shared_ptr<ps::qos::DurationBasedQoS>>(
        m, "DurationBasedQoS", py::multiple_inheritance())
        .def("getDuration", onObject<ps::qos::DurationBasedQoS>(&ps::qos::DurationBasedQoS::getDuration));
    py::class_<ps::qos::Latency, ps::qos::DurationBasedQoS, std::shared_ptr<ps::qos::Latency>>(
        m, "Latency", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"));
    py::class_<ps::qos::Deadline, ps::qos::DurationBasedQoS, std::shared_ptr<ps::qos::Deadline>>(
        m, "Deadline", py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"));
    // Registered for every module, not module-local as pybind11 makes a
    // vector of unregistered elements: the interface modules then name the
    // class in their signatures and take it as it is.
    py::bind_vector<PsQoSList>(m, "PsQoSList", py::module_local(false));

    py::class_<rr::qos::QoS, std::shared_ptr<rr::qos::QoS>>(m, "RrQoS");
    py::class_<rr::qos::ReplyTime, rr::qos::QoS, std::shared_ptr<rr::qos::ReplyTime>>(m, "ReplyTime",
                                                                                       py::multiple_inheritance())
        .def(py::init<std::chrono::milliseconds>(), py::arg("duration"))
        .def("getDuration", onObject<rr::qos::ReplyTime>(&rr::qos::ReplyTime::getDuration));
    py::bind_vector<RrQoSList>(m, "RrQoSList", py::module_local(false));

    py::class_<Tavo, std::shared_ptr<Tavo>>(m, "Tavo")
        .def("getDefaultProperties", onObject<Tavo>(&Tavo::getDefaultProperties))
        .def("middleware", onObject<Tavo>(&Tavo::middleware));

    // The factory hands out entities only through the interface modules'
    // typed statics; here it is found and passed on.
    py::class_<KorrFactory, std::unique_ptr<KorrFactory, py::nodelete>>(m, "KorrFactory")
        .def_static("getInstance", &KorrFactory::getInstance, py::return_value_policy::reference)
        .def("getTavo", onObject<KorrFactory>(&KorrFactory::getTavo), py::arg("uri"), py::call_guard<py::gil_scoped_release>())
        .def("getServer", &getServer, py::arg("uri"), "A new request/reply server bound at the URI's authority");
    registerRequestReply(m);
    py::module_::import("atexit").attr("register")(py::cpp_function([] { LiveServers::instance().closeAll(); }));

    py::enum_<ps::InstanceState>(m, "InstanceState")
        .value("ALIVE", ps::ALIVE)
        .value("NOT_ALIVE", ps::NOT_ALIVE)
        .value("ANY", ps::ANY);
    py::enum_<ps::InstanceEvent>(m, "InstanceEvent")
        .value("CREATED", ps::CREATED)
        .value("UPDATED", ps::UPDATED)
        .value("REMOVED", ps::REMOVED);

    py::class_<ps::Subscription, quon::tavo::python::SubscriptionHolder>(m, "Subscription")
        .def("close", onObject<ps::Subscription>(&ps::Subscription::close), "Remove the registration",
             py::call_guard<py::gil_scoped_release>())
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](ps::Subscription& s, py::args) {
            py::gil_scoped_release release;
            s.close();
        });

    py::class_<types::Timestamp, std::shared_ptr<types::Timestamp>>(m, "Timestamp", py::multiple_inheritance())
        .def("getTimestamp", onObject<types::Timestamp>(&types::Timestamp::getTimestamp), "Return timestamp")
        .def("setTimestamp", onObject<types::Timestamp>(&types::Timestamp::setTimestamp), "Set timestamp");

    py::class_<rr::da::SampleInfo>(m, "SampleInfo")
        .def(py::init<>())
        .def_readwrite("valid", &rr::da::SampleInfo::valid)
        .def_readwrite("sourceTimestamp", &rr::da::SampleInfo::sourceTimestamp)
        .def_readwrite("sequence", &rr::da::SampleInfo::sequence);

    py::class_<rr::da::DataAccessSync, std::shared_ptr<rr::da::DataAccessSync>>(m, "DataAccessSync",
                                                                               py::multiple_inheritance())
        .def(
            "close", [](rr::da::DataAccessSync& a) { a.close(); }, py::call_guard<py::gil_scoped_release>())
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
