#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavo/TavoProperties.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

namespace quon::tavo::util {

// Wall-clock milliseconds since the Unix epoch: the unit of every timestamp
// that crosses the wire.
int64_t currentTimeMillis();

// Seconds, as the station's data entities carry them.
double timestampToDouble(int64_t millis);
// Rounded to the nearest millisecond, so that a round trip through double
// gives back the same value.
int64_t timestampFromDouble(double seconds);

// A random (version 4) UUID in its 36-character text form.
std::string newUUID();

// Throws TavoException "Invalid value for property <key>: <value>" when the
// value is not a whole decimal number that fits in a long.
long getLongProperty(const Properties& properties, const std::string& key, long defaultValue);

// Accepts true/1/yes/on and false/0/no/off in any case; throws TavoException
// like getLongProperty for anything else.
bool getTavoBoolProperty(const Properties& properties, const std::string& key, bool defaultValue);

// Two lower-case hex digits per byte, e.g. for logging hashes and raw frames.
std::string hexStr(const std::string& bytes);

// The reply time in milliseconds of the last ReplyTime policy in the list,
// or INT32_MAX ("wait for ever") when there is none.
int64_t getReplyTimeQoS(const std::vector<std::shared_ptr<rr::qos::QoS>>& qos);

}  // namespace quon::tavo::util

namespace quon::tavo::ps::detail {

// Identity of a publisher or subscriber instance.
std::string newUUID();

}  // namespace quon::tavo::ps::detail
