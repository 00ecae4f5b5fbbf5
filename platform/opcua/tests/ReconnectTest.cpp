// The client when its server goes away: pending calls fail at once, it
// reconnects to a new server on the same port and re-creates its monitored
// items, and it stays quiet in the log while it waits.
#include <gtest/gtest.h>

#include <log4cplus/loglevel.h>

#include <tavo/TavoException.hpp>
#include <kesh/testing/LogCapture.hpp>

#include "ClientSupport.hpp"
#include "TestServer.hpp"

namespace {

using namespace opcuatest;
using quon::tavo::TavoException;

// Values in milliseconds, short enough for a lost connection to be noticed and restored within the
// waits of these tests.
const quon::tavo::Properties quickReconnect = {{"opc.ua.reconnectDelayMs", "20"},
                                               {"opc.ua.reconnectMaxDelayMs", "200"},
                                               {"opc.ua.keepAliveIntervalMs", "500"}};

TEST(OpcUaReconnectTest, ServerKilledMidCallFailsPendingCallsAtOnce) {
    TestServer server;
    auto client = OpcUaClient::create(server.endpoint(), quickReconnect);
    Recorder<bool> connection;
    // The returned handle is kept in a variable for the length of the test and not discarded.
    auto callback = client->addConnectionCallback([&](bool up) { connection.add(up); });

    // A batch of reads in flight when the server dies.
    const std::vector<NodeId> ids(2000, node("ns=1;s=Test.Double"));
    auto readIds = OpcUaClient::makeReadValueIds(ids);
    std::vector<boost::future<quon::tavo::util::ReadResponse>> pending;
    // The deadline of 60 s lies far beyond the 3 s allowed below, so a future that is ready in
    // time was failed by the lost connection and not by its own timeout.
    for (int i = 0; i < 20; ++i) pending.push_back(client->readValuesAsync(readIds.data(), readIds.size(), in(60s)));
    server.kill();
    const auto killed = std::chrono::steady_clock::now();

    int failed = 0;
    for (auto& future : pending) {
        ASSERT_EQ(future.wait_for(boost::chrono::seconds(3)), boost::future_status::ready);
        try {
            // A call that was answered before the kill returns normally; only the others throw.
            future.get();
        } catch (const TavoException& e) {
            ++failed;
            // The message has to name the endpoint, so that a program with several servers can
            // tell which one went away.
            EXPECT_NE(std::string(e.what()).find(server.endpoint()), std::string::npos) << e.what();
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
    // Polled, because the connection callback may come later than the failed futures.
    EXPECT_TRUE(eventually([&] { return connection.contains(false); }));
    EXPECT_FALSE(client->isConnected());

    // While it is down, calls fail at once.
    auto later = client->readValuesAsync(readIds.data(), 1, in(60s));
    ASSERT_EQ(later.wait_for(boost::chrono::milliseconds(500)), boost::future_status::ready);
    EXPECT_THROW(later.get(), TavoException);
}

TEST(OpcUaReconnectTest, AHungServerIsFoundOutByTheKeepAlive) {
    TestServer server;
    auto client = OpcUaClient::create(server.endpoint(), {{"opc.ua.keepAliveIntervalMs", "300"},
                                                          {"opc.ua.reconnectDelayMs", "50"}});
    const std::vector<NodeId> ids = {node("ns=1;s=Test.Double")};
    auto readIds = OpcUaClient::makeReadValueIds(ids);
    server.pause();
    // Sent while the server is paused, so no answer ends this wait; the 300 ms keep-alive has to,
    // long before the call's own 60 s.
    auto pending = client->readValuesAsync(readIds.data(), readIds.size(), in(60s));
    // Within two keep-alive intervals the silence counts as a lost connection.
    ASSERT_EQ(pending.wait_for(boost::chrono::seconds(3)), boost::future_status::ready);
    EXPECT_THROW(pending.get(), TavoException);
    server.resume();
    // A resumed server needs no new client: the same object connects again and serves the next
    // read.
    EXPECT_TRUE(eventually([&] { return client->isConnected(); }));
    EXPECT_EQ(readNodes(*client, ids)->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

TEST(OpcUaReconnectTest, RestartedServerGetsTheSubscriptionBack) {
    TestServer server;
    auto client = OpcUaClient::create(server.endpoint(), quickReconnect);
    Recorder<bool> connection;
    Recorder<double> seen;
    auto callback = client->addConnectionCallback([&](bool up) { connection.add(up); });
    auto item = client->monitor(node("ns=1;s=Test.Double"), 20ms, [&](UA_DataValue* v) { seen.add(doubleOf(v)); });
    ASSERT_EQ(writeDouble(*client, "ns=1;s=Test.Double", 9.0), UA_STATUSCODE_GOOD);
    // Shows that the item delivers before the restart, so that a failure further down is about the
    // re-creation.
    ASSERT_TRUE(eventually([&] { return seen.contains(9.0); }));

    server.restart();  // on the same port; its Test.Double starts at 1.5 again
    // An exact comparison: one loss and one return, without flapping and without a report for each
    // failed attempt.
    ASSERT_TRUE(eventually([&] { return connection.values() == std::vector<bool>{false, true}; }, 20s))
        << ::testing::PrintToString(connection.values());
    // The re-created item reports the new server's current value, then changes.
    EXPECT_TRUE(eventually([&] { return seen.contains(1.5); }));
    // 4.0 has not been written before in this test, so its arrival proves that the item is alive
    // on the new server. The application has not called monitor() again.
    ASSERT_EQ(writeDouble(*client, "ns=1;s=Test.Double", 4.0), UA_STATUSCODE_GOOD);
    EXPECT_TRUE(eventually([&] { return seen.contains(4.0); }));
}

TEST(OpcUaReconnectTest, AnAbsentServerIsNotLoggedOverAndOver) {
    TestServer server;
    auto client = OpcUaClient::create(server.endpoint(), {{"opc.ua.reconnectDelayMs", "5"},
                                                          {"opc.ua.reconnectMaxDelayMs", "10"}});
    // Set up after the connection was made and before the kill, so it captures the loss and the
    // attempts that follow, but not the first connect.
    kesh::testing::LogCapture log("korr.tavo.opcua.client", log4cplus::INFO_LOG_LEVEL);
    server.kill();
    std::this_thread::sleep_for(2s);  // a couple of hundred attempts
    int loud = 0;
    // Each comparison adds 0 or 1. Less severe events are captured too, but they do not count as
    // loud.
    for (const auto& [level, text] : log.events()) loud += level >= log4cplus::WARN_LOG_LEVEL;
    EXPECT_LE(loud, 3);
    EXPECT_GE(loud, 1);  // the loss itself is told
}

TEST(OpcUaReconnectTest, TheSecureChannelIsRenewedBeforeItExpires) {
    TestServer server;
    // Created ahead of the client and at DEBUG level, so that it also catches what is logged at
    // that level.
    kesh::testing::LogCapture log("korr.tavo.opcua.client", log4cplus::DEBUG_LOG_LEVEL);
    auto client = OpcUaClient::create(server.endpoint(), {{"opc.ua.secureChannelLifetimeMs", "1000"}});
    const NodeId id = node("ns=1;s=Test.Double");
    // More than three lifetimes of 1000 ms, so a channel that was never renewed would have run out
    // while the reads go on.
    const auto end = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < end) {
        auto read = readNodes(*client, {id});
        ASSERT_EQ(read->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
        // A read about every 100 ms keeps calls going around each renewal, and none of them may
        // fail because of it.
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(client->isConnected());
    // The server may grant a longer lifetime than requested. Then no renewal would fall due and
    // the reads would prove nothing, which this check turns into a failure.
    EXPECT_TRUE(log.contains("renewed")) << "the server kept a longer lifetime than asked for";
}

}  // namespace
