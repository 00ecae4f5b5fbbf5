// A station (Station.hpp) whose last work comes in the program's own exit
// work, held as the holding shape says. Until its standard input says "end"
// it publishes its warm-up samples; then it ends as the shape says.
//   <shape> <vyn.ps URI> <dds.ps URI> <vyn.rr CplcCmds URI> <vyn.rr URI of its server> [<opc.ps URI>]
// Shapes: "locals" (main()'s locals), "static" (a function-local static),
// "global" (a global made before main()), "holder" (a namespace-scope
// holder set in main()), "atexit_before" and "atexit_after" (a handler
// registered before or after the first make), "exit" (a holder, exit(7)
// from main()), "exit_thread" (a holder, exit(7) from another thread), and
// "after_the_libraries" (never destroyed until the libraries' own last exit
// work, which a thread of the program may still meet: a check registered
// there after the first make runs after the plug-ins' ends).
// Says what the station says, and "ending" as main() ends.
// Returns 3 from main(), or exits with 7.
#include <tavo/util/ListenerThreads.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"
#include "Station.hpp"

using kesh::endings::say;
using kesh::endings::Station;
using kesh::endings::warmUntilTold;

namespace {

constexpr int RETURNED_STATUS = 3;
constexpr int EXIT_STATUS = 7;

std::string shape;
kesh::endings::StationUris uris;

// Set in main() for the holder shapes.
std::unique_ptr<Station> holder;
// The one of after_the_libraries, which no static destruction reaches.
Station* late = nullptr;

// The global shape's station, made before main() when the shape is read from
// the environment there (a global cannot see main()'s arguments).
std::unique_ptr<Station> madeBeforeMain() {
    if (std::getenv("KESH_STATION_END_GLOBAL") == nullptr) return nullptr;
    shape = "global";
    uris = {std::getenv("KESH_STATION_END_VYN"), std::getenv("KESH_STATION_END_DDS"),
            std::getenv("KESH_STATION_END_SERVICE"), std::getenv("KESH_STATION_END_SERVER"),
            std::getenv("KESH_STATION_END_OPCUA") ? std::getenv("KESH_STATION_END_OPCUA") : ""};
    return std::make_unique<Station>(uris);
}

const std::unique_ptr<Station> global = madeBeforeMain();

Station& functionLocal() {
    static Station station(uris);
    return station;
}

int run() {
    if (shape == "locals") {
        Station station(uris);
        warmUntilTold(station);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "static") {
        warmUntilTold(functionLocal());
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "global") {
        warmUntilTold(*global);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "after_the_libraries") {
        late = new Station(uris);
        quon::tavo::util::atLibrariesEnd([] { delete late; });
        warmUntilTold(*late);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "atexit_before") std::atexit([] { holder.reset(); });
    holder = std::make_unique<Station>(uris);
    if (shape == "atexit_after") std::atexit([] { holder.reset(); });
    warmUntilTold(*holder);
    say("ending");
    if (shape == "exit") std::exit(EXIT_STATUS);
    if (shape == "exit_thread") {
        std::thread([] { std::exit(EXIT_STATUS); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        say("exit() did not end the program");
        std::_Exit(1);
    }
    return RETURNED_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
    if (global) return run();
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s <shape> <vyn.ps URI> <dds.ps URI> <vyn.rr URI> <vyn.rr URI> [<opc.ps URI>]\n",
                     argv[0]);
        return 2;
    }
    shape = argv[1];
    uris = {argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : ""};
    try {
        return run();
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
