#pragma once
// Typed look-ups in the properties map handed to every entity.
#include <string>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo::util {

// Throws TavoException "Invalid value for property <key>: <value>" when the
// value is not a whole decimal number that fits in a long.
long getLongProperty(const Properties& properties, const std::string& key, long defaultValue);

// The same, and the same TavoException for a number outside [minValue,
// maxValue]. The default is not checked.
long getLongProperty(const Properties& properties, const std::string& key, long defaultValue, long minValue,
                     long maxValue);

// Accepts true/1/yes/on and false/0/no/off in any case; throws TavoException
// like getLongProperty for anything else.
bool getTavoBoolProperty(const Properties& properties, const std::string& key, bool defaultValue);

}  // namespace quon::tavo::util
