#pragma once
// Entity URIs of the OPC UA plug-in:
//
//   opc.ps://<host>[:<port>][/<path>]?<node id>[&<node id>]...
//
// The server's endpoint is "opc.tcp://" + authority + path (port 4840 when
// none is given). The query lists the node ids, in field order, separated
// by '&'; each is written in the OPC UA text form "ns=<n>;i=<number>",
// "ns=<n>;s=<text>" or "ns=<n>;g=<guid>" ("ns=<n>;" may be left out for
// namespace 0), percent-encoded where it holds '&', '#' or '%' (a string id
// "a&b" is written s=a%26b).
#include <string>
#include <vector>

#include <tavo/Uri.hpp>
#include <tavo/opcua/UaCpp.hpp>

namespace quon::tavo {

class OpcUaUriHelper {
public:
    // True for the publish/subscribe scheme "opc.ps".
    static bool isPubSubUri(const Uri& uri);
};

namespace util {

// Throws std::invalid_argument (naming the URI and what is wrong) unless the
// URI is an OPC UA entity URI: scheme "opc.ps", a host, a port in 1..65535
// when one is given (required when `requirePort`), no fragment, and node ids
// that all parse (at least one when `requireNodeIds`).
void checkUri(const Uri& uri, bool requirePort, bool requireNodeIds);

// The node ids of the URI's query, in order; std::invalid_argument for one
// that does not parse.
std::vector<NodeId> getNodeIds(const Uri& uri);

// One node id in the text form above, percent-decoding done.
NodeId parseNodeId(const std::string& text);

// The text form: "ns=1;s=Name", "i=2258", "ns=2;g=...". Byte-string ids
// are shown as "ns=<n>;b=" and their bytes in hex.
std::string nodeIdToString(const UA_NodeId& nodeId);

}  // namespace util
}  // namespace quon::tavo
