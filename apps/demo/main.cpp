// The kesh station demo: one process plays the station (serves the command
// interfaces, publishes its state), this one plays a control client that
// commands it and prints what it gets back. Both end by themselves.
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
    if (argc == 4 && std::string(argv[1]) == "--station") demo::runStation(std::atoi(argv[2]), std::atoi(argv[3]));
    const int commandPort = argc > 1 ? std::atoi(argv[1]) : kesh::testing::freePort();
    const int statePort = argc > 2 ? std::atoi(argv[2]) : kesh::testing::freePort();
    std::cout << "Starting the station: commands on 127.0.0.1:" << commandPort << ", state on 127.0.0.1:" << statePort
              << std::endl;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Ended with SIGTERM once the control side is done.
    kesh::testing::ChildProcess station({self, "--station", std::to_string(commandPort), std::to_string(statePort)},
                                        kesh::testing::ChildProcess::Ending::Terminate);
    // The station writes "ready" once it serves.
    if (!station.waitForLine("ready", std::chrono::seconds(60))) {
        std::cerr << "the station did not start" << std::endl;
        return 1;
    }
    return demo::runControl(commandPort, statePort);
}
