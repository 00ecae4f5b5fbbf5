#pragma once
#include <stdexcept>
#include <string>

#include <boost/lexical_cast.hpp>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo::util {

// The property `key` converted to V (int or bool) with boost::lexical_cast,
// or `defaultValue` when it is absent. A bool is "0" or "1" (with optional
// sign and leading zeros), never a word. A value that does not convert is
// refused with std::runtime_error
// `invalid value for TAVO property "<key>": <value>`.
template <class V>
V getTavoProperty(const Properties& properties, const std::string& key, const V& defaultValue) {
    const auto it = properties.find(key);
    if (it == properties.end()) return defaultValue;
    try {
        return boost::lexical_cast<V>(it->second.c_str());
    } catch (const boost::bad_lexical_cast&) {
        throw std::runtime_error("invalid value for TAVO property \"" + key + "\": " + it->second);
    }
}

}  // namespace quon::tavo::util
