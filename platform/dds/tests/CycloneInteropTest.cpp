// A participant of ours exchanges a sample both ways with Cyclone DDS in
// another process, on loopback only.
#include <gtest/gtest.h>

#include <tavo/dds/DdsTavo.hpp>

#include <kesh/testing/ChildProcess.hpp>
#include "PingChannel.hpp"
#include "ProcessSockets.hpp"

using namespace quon::tavo;

TEST(CycloneInterop, PingBothWays) {
    const std::string domain = std::to_string(ddstest::testDomain());
    auto tavo = std::make_shared<DdsTavo>();
    auto participant = tavo->getDomainParticipant(Uri("dds.ps://" + domain + "/tavotest/to_cyclone"), {});
    ddstest::PingChannel channel(participant, "tavotest/to_cyclone", "tavotest/from_cyclone");

    kesh::testing::ChildProcess peer({CYCLONE_PEER_PATH, domain});
    // Nothing is written before the peer has said it is ready, and a peer that fails to start ends
    // the test here.
    ASSERT_TRUE(peer.waitForLine("ready", std::chrono::seconds(10)));
    ASSERT_TRUE(channel.write({41, "hello"}));
    ASSERT_TRUE(peer.waitForLine("received 41 hello", std::chrono::seconds(30)));

    // The peer adds one to the id and puts echo before the text: 41 hello comes back as 42 echo
    // hello.
    const auto answer = channel.take(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, 42);
    EXPECT_EQ(answer->text, "echo hello");

    // Runs while the participant and channel still exist, so their sockets are among those listed.
    for (const auto& socket : ddstest::socketsOfThisProcess()) {
        EXPECT_TRUE(ddstest::isLoopbackOrMulticast(socket))
            << socket.table << " socket bound to " << socket.address << ":" << socket.port;
    }
}
