#pragma once
// Time as the station's data entities and wire headers carry it.
#include <cstdint>

namespace quon::tavo::util {

// Wall-clock milliseconds since the Unix epoch: the unit of every timestamp
// that crosses the wire.
int64_t currentTimeMillis();

// Seconds, as the station's data entities carry them.
double timestampToDouble(int64_t millis);
// Rounded to the nearest millisecond, so that a round trip through double
// gives back the same value.
int64_t timestampFromDouble(double seconds);

}  // namespace quon::tavo::util
