#pragma once
// The limits on what peers may cost a process. They are properties of the
// vyn middleware instance, read once when it is made (sockets of every entity
// share them); one table, so that the instance and the check of entity
// properties agree on names, defaults and ranges.
#include <chrono>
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

// How long what a socket holds still goes out once it has closed: samples
// still queued when the last publisher of an endpoint leaves, replies that a
// closing server sent. The end of the process waits that long at most.
inline constexpr std::chrono::milliseconds PUB_LINGER_MS{500};
inline constexpr std::chrono::milliseconds REPLY_LINGER_MS{500};

// The value given, from 1 to the limit's maximum, or its default; throws
// TavoException "Invalid value for property <key>: <value>" for anything else.
inline long limitValue(const Properties& properties, const InstanceLimit& limit) {
    return util::getLongProperty(properties, limit.key, limit.defaultValue, 1, limit.maxValue);
}

}  // namespace quon::tavo::vyn::detail
