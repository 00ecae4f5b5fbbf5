// The client against a real OPC UA server (node-opcua) on 127.0.0.1.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <tavo/TavoException.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>

#include "ClientSupport.hpp"
#include "TestServer.hpp"

namespace {

using namespace opcuatest;
using quon::tavo::TavoException;

// One server serves the whole suite, while each test gets a new client. Values written by one test
// therefore remain on the server for the next, and a test that depends on a start value has to
// write it first.
class OpcUaClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new TestServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override { client_ = OpcUaClient::create(server_->endpoint()); }

    static TestServer* server_;
    std::shared_ptr<OpcUaClient> client_;
};

TestServer* OpcUaClientTest::server_ = nullptr;

TEST_F(OpcUaClientTest, EveryScalarTypeMakesTheRoundTrip) {
    // Most unsigned values lie above the range of the signed type of the same width, such as 250
    // over 127 and 4000000000 over 2147483647, so a mix-up of signedness would change them.
    UA_Boolean boolean = true;
    UA_SByte sbyte = -7;
    UA_Byte byte = 250;
    UA_Int16 int16 = -12345;
    UA_UInt16 uint16 = 54321;
    UA_Int32 int32 = -123456789;
    UA_UInt32 uint32 = 4000000000u;
    UA_Int64 int64 = -9000000000000000000LL;
    UA_UInt64 uint64 = 18000000000000000000ULL;
    UA_Float flt = 3.25f;
    UA_Double dbl = -2.5e-3;
    // Two letters take two bytes each in UTF-8, making 11 characters 13 bytes. A length counted in
    // characters would cut the text short.
    const std::string str = "h\xc3\xa9llo w\xc3\xb6rld";
    UA_String uaStr = uaString(str);
    // Whole milliseconds: the server keeps time at that resolution.
    UA_DateTime date = UA_DATETIME_UNIX_EPOCH + 1700000000123LL * 10000;

    // The data pointers refer to the locals above, which serve both as the source of the write and
    // as the expected result of the read.
    struct Case {
        const char* node;
        int type;
        void* data;
    };
    const std::vector<Case> cases = {
        {"ns=1;s=Test.Boolean", UA_TYPES_BOOLEAN, &boolean}, {"ns=1;s=Test.SByte", UA_TYPES_SBYTE, &sbyte},
        {"ns=1;s=Test.Byte", UA_TYPES_BYTE, &byte},          {"ns=1;s=Test.Int16", UA_TYPES_INT16, &int16},
        {"ns=1;s=Test.UInt16", UA_TYPES_UINT16, &uint16},    {"ns=1;s=Test.Int32", UA_TYPES_INT32, &int32},
        {"ns=1;s=Test.UInt32", UA_TYPES_UINT32, &uint32},    {"ns=1;s=Test.Int64", UA_TYPES_INT64, &int64},
        {"ns=1;s=Test.UInt64", UA_TYPES_UINT64, &uint64},    {"ns=1;s=Test.Float", UA_TYPES_FLOAT, &flt},
        {"ns=1;s=Test.Double", UA_TYPES_DOUBLE, &dbl},       {"ns=1;s=Test.String", UA_TYPES_STRING, &uaStr},
        {"ns=1;s=Test.DateTime", UA_TYPES_DATETIME, &date},
    };
    std::vector<NodeId> ids;
    std::vector<UA_WriteValue> writes;
    for (const auto& c : cases) {
        ids.push_back(node(c.node));
        writes.push_back(writeValue(ids.back(), scalar(c.type, c.data)));
    }
    auto written = writeValues(*client_, writes);
    ASSERT_EQ(written->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    // Must stop the test on a mismatch, because the loop indexes the results by case.
    ASSERT_EQ(written->resultsSize, cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(written->results[i], UA_STATUSCODE_GOOD) << cases[i].node << ": "
                                                           << UA_StatusCode_name(written->results[i]);
    }

    auto read = readNodes(*client_, ids);
    ASSERT_EQ(read->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(read->resultsSize, cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const UA_DataValue& value = read->results[i];
        SCOPED_TRACE(cases[i].node);
        EXPECT_TRUE(value.hasValue);
        EXPECT_TRUE(value.hasServerTimestamp);
        // Stops here on a wrong type, since the comparison below reads as many bytes as the
        // expected type has.
        ASSERT_EQ(value.value.type, &UA_TYPES[cases[i].type]);
        EXPECT_EQ(value.value.arrayLength, 0u);
        // A UA_String holds a pointer, so comparing its raw bytes would compare addresses. The
        // text itself is compared instead.
        if (cases[i].type == UA_TYPES_STRING) {
            EXPECT_EQ(text(value.value), str);
        } else {
            // Compares bit for bit, so Float and Double must come back exactly and not just close.
            EXPECT_EQ(std::memcmp(value.value.data, cases[i].data, UA_TYPES[cases[i].type].memSize), 0);
        }
    }
}

TEST_F(OpcUaClientTest, LargeMessagesTravelInChunksBothWays) {
    // Far above either side's chunk size (64 KiB here).
    std::string big(400 * 1024, '\0');
    // The pattern reveals pieces put together in the wrong order: 65536 leaves 16 when divided by
    // 26, so a block moved by 64 KiB shows other letters than expected.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    UA_String value = uaString(big);
    const NodeId id = node("ns=1;s=Test.LongString");
    // The value is 409,600 bytes, which needs at least 7 chunks of 64 KiB on the way out.
    auto written = writeValues(*client_, {writeValue(id, scalar(UA_TYPES_STRING, &value))});
    ASSERT_EQ(written->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    ASSERT_EQ(written->results[0], UA_STATUSCODE_GOOD);

    // Asking for the same node three times makes the answer about 1.2 MB, at least 19 chunks of 64
    // KiB, from one stored value.
    auto read = readNodes(*client_, {id, id, id});
    ASSERT_EQ(read->resultsSize, 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text(read->results[i].value), big);
}

TEST_F(OpcUaClientTest, ServerRefusalsComeBackAsStatusCodes) {
    // A whole request refused: the ServiceFault's status is the service result.
    auto nothing = client_->readValuesAsync(nullptr, 0, in(5s)).get();
    EXPECT_STREQ(UA_StatusCode_name(nothing->responseHeader.serviceResult), "BadNothingToDo");
    EXPECT_EQ(nothing->resultsSize, 0u);

    // Single operations refused: their own status.
    auto read = readNodes(*client_, {node("ns=1;s=No.Such.Node"), node("ns=1;s=Test.Double")});
    ASSERT_EQ(read->resultsSize, 2u);
    EXPECT_STREQ(UA_StatusCode_name(read->results[0].status), "BadNodeIdUnknown");
    EXPECT_EQ(read->results[1].status, UA_STATUSCODE_GOOD);

    // The node holds a Double, and the server is expected to refuse a Float rather than convert
    // it.
    UA_Float wrongType = 1.0f;
    const NodeId id = node("ns=1;s=Test.Double");
    auto written = writeValues(*client_, {writeValue(id, scalar(UA_TYPES_FLOAT, &wrongType))});
    ASSERT_EQ(written->resultsSize, 1u);
    EXPECT_STREQ(UA_StatusCode_name(written->results[0]), "BadTypeMismatch");
}

TEST_F(OpcUaClientTest, ADeadlineOnlyBoundsTheCallersWait) {
    // A deadline that has passed already: the write is still sent and its
    // future still completes with the server's answer.
    double value = 42.0;
    const NodeId id = node("ns=1;s=Test.Double");
    UA_WriteValue w = writeValue(id, scalar(UA_TYPES_DOUBLE, &value));
    auto future = client_->writeValuesAsync(&w, 1, std::chrono::steady_clock::now() - 1s);
    ASSERT_EQ(future.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    auto response = future.get();
    ASSERT_EQ(response->resultsSize, 1u);
    EXPECT_EQ(response->results[0], UA_STATUSCODE_GOOD);
    // The temporary response lives until the end of the full expression, so the pointer into its
    // results is still valid when doubleOf reads it. The read proves that the late write really
    // reached the node.
    EXPECT_EQ(doubleOf(&readNodes(*client_, {id})->results[0]), 42.0);
}

TEST_F(OpcUaClientTest, MonitoredItemsDeliverTheCurrentValueThenChanges) {
    // Sets a known start value, as an earlier test may have left any other in this node.
    ASSERT_EQ(writeDouble(*client_, "ns=1;s=Test.Double", 10.0), UA_STATUSCODE_GOOD);
    Recorder<double> seen;
    Recorder<bool> stamps;
    // The callback uses the recorders by reference on the client's thread. They are declared
    // before the handle, so the handle is destroyed first and no call can find them gone.
    auto handle = client_->monitor(node("ns=1;s=Test.Double"), 20ms, [&](UA_DataValue* value) {
        seen.add(doubleOf(value));
        stamps.add(value->hasSourceTimestamp && value->hasServerTimestamp);
    });
    // Waits for the 10 before writing the 11. Otherwise the first notification could already carry
    // 11 and the initial value would never be seen.
    ASSERT_TRUE(eventually([&] { return seen.contains(10.0); }));
    ASSERT_EQ(writeDouble(*client_, "ns=1;s=Test.Double", 11.0), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(eventually([&] { return seen.contains(11.0); }));
    EXPECT_FALSE(stamps.contains(false));

    // Dropped: no more calls once the handle's destructor has returned.
    handle.reset();
    // Counted only after the reset has returned, since a call may still arrive before that.
    const std::size_t before = seen.size();
    ASSERT_EQ(writeDouble(*client_, "ns=1;s=Test.Double", 12.0), UA_STATUSCODE_GOOD);
    // Fifteen sampling intervals of 20 ms, time enough for the write of 12 to show up if the item
    // were still delivering.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen.size(), before);
}

TEST_F(OpcUaClientTest, AnUnknownNodeCannotBeMonitored) {
    // The server's refusal of the item has to surface from monitor itself, not later through the
    // callback.
    EXPECT_THROW(client_->monitor(node("ns=1;s=No.Such.Node"), 20ms, [](UA_DataValue*) {}), TavoException);
}

TEST_F(OpcUaClientTest, AHandleDroppedInsideItsOwnCallbackReturns) {
    std::mutex mutex;
    std::optional<OpcUaClient::MonitoredNode> unused;
    quon::tavo::util::NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
    std::atomic<int> calls{0};
    std::atomic<bool> dropped{false};
    {
        // Held until the handle is assigned. A first notification arriving sooner waits at the
        // inner lock. Without it the callback could reset a still empty handle, and the assignment
        // would then keep the item alive. This needs monitor to return without waiting for a
        // callback.
        std::lock_guard<std::mutex> lock(mutex);
        handle = client_->monitor(node("ns=1;s=Test.Double"), 20ms, [&](UA_DataValue*) {
            ++calls;
            std::lock_guard<std::mutex> inner(mutex);
            // The destructor runs inside the very call it would normally wait for, so waiting here
            // would never end.
            handle.reset();
            dropped = true;
        });
    }
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
    // Gives a surviving item something to report. The count of 1 below then shows that the drop
    // took effect.
    ASSERT_EQ(writeDouble(*client_, "ns=1;s=Test.Double", 13.0), UA_STATUSCODE_GOOD);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(OpcUaClientTest, AHandleDestructorWaitsForItsRunningCallback) {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    auto handle = client_->monitor(node("ns=1;s=Test.Double"), 20ms, [&](UA_DataValue*) {
        // Lets later notifications through at once, so that only the first one takes long.
        if (finished) return;
        inside = true;
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    // The reset must fall into the 300 ms the callback sleeps. Had the destructor not waited,
    // finished would still be false right after it.
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    handle.reset();
    EXPECT_TRUE(finished.load());
}

TEST_F(OpcUaClientTest, TheLastOwnerMayLetGoOnTheClientsOwnThread) {
    // A shared box around the client pointer, so that the callback can empty the same pointer the
    // test uses and so release the last owner. The fixture's own client is a different one.
    auto holder = std::make_shared<std::shared_ptr<OpcUaClient>>(OpcUaClient::create(server_->endpoint()));
    // Shared with the callback: it still unlocks the mutex after the test
    // has seen `released` and left.
    struct Shared {
        std::atomic<bool> released{false};
        std::mutex mutex;
        quon::tavo::util::NotificationQueue<OpcUaClient::MonitoredNode>::Handle handle;
    };
    auto shared = std::make_shared<Shared>();
    {
        // Keeps the callback from destroying the client while monitor is still running on it, and
        // from resetting the handle before it is assigned.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->handle = (*holder)->monitor(node("ns=1;s=Test.Double"), 20ms, [shared, holder](UA_DataValue*) {
            std::lock_guard<std::mutex> inner(shared->mutex);
            if (shared->released) return;
            // The handle goes before the client it came from. Both resets also break the cycle in
            // which the callback keeps alive the objects that hold it.
            shared->handle.reset();
            holder->reset();  // the client goes, on its callback thread
            shared->released = true;
        });
    }
    EXPECT_TRUE(eventually([&] { return shared->released.load(); }));
}

TEST_F(OpcUaClientTest, TheLastOwnerMayLetGoInAContinuationOnTheIoThread) {
    auto holder = std::make_shared<std::shared_ptr<OpcUaClient>>(OpcUaClient::create(server_->endpoint()));
    std::atomic<bool> released{false};
    std::string big(200 * 1024, 'x');  // long enough to be pending when the continuation is attached
    UA_String value = uaString(big);
    const NodeId id = node("ns=1;s=Test.LongString");
    UA_WriteValue w = writeValue(id, scalar(UA_TYPES_STRING, &value));
    auto written = (*holder)->writeValuesAsync(&w, 1, in(5s));
    // With launch::sync the continuation runs on the thread that completes the future, which is
    // the thread under test. If the future were already complete, it would run right here on the
    // test's thread.
    auto done = written.then(boost::launch::sync, [holder, &released](boost::future<quon::tavo::util::WriteResponse> f) {
        // Rethrows a failed write. In that case released stays false and the exception comes out
        // again at done.get().
        f.get();
        holder->reset();
        released = true;
    });
    // Drops the test's share of the box, leaving the continuation's copy to keep the client alive
    // until the answer has come.
    holder.reset();
    EXPECT_TRUE(eventually([&] { return released.load(); }));
    done.get();
}

TEST_F(OpcUaClientTest, ConnectingToNothingFailsQuickly) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(OpcUaClient::create("opc.tcp://127.0.0.1:" + std::to_string(freePort())), TavoException);
    // Measures only the attempt on the unused port, because the wrong scheme is tried afterwards.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_THROW(OpcUaClient::create("http://127.0.0.1:4840"), TavoException);
}

// Connections to the port of the server that this process holds.
int establishedConnections(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    // Skips the line of column titles.
    std::getline(tcp, line);
    int count = 0;
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // Addresses are written as hexadecimal IP:port, so a port field of 1F90 is 8080. Matching
        // the remote side alone counts a loopback connection once, as the server's own row has
        // this port on the local side.
        const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        // State 01 is ESTABLISHED, so sockets that are still closing do not count.
        if (remotePort == port && state == "01") ++count;
    }
    return count;
}

TEST_F(OpcUaClientTest, OneConnectionPerEndpointHoweverManyUsers) {
    // The fixture's client has a connection of its own that would spoil the count. Closing takes a
    // moment, hence the wait for zero.
    client_.reset();
    ASSERT_TRUE(eventually([&] { return establishedConnections(server_->port()) == 0; }));
    auto tavo = std::make_shared<quon::tavo::OpcUaTavo>();
    std::vector<std::shared_ptr<OpcUaClient>> users;
    for (int i = 0; i < 5; ++i) users.push_back(tavo->getClient(server_->endpoint(), {}));
    // Comparing pointers shows that the five users share one client object, and the count below
    // that this object has just one connection.
    for (const auto& user : users) EXPECT_EQ(user, users.front());
    EXPECT_EQ(establishedConnections(server_->port()), 1);
    double value = 1.0;
    // Shows that the shared client is usable and not merely handed out.
    EXPECT_EQ(writeDouble(*users.back(), "ns=1;s=Test.Double", value), UA_STATUSCODE_GOOD);
}

}  // namespace

namespace {

// The server makes one node per member of an interface definition, typed as
// the member is: what the measurement bindings' tests will read and write.
TEST(OpcUaDefinitionServerTest, MembersOfADefinitionBecomeTypedNodes) {
    // Uses a server of its own, because the suite's shared one is started without a definition.
    TestServer server(0, {"--definition", KESHXOLIF_DEFINITION});
    auto client = OpcUaClient::create(server.endpoint());
    // Each entry has a different type, so a server that gave all nodes one common type would fail.
    const std::vector<std::pair<std::string, int>> nodes = {
        {"ns=1;s=keshxolif.ObpMeasurements.obp", UA_TYPES_STRING},
        {"ns=1;s=keshxolif.GpMeasurements.SensorArmA_Azimuth_Feedback_Axis_State", UA_TYPES_INT16},
        {"ns=1;s=keshxolif.GpMeasurements.OpticsBoxC_PickOffMirror_Feedback_Error_Status", UA_TYPES_BOOLEAN},
        {"ns=1;s=keshxolif.CsMeasurements.CalibrationSourceFilter_Feedback_Pos_Actual", UA_TYPES_BYTE},
        {"ns=1;s=keshxolif.HmpsMeasurements.HmpsY_Feedback_EncHead_Actual", UA_TYPES_UINT64},
        {"ns=1;s=keshxolif.HmpsMeasurements.HmpsZ_Feedback_Error_Code", UA_TYPES_UINT32},
        {"ns=1;s=keshxolif.PacMeasurements.pac", UA_TYPES_DOUBLE},
    };
    std::vector<NodeId> ids;
    for (const auto& [id, type] : nodes) ids.push_back(node(id));
    auto read = readNodes(*client, ids);
    ASSERT_EQ(read->resultsSize, nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(read->results[i].status, UA_STATUSCODE_GOOD) << nodes[i].first;
        // Nothing is written beforehand, so the type seen here is the one the server chose from
        // the definition.
        EXPECT_EQ(read->results[i].value.type, &UA_TYPES[nodes[i].second]) << nodes[i].first;
    }
}

}  // namespace
