// The kesh station demo: one process plays the station (serves the command
// interfaces, publishes its state), this one plays a control client that
// commands it and prints what it gets back. Both end by themselves.
//
//   keshif-demo [--dds] [<command port> [<state port>]]
//
// --dds: the state variables go over DDS instead of vyn; commands always go
// over vyn.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>

#include "Control.hpp"
#include "Station.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    demo::StateMiddleware middleware = demo::StateMiddleware::Vyn;
    for (auto it = args.begin(); it != args.end();) {
        if (*it == "--dds") {
            middleware = demo::StateMiddleware::Dds;
            it = args.erase(it);
        } else {
            ++it;
        }
    }
    if (args.size() == 3 && args[0] == "--station") {
        demo::runStation(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), middleware);
    }
    const int commandPort = !args.empty() ? std::atoi(args[0].c_str()) : kesh::testing::freePort();
    const int statePort = args.size() > 1 ? std::atoi(args[1].c_str()) : kesh::testing::freePort();
    std::cout << "Starting the station: commands on 127.0.0.1:" << commandPort << ", state on 127.0.0.1:" << statePort
              << std::endl;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Ended with SIGTERM once the control side is done.
    std::vector<std::string> stationArgs = {self, "--station", std::to_string(commandPort), std::to_string(statePort)};
    if (middleware == demo::StateMiddleware::Dds) stationArgs.push_back("--dds");
    kesh::testing::ChildProcess station(stationArgs, kesh::testing::ChildProcess::Ending::Terminate);
    // The station writes "ready" once it serves.
    if (!station.waitForLine("ready", std::chrono::seconds(60))) {
        std::cerr << "the station did not start" << std::endl;
        return 1;
    }
    return demo::runControl(commandPort, statePort, middleware);
}
