#pragma once
// The property keys a middleware reads, so that a key of its own namespace
// that it does not know (a misspelt one, most likely) is told instead of
// passing unnoticed. Keys of other namespaces are left alone and nothing is
// refused: one properties map may serve entities of every middleware, and
// programs may carry keys for other software.
#include <string>
#include <vector>

#include <log4cplus/logger.h>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo::util {

struct PropertyKeys {
    // The middleware's word, for the log line: "vyn", "dds", "opcua".
    std::string middleware;
    // Prefixes of the keys that belong to it: "vyn.".
    std::vector<std::string> namespaces;
    // Every key it reads.
    std::vector<std::string> known;
};

// The known key nearest to `key` by edit distance (insertions, deletions,
// substitutions and swaps of neighbours); the first of equally near ones.
// Empty when `known` is.
std::string nearestKey(const std::string& key, const std::vector<std::string>& known);

// Logs at WARN on `logger`, for each key of `properties` in one of the
// namespaces of `keys` that `keys` does not know: "Property <key> given to
// <entity> is not a property of the <middleware> middleware and has no
// effect; did you mean <nearest>?". `entity` reads like "the Subscriber of
// <URI>". Each key is told once per process: entities commonly share one
// map, and one line per key says all there is to mend.
void warnUnknownProperties(const PropertyKeys& keys, const Properties& properties, const std::string& entity,
                           const log4cplus::Logger& logger);

}  // namespace quon::tavo::util
