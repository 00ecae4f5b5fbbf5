#pragma once
// Where the station publishes its state variables: over vyn at the state
// port of 127.0.0.1, or over DDS in a domain derived from that port (DDS
// participants keep to 127.0.0.1 themselves).
#include <string>

#include <tavo/Uri.hpp>

namespace demo {

enum class StateMiddleware { Vyn, Dds };

// The DDS domain of the state port.
inline int stateDomain(int port) { return 20 + port % 200; }

// The URI of the state variables without their topic.
inline std::string stateLocation(StateMiddleware middleware, int port) {
    if (middleware == StateMiddleware::Dds) return "dds.ps://" + std::to_string(stateDomain(port));
    return "vyn.ps://127.0.0.1:" + std::to_string(port);
}

inline quon::tavo::Uri stateUri(StateMiddleware middleware, int port, const char* topic) {
    return quon::tavo::Uri(stateLocation(middleware, port) + topic);
}

// Where a client finds the station, as the station and the demo say it.
inline std::string endpoints(int commandPort, int statePort, StateMiddleware middleware) {
    return "commands at vyn.rr://127.0.0.1:" + std::to_string(commandPort) + "/<If>Cmds, state at " +
           stateLocation(middleware, statePort) + "/kesh/<unit>/sv";
}

inline const char* describe(StateMiddleware middleware) {
    return middleware == StateMiddleware::Dds ? "DDS" : "vyn";
}

}  // namespace demo
