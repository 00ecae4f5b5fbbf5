#include <tavo/util/PropertyKeys.hpp>

#include <algorithm>
#include <mutex>
#include <set>

#include <tavo/LogMacros.hpp>

namespace quon::tavo::util {
namespace {

// Edits that turn `a` into `b`, a swap of two neighbours counting as one:
// the usual slips of typing a key.
std::size_t editDistance(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Three rows of the table: two back, one back, this one.
    std::vector<std::size_t> previous2(m + 1), previous(m + 1), current(m + 1);
    for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                current[j] = std::min(current[j], previous2[j - 2] + 1);
            }
        }
        previous2.swap(previous);
        previous.swap(current);
    }
    return previous[m];
}

bool inNamespaces(const std::string& key, const std::vector<std::string>& namespaces) {
    return std::any_of(namespaces.begin(), namespaces.end(),
                       [&key](const std::string& prefix) { return key.compare(0, prefix.size(), prefix) == 0; });
}

// The keys told so far in this process; a key belongs to one middleware's
// namespace, so one set serves them all.
bool firstTime(const std::string& key) {
    static std::mutex mutex;
    static std::set<std::string>* const told = new std::set<std::string>();  // used until the process ends
    std::lock_guard<std::mutex> lock(mutex);
    return told->insert(key).second;
}

}  // namespace

std::string nearestKey(const std::string& key, const std::vector<std::string>& known) {
    std::string nearest;
    std::size_t best = 0;
    for (const std::string& candidate : known) {
        const std::size_t distance = editDistance(key, candidate);
        if (nearest.empty() || distance < best) {
            nearest = candidate;
            best = distance;
        }
    }
    return nearest;
}

void warnUnknownProperties(const PropertyKeys& keys, const Properties& properties, const std::string& entity,
                           const log4cplus::Logger& logger) {
    for (const auto& entry : properties) {
        const std::string& key = entry.first;
        if (!inNamespaces(key, keys.namespaces)) continue;
        if (std::find(keys.known.begin(), keys.known.end(), key) != keys.known.end()) continue;
        if (!firstTime(key)) continue;
        TAVO_LOG_WARN(logger, "Property " << key << " given to " << entity << " is not a property of the "
                                           << keys.middleware << " middleware and has no effect; did you mean "
                                           << nearestKey(key, keys.known) << "?");
    }
}

}  // namespace quon::tavo::util
