/*
 * Builds requests from ordinary C++ values, sends them through a client and waits for the answer
 * with a time limit, so that a test reads as a plain sequence. The value builders only borrow
 * memory: strings, numbers and node ids must outlive the request made from them. For monitored
 * items, a Recorder collects values under a mutex on the client's thread while the test polls it
 * through eventually.
 */
#pragma once
// Small helpers of the client tests: values, requests and waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaUri.hpp>

namespace opcuatest {

using namespace std::chrono_literals;
using quon::tavo::util::NodeId;
using quon::tavo::util::OpcUaClient;

inline NodeId node(const std::string& text) { return quon::tavo::util::parseNodeId(text); }

inline std::chrono::steady_clock::time_point in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
}

// A scalar variant over the caller's storage.
inline UA_Variant scalar(int typeIndex, void* data) {
    UA_Variant v{};
    v.type = &UA_TYPES[typeIndex];
    // NODELETE makes UA_Variant_clear leave the caller's storage alone. The array length stays 0,
    // which marks a scalar.
    v.storageType = UA_VARIANT_DATA_NODELETE;
    v.data = data;
    return v;
}

// A view of the string's bytes, so the string must stay alive and unchanged while the result is in
// use. An empty one gets the sentinel and is thus sent as empty rather than null.
inline UA_String uaString(const std::string& s) {
    UA_String out{};
    out.length = s.size();
    out.data = reinterpret_cast<UA_Byte*>(const_cast<char*>(s.data()));
    if (s.empty()) out.data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
    return out;
}

// Expects a scalar string and does not check the type. A null and an empty string both give an
// empty result.
inline std::string text(const UA_Variant& v) {
    const auto* s = static_cast<const UA_String*>(v.data);
    return s->length == 0 ? std::string() : std::string(reinterpret_cast<const char*>(s->data), s->length);
}

// A shallow copy: the node id's string and the variant's data still belong to the caller.
inline UA_WriteValue writeValue(const NodeId& id, const UA_Variant& value) {
    UA_WriteValue w{};
    w.nodeId = *id;
    w.attributeId = UA_ATTRIBUTEID_VALUE;
    w.value.value = value;
    w.value.hasValue = true;
    return w;
}

inline quon::tavo::util::ReadResponse readNodes(OpcUaClient& client, const std::vector<NodeId>& ids) {
    auto readIds = OpcUaClient::makeReadValueIds(ids);
    auto future = client.readValuesAsync(readIds.data(), readIds.size(), in(5s));
    // Twice the request's own deadline of 5 seconds, so a lost answer fails the test with a
    // message instead of hanging it.
    if (future.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
        throw std::runtime_error("read not answered");
    }
    return future.get();
}

inline quon::tavo::util::WriteResponse writeValues(OpcUaClient& client, std::vector<UA_WriteValue> values) {
    auto future = client.writeValuesAsync(values.data(), values.size(), in(5s));
    if (future.wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
        throw std::runtime_error("write not answered");
    }
    return future.get();
}

// The address of the parameter can be sent because writeValues waits for the answer before this
// function returns. A refused request yields the service status, otherwise the status of the
// single write counts.
inline UA_StatusCode writeDouble(OpcUaClient& client, const std::string& id, double value) {
    const NodeId nodeId = node(id);
    auto response = writeValues(client, {writeValue(nodeId, scalar(UA_TYPES_DOUBLE, &value))});
    if (response->responseHeader.serviceResult != UA_STATUSCODE_GOOD) return response->responseHeader.serviceResult;
    return response->resultsSize == 1 ? response->results[0] : UA_STATUSCODE_BADUNEXPECTEDERROR;
}

// The Double of a notification, or NaN when it carries none.
inline double doubleOf(const UA_DataValue* value) {
    // NaN equals nothing, itself included, so such a notification can never satisfy a check like
    // contains(10.0).
    if (value == nullptr || value->value.type != &UA_TYPES[UA_TYPES_DOUBLE] || value->value.data == nullptr)
        return std::nan("");
    return *static_cast<const double*>(value->value.data);
}

// Waits until `done` holds or the time runs out; true when it holds.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return done();
}

// Records what callbacks receive on the client's thread.
template <class T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(std::move(value));
    }
    // Returns a copy, so the test can walk it while callbacks go on adding.
    std::vector<T> values() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_;
    }
    bool contains(const T& value) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::find(values_.begin(), values_.end(), value) != values_.end();
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return values_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

}  // namespace opcuatest
