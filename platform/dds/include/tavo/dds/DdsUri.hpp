#pragma once
// Which URIs the DDS plug-in serves: "dds.ps://<domain>/<topic>", e.g.
// "dds.ps://7/kesh/gp/sv" is the topic "kesh/gp/sv" in DDS domain 7. The
// authority is nothing but the domain id (0 to 232, the ids whose well-known
// ports fit in 16 bits); there is no port, user, query or fragment. The topic
// is the path without its leading '/': non-empty segments of letters, digits
// and "_-.", at most MAX_TOPIC_NAME_LENGTH characters.
#include <cstddef>
#include <string>

#include <tavo/Uri.hpp>

namespace quon::tavo {

class DdsUriHelper {
public:
    static constexpr const char* PUB_SUB_SCHEME = "dds.ps";
    static constexpr int MAX_DOMAIN_ID = 232;
    // Discovery carries a topic name as a parameter of at most 256 bytes: a
    // 4-byte length, the characters and a terminating NUL. Fast DDS drops
    // the announcement of a longer one, so its writers and readers never
    // match across processes.
    static constexpr std::size_t MAX_TOPIC_NAME_LENGTH = 251;

    // Whether the URI is one of the DDS plug-in's, whatever its role: a
    // "dds." scheme, a domain id and a topic. With `throwOnError` a refused
    // URI throws TavoException "Uri <uri> <reason>", logged at ERROR on
    // "korr.tavo.dds.internal"; without it the answer is false.
    static bool checkUri(const Uri& uri, bool throwOnError);

    // True for the publish/subscribe scheme "dds.ps".
    static bool isPubSubUri(const Uri& uri);

    // The DDS topic name; for a URI that checkUri refuses, "" or, with
    // `throwOnError`, checkUri's exception.
    static std::string topic(const Uri& uri, bool throwOnError);

    // The DDS domain id; throws as checkUri does for a refused URI.
    static int domainId(const Uri& uri);
};

}  // namespace quon::tavo
