#include <tavo/opcua/OpcUaUri.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quon::tavo {
namespace {

constexpr const char* pubSubScheme = "opc.ps";

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) throw std::invalid_argument("truncated escape");
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) throw std::invalid_argument("bad escape %" + text.substr(i + 1, 2));
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::vector<std::string> splitQuery(const std::string& query) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = query.find('&', start);
        items.push_back(query.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return items;
}

bool parseNumber(const std::string& text, unsigned long max, unsigned long& value) {
    if (text.empty() || text.size() > 10) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return value <= max;
}

bool parseGuid(const std::string& text, UA_Guid& guid) {
    // 8-4-4-4-12 hex digits.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    std::string hex;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (hexDigit(text[i]) < 0) return false;
        hex.push_back(text[i]);
    }
    auto field = [&](std::size_t from, std::size_t digits) {
        unsigned long long v = 0;
        for (std::size_t i = 0; i < digits; ++i) v = v * 16 + static_cast<unsigned>(hexDigit(hex[from + i]));
        return v;
    };
    guid.data1 = static_cast<UA_UInt32>(field(0, 8));
    guid.data2 = static_cast<UA_UInt16>(field(8, 4));
    guid.data3 = static_cast<UA_UInt16>(field(12, 4));
    for (std::size_t i = 0; i < 8; ++i) guid.data4[i] = static_cast<UA_Byte>(field(16 + 2 * i, 2));
    return true;
}

}  // namespace

bool OpcUaUriHelper::isPubSubUri(const Uri& uri) { return uri.scheme() == pubSubScheme; }

namespace util {

NodeId parseNodeId(const std::string& encoded) {
    const std::string text = percentDecode(encoded);
    auto refuse = [&](const std::string& why) {
        return std::invalid_argument("invalid OPC UA node id \"" + encoded + "\": " + why);
    };
    UA_NodeId id{};
    std::string rest = text;
    if (rest.compare(0, 3, "ns=") == 0) {
        const std::size_t semicolon = rest.find(';');
        if (semicolon == std::string::npos) throw refuse("no ';' after the namespace");
        unsigned long ns = 0;
        if (!parseNumber(rest.substr(3, semicolon - 3), 0xFFFF, ns)) throw refuse("bad namespace index");
        id.namespaceIndex = static_cast<UA_UInt16>(ns);
        rest = rest.substr(semicolon + 1);
    }
    if (rest.size() < 2 || rest[1] != '=') throw refuse("expected i=, s= or g=");
    const std::string value = rest.substr(2);
    switch (rest[0]) {
        case 'i': {
            unsigned long numeric = 0;
            if (!parseNumber(value, 0xFFFFFFFFul, numeric)) throw refuse("bad numeric identifier");
            id.identifierType = UA_NODEIDTYPE_NUMERIC;
            id.identifier.numeric = static_cast<UA_UInt32>(numeric);
            return makeNodeId(id);
        }
        case 's': {
            if (value.empty()) throw refuse("empty string identifier");
            id.identifierType = UA_NODEIDTYPE_STRING;
            id.identifier.string.length = value.size();
            id.identifier.string.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(value.data()));
            return makeNodeId(id);  // copies the characters
        }
        case 'g':
            id.identifierType = UA_NODEIDTYPE_GUID;
            if (!parseGuid(value, id.identifier.guid)) throw refuse("bad GUID");
            return makeNodeId(id);
        default:
            throw refuse("expected i=, s= or g=");
    }
}

std::vector<NodeId> getNodeIds(const Uri& uri) {
    std::vector<NodeId> ids;
    if (uri.query().empty()) return ids;
    for (const std::string& item : splitQuery(uri.query())) {
        try {
            ids.push_back(parseNodeId(item));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string(e.what()) + " in URI " + uri.string());
        }
    }
    return ids;
}

void checkUri(const Uri& uri, bool requirePort, bool requireNodeIds) {
    auto refuse = [&](const std::string& why) {
        return std::invalid_argument("Invalid OPC UA URI " + uri.string() + ": " + why);
    };
    if (!OpcUaUriHelper::isPubSubUri(uri)) throw refuse("the scheme is not " + std::string(pubSubScheme));
    if (uri.host().empty()) throw refuse("no host");
    if (uri.has_port()) {
        try {
            const int port = uri.port_number();
            if (port < 1 || port > 65535) throw refuse("port out of range");
        } catch (const UriSyntaxError&) {
            throw refuse("bad port");
        }
    } else if (requirePort) {
        throw refuse("no port");
    }
    if (!uri.fragment().empty()) throw refuse("a fragment is not allowed");
    const std::vector<NodeId> ids = getNodeIds(uri);
    if (requireNodeIds && ids.empty()) throw refuse("no node ids in the query");
}

std::string nodeIdToString(const UA_NodeId& nodeId) {
    std::string text;
    if (nodeId.namespaceIndex != 0) text = "ns=" + std::to_string(nodeId.namespaceIndex) + ";";
    switch (nodeId.identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            return text + "i=" + std::to_string(nodeId.identifier.numeric);
        case UA_NODEIDTYPE_STRING: {
            const UA_String& s = nodeId.identifier.string;
            return text + "s=" + (s.length > 0 ? std::string(reinterpret_cast<const char*>(s.data), s.length) : "");
        }
        case UA_NODEIDTYPE_GUID: {
            const UA_Guid& g = nodeId.identifier.guid;
            char buffer[40];
            std::snprintf(buffer, sizeof buffer, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1, g.data2,
                          g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6],
                          g.data4[7]);
            return text + "g=" + buffer;
        }
        case UA_NODEIDTYPE_BYTESTRING: {
            static const char digits[] = "0123456789abcdef";
            const UA_String& b = nodeId.identifier.byteString;
            text += "b=";
            for (std::size_t i = 0; i < b.length; ++i) {
                text.push_back(digits[b.data[i] >> 4]);
                text.push_back(digits[b.data[i] & 0x0F]);
            }
            return text;
        }
    }
    return text + "?";
}

}  // namespace util
}  // namespace quon::tavo
