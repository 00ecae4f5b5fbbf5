#pragma once
// The parts of the ravivozur module, each compiled on its own; the module's
// entry calls them in the order in which its classes must be registered.
#include <pybind11/pybind11.h>

namespace ravivozur {

// The QoS classes of publish/subscribe and request/reply and their lists.
void registerQoS(pybind11::module_& m);

// Tavo, KorrFactory and the request/reply server's owner; servers still
// open at exit are closed. It registers the request/reply types itself.
void registerFactory(pybind11::module_& m);

// The request/reply server, futures and the client delegates' base.
void registerRequestReply(pybind11::module_& m);

}  // namespace ravivozur
