#pragma once
// Which URIs the vyn plug-in serves. "vyn.ps://host:port/topic" names a topic
// published by the process that binds host:port; "vyn.rr://host:port/service"
// names a service of the VynServer bound at host:port. The path is the topic
// or service name whose hash every message carries.
#include <string>

#include <tavo/Uri.hpp>

namespace quon::tavo {

class VynUriHelper {
public:
    static constexpr const char* PUB_SUB_SCHEME = "vyn.ps";
    static constexpr const char* REQUEST_REPLY_SCHEME = "vyn.rr";

    static bool isPubSubUri(const Uri& uri);
    static bool isRequestReplyUri(const Uri& uri);

    // "tcp://host:port" for ZeroMQ, an IPv6 host in brackets.
    static std::string tcpEndpoint(const Uri& uri);
};

namespace util {

// True when the URI has a port from 1 to 65535.
bool hasValidPort(const Uri& uri);

// Refuses, with TavoException (logged at ERROR on "korr.tavo.vyn.internal"),
// a URI that an entity cannot work with:
// - the scheme must be vyn.ps when `pubSub`, else vyn.rr;
// - a host and a port (1 to 65535) are required, and no user information,
//   since the authority is used as a ZeroMQ endpoint;
// - the path, the topic or service name, must name something ("/" does not);
// - `sender` (publishers and clients): the host must be one definite address,
//   not a wildcard ("*", "0.0.0.0", "::"). A publisher binds its authority, and
//   this plug-in never binds all interfaces; a client sends to one server.
//   A publisher's host is an IP address, not a name, which it could not bind.
void checkVynUri(const Uri& uri, bool sender, bool pubSub);

}  // namespace util
}  // namespace quon::tavo
