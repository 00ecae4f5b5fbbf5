#pragma once
#include <cstdint>

#include <tavo/opcua/UaTypes.hpp>

namespace quon::tavo::util {

// Seconds since the Unix epoch of an OPC UA DateTime and its picoseconds.
double unixTimestamp(UA_DateTime time, uint16_t picoseconds);

// The newest timestamp among the results of a read, in seconds since the
// Unix epoch: the source timestamp of each value where present, else its
// server timestamp. 0.0 when no result carries one.
double maxDataTimestamp(const UA_ReadResponse* response);

}  // namespace quon::tavo::util
