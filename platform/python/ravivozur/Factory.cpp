// The ravivozur module's factory and request/reply server.
#include <chrono>
#include <list>
#include <mutex>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <ravivozur/Ravivozur.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/rr/Server.hpp>

#include "Parts.hpp"

namespace py = pybind11;
using namespace quon::tavo;
using quon::tavo::python::onObject;

namespace {

// Servers handed to Python. They are closed when the program ends, once the
// middleware's threads keep out of Python: a request that comes meanwhile is
// refused, and one being served has returned. The plug-ins' end work follows
// (OPC UA sessions are closed on their servers) here rather than in the exit
// handlers, which a program ended by an uncaught KeyboardInterrupt never
// runs. This hook is registered before those of the interface modules, which
// import this one first, so it runs after they have closed their entities.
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
    // The end of the program (atProgramEnd), the gate closed.
    void closeAll() {
        std::list<std::weak_ptr<rr::Server>> servers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            servers.swap(servers_);
        }
        quon::tavo::python::withoutGil([&servers] {
            for (auto& weak : servers) {
                if (auto server = weak.lock()) {
                    try {
                        server->close();
                    } catch (...) {
                        // Closing at the end of the program: nobody is left to tell.
                    }
                }
            }
            endPlugins();
        });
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
        if (quon::tavo::python::PythonGate::instance().abandoned()) {
            // A service that the end gave up on may still be running: the
            // server stays, as GilFreeDelete leaves an entity.
            new std::shared_ptr<rr::Server>(std::move(server));
            return;
        }
        if (quon::tavo::python::holdsGil()) {
            const quon::tavo::python::detail::Releasing releasing;
            quon::tavo::python::lasting([this] { server.reset(); });
        } else {
            server.reset();
        }
    }
};

std::shared_ptr<rr::Server> getServer(KorrFactory& factory, const Uri& uri) {
    std::shared_ptr<rr::Server> server = quon::tavo::python::lasting([&] { return factory.getServer(uri); });
    if (!server) return nullptr;
    std::shared_ptr<rr::Server> owner(server.get(), ServerRelease{server});
    LiveServers::instance().add(owner);
    return owner;
}

}  // namespace

void ravivozur::registerFactory(py::module_& m) {
    py::class_<Tavo, std::shared_ptr<Tavo>>(m, "Tavo")
        .def("getDefaultProperties", onObject<Tavo>(&Tavo::getDefaultProperties))
        .def("middleware", onObject<Tavo>(&Tavo::middleware));

    // The factory hands out entities only through the interface modules'
    // typed statics; here it is found and passed on.
    py::class_<KorrFactory, std::unique_ptr<KorrFactory, py::nodelete>>(m, "KorrFactory")
        .def_static("getInstance", &KorrFactory::getInstance, py::return_value_policy::reference)
        .def(
            "getTavo",
            [](KorrFactory& f, const Uri& uri) { return quon::tavo::python::withoutGil([&] { return f.getTavo(uri); }); },
            py::arg("uri"))
        .def("getServer", &getServer, py::arg("uri"), "A new request/reply server bound at the URI's authority");
    registerRequestReply(m);
    quon::tavo::python::atProgramEnd([] { LiveServers::instance().closeAll(); });
}
