#pragma once
// The simulated kesh station of the demo: serves the eight command
// interfaces and publishes the state variables they change.
#include <string>

#include "StateUri.hpp"

namespace demo {

// Serves commands at vyn.rr://127.0.0.1:<commandPort>/<Interface> and
// publishes state at stateUri(middleware, statePort, "/kesh/<sv>") until
// killed.
[[noreturn]] void runStation(int commandPort, int statePort, StateMiddleware middleware);

}  // namespace demo
