#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/future.hpp>

#include <tavo/TavoProperties.hpp>
#include <tavo/opcua/NotificationQueue.hpp>
#include <tavo/opcua/UaCpp.hpp>
#include <tavo/opcua/UaTypes.hpp>

namespace quon::tavo::util {

namespace detail {
class ClientCore;
}

// A client of one OPC UA server endpoint ("opc.tcp://host[:port][/path]",
// port 4840 when none is given), speaking the binary protocol over TCP with
// security policy None and an anonymous session.
//
// Threads: the client has three of its own. One does the socket I/O and
// completes the futures of reads and writes (so synchronous continuations run
// there); one runs the monitored-item and connection callbacks, in the order
// the events happened; one connects, keeps the session alive and reconnects.
// None of them ever runs on a caller's I/O context. The last owner may let go
// of the client on any thread, its own included. A continuation that runs on
// the I/O thread must not wait for another call of the same client: only that
// thread can complete it.
//
// Ending: the last owner's release, on any thread, starts closing the
// session (CloseSession, which deletes its subscriptions, its answer waited
// for at most 500 ms) and returns at once: the three threads close it and
// end by themselves, and are joined when the process exits (or, once ended,
// when another client is released). Whatever the client waits for then (a
// keep-alive read, a service call, a connection attempt) is given up at
// once, and the calls still pending fail once the session is closed. The
// exit waits for the closes still under way, and closes a client still held
// when the process exits (exit() with entities open, a static holder) the
// same way, all of them at once within the same 500 ms, before log4cplus
// shuts down; it answers no more calls afterwards.
//
// Connection: create() connects before it returns. When the connection is
// lost, every pending call fails at once, the connection callbacks get false,
// and the client reconnects with a growing delay; once connected again it
// re-creates its monitored items (the server then sends their current
// values) and the connection callbacks get true. While it is disconnected,
// reads and writes fail at once.
//
// Settings (properties, all in milliseconds):
//   "opc.ua.connectTimeoutMs"          5000    connecting and the first session
//   "opc.ua.keepAliveIntervalMs"       2000    a read of the server's time; no
//                                              answer within the interval is a
//                                              lost connection
//   "opc.ua.reconnectDelayMs"          100     first delay, doubled up to
//   "opc.ua.reconnectMaxDelayMs"       5000
//   "opc.ua.secureChannelLifetimeMs"   600000  renewed at three quarters
//   "opc.ua.sessionTimeoutMs"          60000
//   "opc.ua.publishingIntervalMs"      100     of the subscription
//   "opc.ua.monitoredQueueSize"        100     changes a monitored item keeps
//                                              between two publish cycles (a
//                                              count): with 1, a value that
//                                              is set and reset within one
//                                              cycle would never be seen
class OpcUaClient {
public:
    struct MonitoredNode {
        NodeId nodeId;
        std::chrono::milliseconds samplingInterval;
        std::function<void(UA_DataValue*)> callback;
    };
    using ConnectionCallback = std::function<void(bool)>;

    // Connects to `endpoint`; throws TavoException when the endpoint is not
    // an opc.tcp URL or the first connection fails within the connect
    // time-out, std::runtime_error for a bad setting.
    static std::shared_ptr<OpcUaClient> create(const std::string& endpoint, const Properties& properties = {});

    // create() in two steps, for clients shared by several makers: start()
    // refuses what create() refuses before it connects and returns while
    // the first connection is being made; awaitFirstConnection(), on any
    // number of threads at once, waits for it and throws what create()
    // throws when it failed.
    static std::shared_ptr<OpcUaClient> start(const std::string& endpoint, const Properties& properties = {});
    void awaitFirstConnection() const;
    // Whether the first connection has been made and failed: the client
    // never serves anybody.
    bool firstConnectionFailed() const;

    ~OpcUaClient();
    OpcUaClient(const OpcUaClient&) = delete;
    OpcUaClient& operator=(const OpcUaClient&) = delete;

    // Writes the values; the array is encoded before the call returns and
    // not used afterwards. The future holds the server's response (a
    // ServiceFault shows as its service result, with no results), or a
    // TavoException when the client is not connected or the connection is
    // lost before the answer. `deadline` is the caller's to wait for: the
    // request stays pending until it is answered or the connection is lost.
    boost::future<WriteResponse> writeValuesAsync(UA_WriteValue* values, size_t count,
                                                  std::chrono::steady_clock::time_point deadline);
    // Reads the values, with source and server timestamps, as for writes.
    boost::future<ReadResponse> readValuesAsync(UA_ReadValueId* ids, size_t count,
                                                std::chrono::steady_clock::time_point deadline);

    // One read of the Value attribute per node, in order. The entries refer
    // to the node ids' memory and own nothing: keep the node ids alive.
    static std::vector<UA_ReadValueId> makeReadValueIds(const std::vector<NodeId>& nodeIds);

    // Monitors the node's value: the server reports changes (with source and
    // server timestamps) and, at creation, the current value. `callback` runs
    // on the client's callback thread and may use the value only during the
    // call. Throws TavoException when the server refuses the node while
    // connected; while disconnected the item is created on reconnection.
    NotificationQueue<MonitoredNode>::Handle monitor(const NodeId& nodeId, std::chrono::milliseconds samplingInterval,
                                                     std::function<void(UA_DataValue*)> callback);

    // false when the connection is lost, true when it is made again.
    NotificationQueue<ConnectionCallback>::Handle addConnectionCallback(ConnectionCallback callback);

    bool isConnected() const;
    const std::string& endpoint() const;

private:
    explicit OpcUaClient(std::shared_ptr<detail::ClientCore> core);
    std::shared_ptr<detail::ClientCore> core_;
};

}  // namespace quon::tavo::util
