#pragma once
// What the tests of the OPC UA binding of keshxolif share: the measurement
// types as rows, entity URIs over the test server's nodes (one variable per
// member of the interface definition, "ns=1;s=keshxolif.<Type>.<field>"),
// samples whose every field holds a value of its own, and the read-back and
// writing of nodes by node-opcua clients of their own (server/readback.js,
// server/writer.js).
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <keshxolif/opcua/KeshxolifOpcUaTestRows.hpp>
#include <tavo/opcua/UaTypes.hpp>

#include "OpcUaEntityUri.hpp"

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

// Same field values, compared through the OPC UA records.
template <class ST>
bool sameValues(const ST& a, const ST& b) {
    const UA_DataValue* x = a.getOpcUaDataValues();
    const UA_DataValue* y = b.getOpcUaDataValues();
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        if (x[i].value.type != y[i].value.type) return false;
        if (x[i].value.type->typeIndex == UA_TYPES_STRING) {
            const auto* s = static_cast<const UA_String*>(x[i].value.data);
            const auto* t = static_cast<const UA_String*>(y[i].value.data);
            if (s->length != t->length || (s->length != 0 && std::memcmp(s->data, t->data, s->length) != 0)) {
                return false;
            }
        } else if (std::memcmp(x[i].value.data, y[i].value.data, x[i].value.type->memSize) != 0) {
            return false;
        }
    }
    return true;
}

// The values of `sample` as writer.js takes them: [type name, JSON value]
// per field. The test texts hold nothing that JSON must escape.
template <class ST>
std::string writerValues(const ST& sample) {
    const UA_DataValue* views = sample.getOpcUaDataValues();
    std::string json = "[";
    for (std::size_t i = 0; i < ST::fieldCount; ++i) {
        const UA_Variant& v = views[i].value;
        std::string value;
        switch (v.type->typeIndex) {
            case UA_TYPES_BOOLEAN: value = *static_cast<const bool*>(v.data) ? "true" : "false"; break;
            case UA_TYPES_BYTE: value = std::to_string(*static_cast<const uint8_t*>(v.data)); break;
            case UA_TYPES_INT16: value = std::to_string(*static_cast<const int16_t*>(v.data)); break;
            case UA_TYPES_UINT32: value = std::to_string(*static_cast<const uint32_t*>(v.data)); break;
            case UA_TYPES_UINT64: value = "\"" + std::to_string(*static_cast<const uint64_t*>(v.data)) + "\""; break;
            case UA_TYPES_DOUBLE: {
                char text[40];
                std::snprintf(text, sizeof text, "%.17g", *static_cast<const double*>(v.data));
                value = text;
                break;
            }
            case UA_TYPES_STRING: {
                const auto* s = static_cast<const UA_String*>(v.data);
                value = "\"" + std::string(reinterpret_cast<const char*>(s->data), s->length) + "\"";
                break;
            }
            default:
                throw std::logic_error(std::string("writer.js: no form for ") + v.type->typeName);
        }
        json += std::string(i == 0 ? "" : ",") + "[\"" + v.type->typeName + "\"," + value + "]";
    }
    return json + "]";
}

// Writes the values of `sample` to the nodes of `uri` with node-opcua's
// client, in one request; the server stamps them.
template <class ST>
void writeWithOtherClient(const std::string& uri, const ST& sample) {
    const std::string dir = OPCUA_SERVER_DIR;
    kesh::testing::ChildProcess writer({OPCUA_NODE, dir + "/writer.js", uri, writerValues(sample)});
    if (!writer.waitForLine("DONE", std::chrono::seconds(40))) {
        throw std::runtime_error("writer.js did not write " + uri);
    }
}

// Monitored items that the server holds for all its sessions.
inline long monitoredItemCount(int port) {
    const auto values = readBack("opc.ps://127.0.0.1:" + std::to_string(port) + "?ns=1;s=Kesh.MonitoredItemCount");
    if (values.size() != 1 || values[0].status != "Good") throw std::runtime_error("no monitored-item count");
    return std::stol(values[0].value);
}

// Waits until the server holds `expected` monitored items; the count seen last.
inline long awaitMonitoredItemCount(int port, long expected, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    long count = monitoredItemCount(port);
    while (count != expected && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        count = monitoredItemCount(port);
    }
    return count;
}

}  // namespace opcuatest
