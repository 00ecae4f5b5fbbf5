#pragma once
// What the tests of the OPC UA binding of keshxolif share: the measurement
// types as rows, entity URIs over the test server's nodes (one variable per
// member of the interface definition, "ns=1;s=keshxolif.<Type>.<field>"),
// samples whose every field holds a value of its own, and the read-back of
// nodes by a node-opcua client of its own (server/readback.js).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <keshxolif/opcua/KeshxolifOpcUaTestRows.hpp>
#include <tavo/opcua/UaTypes.hpp>

namespace opcuatest {

template <class TT, class STT>
struct Row {
    using T = TT;
    using ST = STT;
};
using AllRows = keshxolif::testing::OpcUaTypeRows<Row>::List<std::tuple>;

// Calls f(Row<T, ST>{}) for every measurement type, in definition order.
template <class F, class... R>
void forEachRowOf(std::tuple<R...>*, F&& f) {
    (f(R{}), ...);
}
template <class F>
void forEachType(F&& f) {
    forEachRowOf(static_cast<AllRows*>(nullptr), f);
}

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

// What the read-back client reports of one node.
struct NodeValue {
    std::string id;
    std::string status;
    std::string type;
    std::string value;
    std::string sourceTime;  // 100 ns since 1601, "-" when none
    std::string sourcePicoseconds;
};

// Reads the nodes that an entity URI names with the node-opcua client.
inline std::vector<NodeValue> readBack(const std::string& uri) {
    const std::string dir = OPCUA_SERVER_DIR;
    kesh::testing::ChildProcess reader({OPCUA_NODE, dir + "/readback.js", uri});
    std::vector<NodeValue> values;
    std::string line;
    while (reader.readLine(line, std::chrono::seconds(40))) {
        if (line == "DONE") return values;
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            parts.push_back(line.substr(start, tab - start));
        }
        parts.push_back(line.substr(start));
        if (parts.size() != 7 || parts[0] != "VALUE") throw std::runtime_error("readback: unexpected line " + line);
        values.push_back({parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]});
    }
    throw std::runtime_error("readback of " + uri + " did not finish");
}

// Owned records of every OPC UA type the measurement fields use.
struct Records {
    std::vector<UA_DataValue> values;
    std::vector<std::unique_ptr<unsigned char[]>> storage;
    std::vector<std::unique_ptr<UA_String>> strings;
    std::deque<std::string> texts;  // stable addresses

    template <class V>
    void add(const UA_DataType* type, V value) {
        auto bytes = std::make_unique<unsigned char[]>(sizeof(V));
        std::memcpy(bytes.get(), &value, sizeof(V));
        UA_DataValue record{};
        record.value.type = type;
        record.value.storageType = UA_VARIANT_DATA_NODELETE;
        record.value.data = bytes.get();
        record.hasValue = true;
        storage.push_back(std::move(bytes));
        values.push_back(record);
    }

    void addString(const std::string& text) {
        texts.push_back(text);
        auto string = std::make_unique<UA_String>();
        string->length = text.size();
        string->data = reinterpret_cast<UA_Byte*>(const_cast<char*>(texts.back().c_str()));
        UA_DataValue record{};
        record.value.type = &UA_TYPES[UA_TYPES_STRING];
        record.value.storageType = UA_VARIANT_DATA_NODELETE;
        record.value.data = string.get();
        record.hasValue = true;
        strings.push_back(std::move(string));
        values.push_back(record);
    }
};

// A value of its own for field i of a sample numbered `seed`, of the type
// `type`, and the text the read-back client shows for it.
struct FieldValue {
    std::string text;
    double number = 0;  // doubles are compared as numbers
};

inline FieldValue addFieldValue(Records& records, const UA_DataType* type, std::size_t i, int seed) {
    const auto n = static_cast<long long>(i) + seed;
    switch (type->typeIndex) {
        case UA_TYPES_BOOLEAN:
            records.add<bool>(type, n % 2 == 0);
            return {n % 2 == 0 ? "true" : "false"};
        case UA_TYPES_BYTE: {
            const auto v = static_cast<uint8_t>(200 + n % 56);
            records.add(type, v);
            return {std::to_string(v)};
        }
        case UA_TYPES_INT16: {
            const auto v = static_cast<int16_t>(-100 * (n + 1));
            records.add(type, v);
            return {std::to_string(v)};
        }
        case UA_TYPES_UINT32: {
            const auto v = static_cast<uint32_t>(4000000000u - n);
            records.add(type, v);
            return {std::to_string(v)};
        }
        case UA_TYPES_UINT64: {
            const auto v = static_cast<uint64_t>(18000000000000000000ull - n);
            records.add(type, v);
            return {std::to_string(v)};
        }
        case UA_TYPES_DOUBLE: {
            const double v = (n % 2 == 0 ? 1 : -1) * (1.25 * (n + 1) + 0.1);
            records.add(type, v);
            return {"", v};
        }
        case UA_TYPES_STRING: {
            const std::string v = "obp \xc3\xbc " + std::to_string(n);
            records.addString(v);
            return {"\"" + v + "\""};
        }
        default:
            throw std::logic_error(std::string("no test value for ") + type->typeName);
    }
}

// Fills `sample` with the values of `seed` through setOpcUaDataValues and
// returns what the server must show, field by field.
template <class ST>
std::vector<FieldValue> fill(ST& sample, int seed) {
    const ST blank;
    const UA_DataValue* views = blank.getOpcUaDataValues();
    Records records;
    std::vector<FieldValue> expected;
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        expected.push_back(addFieldValue(records, views[i].value.type, i, seed));
    }
    sample.setOpcUaDataValues(records.values.data());
    return expected;
}

}  // namespace opcuatest
