/*
 * Decides whether a URI names a DDS topic and takes the domain id and the topic out of it. The
 * rules are tested in functions that return the reason for a refusal as text, empty when there is
 * none; check turns that into a bool or a logged exception. Both topic and domainId pass through
 * check first, because their parsing relies on what it has established.
 */
#include <tavo/dds/DdsUri.hpp>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>

namespace quon::tavo {
namespace {

// Three digits at most keep std::stoi from overflowing, and digits alone keep it from throwing;
// "007" passes and counts as 7.
bool isDecimal(const std::string& text) {
    if (text.empty() || text.size() > 3) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool isTopicCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// "" for a usable topic path, else why not.
std::string topicPathProblem(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return "has no topic in its path";
    if (path.size() - 1 > DdsUriHelper::MAX_TOPIC_NAME_LENGTH) {
        return "has a topic longer than " + std::to_string(DdsUriHelper::MAX_TOPIC_NAME_LENGTH) +
               " characters, the most that DDS discovery carries";
    }
    // True while the current segment has no character yet: "/a//b" fails at the second slash of
    // the pair, "/a/" at the return after the loop.
    bool segmentEmpty = true;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            if (segmentEmpty) return "has an empty topic segment";
            segmentEmpty = true;
        } else if (!isTopicCharacter(c)) {
            return "has a character not allowed in a topic name";
        } else {
            segmentEmpty = false;
        }
    }
    return segmentEmpty ? "has an empty topic segment" : "";
}

// "" for a URI the plug-in serves, else why not.
std::string problemOf(const Uri& uri) {
    if (uri.scheme().rfind("dds.", 0) != 0) return "is not a dds URI";
    if (uri.authority() != uri.host()) return "must hold nothing but the domain id in its authority";
    // The order matters: std::stoi would throw on an empty or non-numeric host.
    if (!isDecimal(uri.host()) || std::stoi(uri.host()) > DdsUriHelper::MAX_DOMAIN_ID) {
        return "has no DDS domain id (0 to " + std::to_string(DdsUriHelper::MAX_DOMAIN_ID) + ") as its host";
    }
    if (uri.has_query() || !uri.fragment().empty()) return "has a query or fragment";
    return topicPathProblem(uri.path());
}

bool check(const Uri& uri, bool throwOnError) {
    const std::string problem = problemOf(uri);
    if (problem.empty()) return true;
    if (!throwOnError) return false;
    const std::string text = "Uri " + uri.string() + " " + problem;
    TAVO_LOG_ERROR(logging::getLogger("korr.tavo.dds.internal"), text);
    throw TavoException(text);
}

}  // namespace

bool DdsUriHelper::checkUri(const Uri& uri, bool throwOnError) { return check(uri, throwOnError); }

bool DdsUriHelper::isPubSubUri(const Uri& uri) { return uri.scheme() == PUB_SUB_SCHEME; }

// An empty result always means a refused URI, since a valid topic has at least one character.
std::string DdsUriHelper::topic(const Uri& uri, bool throwOnError) {
    if (!check(uri, throwOnError)) return "";
    return uri.path().substr(1);
}

int DdsUriHelper::domainId(const Uri& uri) {
    check(uri, true);
    return std::stoi(uri.host());
}

}  // namespace quon::tavo
