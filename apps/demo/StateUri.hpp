#pragma once
// Where the station publishes its state variables: over vyn at the state
// port of 127.0.0.1, or over DDS in a domain derived from that port (DDS
// participants keep to 127.0.0.1 themselves).
#include <string>

#include <tavo/Uri.hpp>

namespace demo {

enum class StateMiddleware { Vyn, Dds };

inline quon::tavo::Uri stateUri(StateMiddleware middleware, int port, const char* topic) {
    if (middleware == StateMiddleware::Dds) {
        return quon::tavo::Uri("dds.ps://" + std::to_string(20 + port % 200) + topic);
    }
    return quon::tavo::Uri("vyn.ps://127.0.0.1:" + std::to_string(port) + topic);
}

inline const char* describe(StateMiddleware middleware) {
    return middleware == StateMiddleware::Dds ? "DDS" : "vyn";
}

}  // namespace demo
