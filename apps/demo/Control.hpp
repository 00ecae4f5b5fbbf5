#pragma once

namespace demo {

// Commands the station and prints what comes back; returns the exit status.
int runControl(int commandPort, int statePort);

}  // namespace demo
