#pragma once
// Typed look-ups in the properties map handed to every entity.
#include <optional>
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

// The truth value a property's text spells: true/1/yes/on and false/0/no/off
// in any case; nothing for any other text. Every middleware's boolean keys
// take these forms.
std::optional<bool> readBoolText(const std::string& text);

// The key's value read by readBoolText; throws TavoException like
// getLongProperty for any other text.
bool getTavoBoolProperty(const Properties& properties, const std::string& key, bool defaultValue);

}  // namespace quon::tavo::util
