#pragma once

#include "StateUri.hpp"

namespace demo {

// Commands the station and prints what comes back; returns the exit status.
int runControl(int commandPort, int statePort, StateMiddleware middleware);

}  // namespace demo
