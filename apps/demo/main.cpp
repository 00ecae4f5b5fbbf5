// The kesh station demo: one process plays the station (serves the command
// interfaces, publishes its state), this one plays a control client that
// commands it and prints what it gets back. Both end by themselves.
//
//   keshif-demo [--dds] [<command port> [<state port>]]
//   keshif-demo --station <command port> <state port> [--dds]
//
// --dds: the state variables go over DDS instead of vyn; commands always go
// over vyn. --station runs the station alone, until it is ended.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kesh/process/ChildProcess.hpp>
#include <kesh/process/Domains.hpp>
#include <kesh/process/Ports.hpp>

#include "Control.hpp"
#include "Station.hpp"

namespace {

// Set by the demo for the station it starts: the station ends with it.
constexpr const char* PARENT_VARIABLE = "KESH_DEMO_PARENT";

void usage(std::ostream& out) {
    out << "usage: keshif-demo [--dds] [<command port> [<state port>]]\n"
           "       keshif-demo --station <command port> <state port> [--dds]\n"
           "  Runs the kesh station and a control client that commands it, on 127.0.0.1.\n"
           "  --dds      the state variables go over DDS instead of vyn\n"
           "  --station  run the station alone, until it is ended\n"
           "  Ports are 1 to 65535; those not given are chosen free.\n";
}

// A whole decimal number from 1 to 65535.
std::optional<int> port(const std::string& text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return std::nullopt;
    return value;
}

struct Arguments {
    demo::StateMiddleware middleware = demo::StateMiddleware::Vyn;
    bool station = false;
    std::optional<int> commandPort;
    std::optional<int> statePort;
};

// The arguments, or the reason they are refused.
std::optional<Arguments> parse(std::vector<std::string> args, std::string& refusal) {
    Arguments parsed;
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        if (arg == "--dds") {
            parsed.middleware = demo::StateMiddleware::Dds;
        } else if (arg == "--station" && rest.empty() && !parsed.station) {
            parsed.station = true;
        } else if (!arg.empty() && arg[0] == '-') {
            refusal = "unknown option " + arg;
            return std::nullopt;
        } else {
            rest.push_back(arg);
        }
    }
    if (rest.size() > 2 || (parsed.station && rest.size() != 2)) {
        refusal = parsed.station ? "--station needs a command port and a state port" : "too many arguments";
        return std::nullopt;
    }
    std::optional<int>* ports[] = {&parsed.commandPort, &parsed.statePort};
    for (std::size_t i = 0; i < rest.size(); ++i) {
        *ports[i] = port(rest[i]);
        if (!*ports[i]) {
            refusal = "not a port from 1 to 65535: " + rest[i];
            return std::nullopt;
        }
    }
    // Over vyn both would be bound on 127.0.0.1.
    if (parsed.middleware == demo::StateMiddleware::Vyn && parsed.commandPort && parsed.commandPort == parsed.statePort) {
        refusal = "the command and state ports must differ";
        return std::nullopt;
    }
    return parsed;
}

// A station started by the demo ends when the demo ends, however it ends: a
// demo killed outright must not leave it serving for ever. The death signal
// covers the demo ending from now on; the demo may have ended already,
// between starting the station and this call.
void endWithParent() {
    const char* parent = std::getenv(PARENT_VARIABLE);
    if (parent == nullptr) return;
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        std::perror("keshif-demo: prctl");
        std::exit(1);
    }
    if (std::to_string(::getppid()) != parent) std::exit(0);
}

// A state port of its own; over DDS one whose domain no other demo (or test)
// running now holds, claimed for as long as this process runs.
int freeStatePort(demo::StateMiddleware middleware) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = kesh::process::freePort();
        if (middleware != demo::StateMiddleware::Dds || kesh::process::claimDomain(demo::stateDomain(port))) return port;
    }
    return kesh::process::freePort();
}

int runDemo(const Arguments& arguments) {
    const int commandPort = arguments.commandPort ? *arguments.commandPort : kesh::process::freePort();
    const int statePort = arguments.statePort ? *arguments.statePort : freeStatePort(arguments.middleware);
    std::cout << "Starting the station: " << demo::endpoints(commandPort, statePort, arguments.middleware) << std::endl;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // Ended with SIGTERM once the control side is done, and by the death
    // signal when this process ends otherwise. The signal follows the thread
    // that starts the station: this, the main thread, which lasts as long
    // as the process.
    std::vector<std::string> stationArgs = {self, "--station", std::to_string(commandPort), std::to_string(statePort)};
    if (arguments.middleware == demo::StateMiddleware::Dds) stationArgs.push_back("--dds");
    kesh::process::ChildProcess station(stationArgs, kesh::process::ChildProcess::Ending::Terminate,
                                        {std::string(PARENT_VARIABLE) + "=" + std::to_string(::getpid())});
    // The station writes "ready" once it serves.
    if (!station.waitForLine("ready", std::chrono::seconds(60))) {
        std::cerr << "the station did not start" << std::endl;
        return 1;
    }
    return demo::runControl(commandPort, statePort, arguments.middleware);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        }
    }
    std::string refusal;
    const std::optional<Arguments> arguments = parse(args, refusal);
    if (!arguments) {
        std::cerr << "keshif-demo: " << refusal << "\n";
        usage(std::cerr);
        return 2;
    }
    try {
        if (arguments->station) {
            endWithParent();
            demo::runStation(*arguments->commandPort, *arguments->statePort, arguments->middleware);
        }
        return runDemo(*arguments);
    } catch (const std::exception& e) {
        // Caught, so that unwinding ends the station: an exception left
        // uncaught would abort the demo without ending it.
        std::cerr << "keshif-demo: " << e.what() << std::endl;
        return 1;
    }
}
