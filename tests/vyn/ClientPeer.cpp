// The other process of the client tests:
//
//   kesh_client_peer serve <port> <service>
//       serves the fake GpCmds service at vyn.rr://127.0.0.1:<port>/<service>
//
// It prints "READY" once the service is registered, and ends when its parent
// ends, when it is killed, or after a minute.
#include <sys/prctl.h>

#include <csignal>
#include <iostream>

#include <tavo/vyn/VynServer.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "ClientTestSupport.hpp"

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 3 || args[0] != "serve") {
        std::cerr << "usage: kesh_client_peer serve <port> <service>\n";
        return 1;
    }
    auto tavo = std::make_shared<quon::tavo::VynTavo>();
    quon::tavo::rr::VynServer server(quon::tavo::Uri("vyn.rr://127.0.0.1:" + args[1]), tavo);
    auto service = std::make_shared<clienttest::GpService>(server);
    std::shared_ptr<quon::tavo::rr::VynRrEntity> entity = service;
    server.registerService(args[2], entity);
    std::cout << "READY" << std::endl;
    std::this_thread::sleep_for(std::chrono::minutes(1));
    service->stop();
    return 0;
}
