// A server process for the service tests: serves every command interface of
// keshif through the registration entry points, blocking implementations for
// some interfaces and asynchronous ones for the others, plus variants that
// fail in each way a service can. Prints "ready" once it serves.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include <keshif/vyn/KeshifVynTestSupport.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/vyn/VynServer.hpp>

namespace {

using namespace keshif::testing;

template <typename Service>
void serve(quon::tavo::rr::VynServer& server, const std::string& name, const std::string& type, Handler handler) {
    std::shared_ptr<quon::tavo::rr::RrEntity> service = std::make_shared<Service>(std::move(handler));
    server.registerService(name, service, "keshif", "keshif_" + type);
}

// Each interface once, blocking or asynchronous, answering the call's name.
template <typename Blocking, typename Async>
void serveBoth(quon::tavo::rr::VynServer& server, const std::string& interfaceName, bool async) {
    const Handler echo = [](const std::string& call) { return call; };
    if (async) {
        serve<Async>(server, "/" + interfaceName, "Async" + interfaceName, echo);
    } else {
        serve<Blocking>(server, "/" + interfaceName, interfaceName, echo);
    }
}

// A blocking service that takes its time: each call lasts as many
// milliseconds as its argument says, on the server's thread.
class SlowDcsCmds : public keshif::DcsCmds {
public:
    std::string GetConfig(const std::string& ms) override { return take("GetConfig", ms); }
    std::string SetConfig(const std::string& ms) override { return take("SetConfig", ms); }

private:
    static std::string take(const std::string& method, const std::string& ms) {
        usleep(static_cast<useconds_t>(std::stoul(ms)) * 1000);
        return method + " after " + ms + " ms";
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: keshif_test_server <port>\n";
        return 2;
    }
    const std::string uri = std::string("vyn.rr://127.0.0.1:") + argv[1] + "/station";
    auto tavo = std::dynamic_pointer_cast<quon::tavo::VynTavo>(
        quon::tavo::KorrFactory::getInstance().getTavo(quon::tavo::Uri(uri)));
    quon::tavo::rr::VynServer server(quon::tavo::Uri(uri), tavo);

    serveBoth<HandledObpCmds, HandledAsyncObpCmds>(server, "ObpCmds", false);
    serveBoth<HandledGpCmds, HandledAsyncGpCmds>(server, "GpCmds", true);
    serveBoth<HandledCplcCmds, HandledAsyncCplcCmds>(server, "CplcCmds", false);
    serveBoth<HandledRecCmds, HandledAsyncRecCmds>(server, "RecCmds", true);
    serveBoth<HandledDcsCmds, HandledAsyncDcsCmds>(server, "DcsCmds", false);
    serveBoth<HandledCsCmds, HandledAsyncCsCmds>(server, "CsCmds", true);
    serveBoth<HandledHmpsCmds, HandledAsyncHmpsCmds>(server, "HmpsCmds", false);
    serveBoth<HandledPacCmds, HandledAsyncPacCmds>(server, "PacCmds", true);

    serve<HandledGpCmds>(server, "/GpCmds/vuq", "GpCmds",
                         [](const std::string& call) -> std::string { throw vuqif::VuqException("refused " + call); });
    serve<HandledAsyncGpCmds>(server, "/GpCmds/boom", "AsyncGpCmds",
                              [](const std::string&) -> std::string { throw std::runtime_error("boom"); });
    serve<HandledRecCmds>(server, "/RecCmds/null", "RecCmds", [](const std::string&) { return std::string("null"); });
    serve<HandledGpCmds>(server, "/GpCmds/slow", "GpCmds", [](const std::string& call) {
        usleep(300 * 1000);
        return call;
    });
    std::shared_ptr<quon::tavo::rr::RrEntity> slow = std::make_shared<SlowDcsCmds>();
    server.registerService("/DcsCmds/slow", slow, "keshif", "keshif_DcsCmds");

    std::cout << "ready" << std::endl;
    // Serves until the test kills it.
    for (;;) pause();
}
