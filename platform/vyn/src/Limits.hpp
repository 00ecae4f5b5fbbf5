#pragma once
// The limits on what peers may cost a process. They are properties of the
// vyn middleware instance, read once when it is made (sockets of every entity
// share them); one table, so that the instance and the check of entity
// properties agree on names, defaults and ranges.
#include <climits>

#include <tavo/TavoProperties.hpp>
#include <tavo/util/Properties.hpp>

namespace quon::tavo::vyn::detail {

struct InstanceLimit {
    const char* key;
    long defaultValue;
    long maxValue;
};

// ZeroMQ's high-water marks are ints, and 0 would mean no limit at all.
inline constexpr InstanceLimit MAX_MESSAGE_SIZE{"vyn.maxMessageSize", 64L * 1024 * 1024, LONG_MAX};
inline constexpr InstanceLimit SEND_HIGH_WATER_MARK{"vyn.ps.sendHighWaterMark", 100000, INT_MAX};
inline constexpr InstanceLimit RECEIVE_HIGH_WATER_MARK{"vyn.ps.receiveHighWaterMark", 100000, INT_MAX};
inline constexpr const InstanceLimit* INSTANCE_LIMITS[] = {&MAX_MESSAGE_SIZE, &SEND_HIGH_WATER_MARK,
                                                           &RECEIVE_HIGH_WATER_MARK};

// The value given, from 1 to the limit's maximum, or its default; throws
// TavoException "Invalid value for property <key>: <value>" for anything else.
inline long limitValue(const Properties& properties, const InstanceLimit& limit) {
    return util::getLongProperty(properties, limit.key, limit.defaultValue, 1, limit.maxValue);
}

}  // namespace quon::tavo::vyn::detail
