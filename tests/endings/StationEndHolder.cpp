// A library of a plug-in host that links none of the libraries: its global
// keeps what it is handed until the library's static objects go.
#include "StationHandOver.hpp"

namespace {

kesh::endings::HeldLastWork held;

}  // namespace

extern "C" void kesh_station_end_hold(kesh::endings::LastWork work, void* station) { held.hold(work, station); }
