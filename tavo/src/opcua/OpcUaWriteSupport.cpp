#include <tavo/ps/internal/OpcUaWriteSupport.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

SourceTime toSourceTime(double seconds) {
    const double intervals = seconds * 1e7;
    const double ticks = std::floor(intervals);
    // The DateTime must hold ticks plus the 1601 offset; beyond that the cast
    // below would be undefined.
    constexpr double limit = 9.0e18;
    if (!std::isfinite(ticks) || ticks > limit - static_cast<double>(UA_DATETIME_UNIX_EPOCH) || ticks < -limit) {
        throw std::invalid_argument("source timestamp out of range: " + std::to_string(seconds));
    }
    double picoseconds = (intervals - ticks) * 1e4;
    if (picoseconds > 9999.0) picoseconds = 9999.0;  // rounding of a remainder just below one interval
    SourceTime result;
    result.dateTime = static_cast<UA_DateTime>(ticks) + UA_DATETIME_UNIX_EPOCH;
    result.picoseconds = static_cast<UA_UInt16>(picoseconds);
    return result;
}

std::string statusText(UA_StatusCode code) {
    const char* name = UA_StatusCode_name(code);
    if (std::strcmp(name, "Unknown StatusCode") != 0) return name;
    char value[24];
    std::snprintf(value, sizeof value, " (0x%08X)", static_cast<unsigned>(code));
    return std::string(name) + value;
}

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
