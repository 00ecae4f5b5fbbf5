// A module that uses the libraries, for a plug-in host (StationEndHost.cpp):
//   <vyn.ps URI> <dds.ps URI> <vyn.rr CplcCmds URI> <vyn.rr URI of its server> [<opc.ps URI>]
// makes the station of these URIs, warms it until told to end, says
// "ending" and hands the station's last work to its host, or, given no way
// to hand it over, keeps the station in a static object of its own.
#include <exception>
#include <string>

#include "ProgramLines.hpp"
#include "Station.hpp"
#include "StationHandOver.hpp"

namespace {

void lastWork(void* station) { delete static_cast<kesh::endings::Station*>(station); }

kesh::endings::HeldLastWork kept;

}  // namespace

extern "C" int kesh_station_end_run(int argc, char** argv, kesh::endings::Hold* hold) {
    using kesh::endings::say;
    if (argc != 4 && argc != 5) {
        say("failed: the station takes four or five URIs");
        return 2;
    }
    try {
        auto* station = new kesh::endings::Station({argv[0], argv[1], argv[2], argv[3], argc == 5 ? argv[4] : ""});
        kesh::endings::warmUntilTold(*station);
        say("ending");
        if (hold != nullptr) {
            hold(&lastWork, station);
        } else {
            kept.hold(&lastWork, station);
        }
        return 0;
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
