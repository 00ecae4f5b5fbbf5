// A server that lies: bytes slipped into the connection while a read is
// pending fail that read with a clear error, never crash or hang the client,
// and the client connects again.
#include <gtest/gtest.h>

#include <tavo/TavoException.hpp>

#include "ClientSupport.hpp"
#include "Proxy.hpp"
#include "TestServer.hpp"

namespace {

using namespace opcuatest;
using quon::tavo::TavoException;

// The size goes out least significant byte first, as OPC UA encodes integers: 100 becomes 64 00 00
// 00. Exactly four characters of `type` are read, three letters of message type and the chunk flag
// F, so a shorter literal would be read past its end.
std::string chunkHeader(const char* type, uint32_t size) {
    std::string h(type, 4);
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>(size >> (8 * i)));
    return h;
}

TEST(OpcUaRobustnessTest, LiesOfTheServerFailThePendingCall) {
    struct Case {
        const char* what;
        std::string bytes;
        bool thenClose;
        const char* expected;
    };
    // Announced sizes include the 8 header bytes: 40 is 8 + 4 channel bytes + 28 of filler. The
    // closing case announces 100 but sends 28. Literals with NUL bytes need their explicit length,
    // or the string would end at the first NUL. Status codes are little-endian too: 00 00 23 81
    // reads as 0x81230000.
    const std::vector<Case> cases = {
        {"a chunk larger than announced", chunkHeader("MSGF", 0x7FFF0000), false, "exceeds the limit"},
        {"a chunk shorter than its headers", chunkHeader("MSGF", 9), false, "too short"},
        {"an unknown message type", chunkHeader("XYZF", 100), false, "unknown message type"},
        {"a chunk cut short by a closed connection", chunkHeader("MSGF", 100) + std::string(20, 'x'), true,
         "in the middle of a message"},
        {"a chunk of another channel",
         chunkHeader("MSGF", 40) + std::string("\xEE\xEE\xEE\xEE", 4) + std::string(28, '\0'), false,
         "on channel"},
        {"an error message", chunkHeader("ERRF", 16) + std::string("\x00\x00\x34\x80", 4) + std::string(4, '\0'),
         false, "BadNodeIdUnknown"},
        {"an error of an unknown status", chunkHeader("ERRF", 16) + std::string("\x00\x00\x23\x81", 4) +
                                              std::string(4, '\0'),
         false, "Unknown StatusCode 0x81230000"},
    };
    TestServer server;
    Proxy proxy(server.port());
    // Short reconnect delays keep the loop quick, as a case may cost the client its connection.
    auto client = OpcUaClient::create(proxy.endpoint(), {{"opc.ua.reconnectDelayMs", "20"},
                                                         {"opc.ua.reconnectMaxDelayMs", "100"}});
    const std::vector<NodeId> ids = {node("ns=1;s=Test.Double")};
    auto readIds = OpcUaClient::makeReadValueIds(ids);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
        proxy.hold(true);
        auto pending = client->readValuesAsync(readIds.data(), readIds.size(), in(60s));
        std::this_thread::sleep_for(50ms);  // the request is at the server
        proxy.inject(c.bytes, c.thenClose);
        // Three seconds is far below the read's own 60 s limit, so a future ready by now was not
        // ended by that timeout. The assertion also keeps get() from blocking.
        ASSERT_EQ(pending.wait_for(boost::chrono::seconds(3)), boost::future_status::ready);
        try {
            pending.get();
            // Not fatal, so the remaining cases still run.
            ADD_FAILURE() << "the read succeeded";
        } catch (const TavoException& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
        proxy.hold(false);
    }
    // Still of use afterwards.
    ASSERT_TRUE(eventually([&] { return client->isConnected(); }));
    EXPECT_EQ(readNodes(*client, ids)->responseHeader.serviceResult, UA_STATUSCODE_GOOD);
}

}  // namespace
