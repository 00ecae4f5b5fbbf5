#pragma once
// Entity URIs over the test server's nodes: one variable per member of the
// interface definition, "ns=1;s=keshxolif.<Type>.<field>", in field order.
#include <cstddef>
#include <string>

namespace opcuatest {

// "keshxolif.GpMeasurements.<field>" of a field label "::keshxolif::GpMeasurements.<field>".
inline std::string nodeName(const char* label) { return "keshxolif." + std::string(label).substr(13); }

// The node ids of ST's fields on the test server, '&'-separated.
template <class ST>
std::string nodeQuery() {
    std::string query;
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        query += (i == 0 ? "ns=1;s=" : "&ns=1;s=") + nodeName(ST::fieldLabels[i]);
    }
    return query;
}

template <class ST>
std::string entityUri(int port) {
    return "opc.ps://127.0.0.1:" + std::to_string(port) + "?" + nodeQuery<ST>();
}

}  // namespace opcuatest
