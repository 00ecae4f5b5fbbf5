#pragma once

namespace demo {

// A TCP port of 127.0.0.1 that nobody listens on right now.
int freePort();

// Commands the station and prints what comes back; returns the exit status.
int runControl(int commandPort, int statePort);

}  // namespace demo
