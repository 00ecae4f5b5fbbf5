#pragma once
// What the OPC UA publishers share whatever their data type, compiled once
// into libtavo-opcua-ps.
#include <string>

#include <tavo/opcua/UaTypes.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// A source time (seconds since 1970-01-01 00:00 UTC) as an OPC UA DateTime
// and the remainder below its 100 ns in units of 10 ps (0 to 9999). The
// seconds are floored, so a time before 1970 keeps a remainder between 0 and
// one interval. std::invalid_argument for a time that is not a finite number
// or lies outside the range of a DateTime.
struct SourceTime {
    UA_DateTime dateTime;
    UA_UInt16 picoseconds;
};
SourceTime toSourceTime(double seconds);

// The symbolic name of a status code; a code without one also shows its
// value, so that a server's private codes can still be told apart.
std::string statusText(UA_StatusCode code);

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
