// A plug-in host: a program that links none of the libraries and loads,
// with dlopen, a module that uses them (StationEndModule.cpp). The module
// makes a station (Station.hpp) and hands its last work over to the host,
// which keeps it as the holder says:
//   global  <module> <holder library> <station arguments>...
//     in a global of the host, made before main() and so destroyed after
//     everything that the module loaded;
//   library <module> <holder library> <station arguments>...
//     in a global of a library that the host loaded before the module;
//   module <module> <holder library> <station arguments>...
//     nowhere: the module keeps it in a static object of its own.
// Ends with exit(7) once the module has returned; 1 when something cannot
// be loaded, 2 for a wrong use.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "StationHandOver.hpp"

namespace {

kesh::endings::HeldLastWork held;

void holdInGlobal(kesh::endings::LastWork work, void* station) { held.hold(work, station); }

void* symbol(const char* library, const char* name) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    void* found = handle == nullptr ? nullptr : ::dlsym(handle, name);
    if (found == nullptr) {
        std::fprintf(stderr, "cannot load %s from %s: %s\n", name, library, ::dlerror());
        std::exit(1);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string holder = argc > 1 ? argv[1] : "";
    if (argc < 4 || (holder != "global" && holder != "library" && holder != "module")) {
        std::fprintf(stderr, "usage: %s global|library|module <module> <holder library> <station arguments>...\n",
                     argv[0]);
        return 2;
    }
    kesh::endings::Hold* hold = &holdInGlobal;
    if (holder == "library") hold = reinterpret_cast<kesh::endings::Hold*>(symbol(argv[3], "kesh_station_end_hold"));
    if (holder == "module") hold = nullptr;
    auto* run = reinterpret_cast<kesh::endings::RunStation*>(symbol(argv[2], "kesh_station_end_run"));
    const int status = run(argc - 4, argv + 4, hold);
    if (status != 0) return status;
    std::exit(7);
}
