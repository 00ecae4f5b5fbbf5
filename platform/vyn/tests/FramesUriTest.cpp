#include <gtest/gtest.h>

#include <kesh/testing/LogCapture.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

namespace {

using namespace quon::tavo;

TEST(VynFrames, TopicFrameLayout) {
    struct Case {
        uint32_t topicId;
        uint32_t version;
        std::string bytes;
        std::string subscriberId;
    };
    const Case cases[] = {
        {0x01020304u, 1, std::string("\x01\x02\x03\x04\x00\x00\x00\x01", 8), "0x01020304/v1"},
        {0xfffffffeu, 7, std::string("\xff\xff\xff\xfe\x00\x00\x00\x07", 8), "0xfffffffe/v7"},
        {0, 0x80000000u, std::string("\x00\x00\x00\x00\x80\x00\x00\x00", 8), "0x00000000/v2147483648"},
    };
    for (const auto& c : cases) {
        const std::string frame = util::createFrame0(c.topicId, c.version);
        EXPECT_EQ(frame, c.bytes);
        EXPECT_EQ(util::getFrame0TopicId(frame), c.topicId);
        EXPECT_EQ(util::getFrame0Version(frame), c.version);
        EXPECT_EQ(util::getSubscriberId(frame), c.subscriberId);
        // Trailing bytes do not change what the first eight say.
        EXPECT_EQ(util::getFrame0TopicId(frame + "xyz"), c.topicId);
    }
    EXPECT_EQ(util::getFrame0Version(util::createFrame0(42)), unsigned(VynTavo::VYN_VERSION));
    EXPECT_THROW(util::getFrame0TopicId(std::string(7, '\0')), TavoException);
    EXPECT_THROW(util::getFrame0Version(""), TavoException);
    EXPECT_EQ(util::getSubscriberId("\x01\x02"), "0102");
}

TEST(VynFrames, TopicNameHashIsFnv1a) {
    // Reference values of 32-bit FNV-1a: any process, any host must agree.
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0x811c9dc5u}, {"a", 0xe40c292cu}, {"foobar", 0xbf9cf968u}};
    for (const auto& [name, hash] : cases) EXPECT_EQ(util::topicNameHash(name), hash) << name;
    EXPECT_NE(util::topicNameHash("/kesh/gp/sv"), util::topicNameHash("/kesh/gp/sV"));
}

TEST(VynFrames, SocketHelpersWalkOneMessageAtATime) {
    zmq::context_t context;
    zmq::socket_t in(context, zmq::socket_type::pair);
    zmq::socket_t out(context, zmq::socket_type::pair);
    in.bind("inproc://frames");
    out.connect("inproc://frames");
    for (const char* text : {"a", "b", "c"}) out.send(zmq::buffer(std::string(text)), zmq::send_flags::sndmore);
    out.send(zmq::buffer(std::string("d")));
    out.send(zmq::buffer(std::string("next")));

    EXPECT_EQ(util::readFrame(in), "a");
    EXPECT_TRUE(util::getSocketHasRcvMore(in));
    EXPECT_NO_THROW(util::requireMoreFrames(in));
    util::discardFrames(in);
    EXPECT_FALSE(util::getSocketHasRcvMore(in));
    // At a message boundary nothing more is discarded.
    util::discardFrames(in);
    EXPECT_EQ(util::readFrame(in), "next");
    try {
        util::requireMoreFrames(in);
        FAIL() << "no exception";
    } catch (const TavoException& e) {
        EXPECT_STREQ(e.what(), "Malformed message, missing frames");
    }

    in.set(zmq::sockopt::rcvtimeo, 10);
    EXPECT_THROW(util::readFrame(in), TavoException);

    zmq::socket_t dealer(context, zmq::socket_type::dealer);
    dealer.set(zmq::sockopt::routing_id, "me");
    EXPECT_EQ(util::getSocketIdentity(dealer), "me");
}

TEST(VynUri, WhatEachRoleAccepts) {
    struct Case {
        const char* uri;
        bool sender;
        bool pubSub;
        const char* refusal;  // null: accepted
    };
    const Case cases[] = {
        {"vyn.ps://127.0.0.1:5555/kesh/gp/sv", true, true, nullptr},
        {"vyn.ps://127.0.0.1:5555/kesh/gp/sv", false, true, nullptr},
        {"vyn.rr://localhost:1/kesh/gp", true, false, nullptr},
        {"vyn.ps://[::1]:5555/t", true, true, nullptr},
        {"vyn.ps://0.0.0.0:5555/t", false, true, nullptr},
        {"vyn.rr://127.0.0.1:5555/kesh", true, true, "is not a vyn.ps URI"},
        {"vyn.ps://127.0.0.1:5555/kesh", true, false, "is not a vyn.rr URI"},
        {"dds.ps://127.0.0.1:5555/kesh", false, true, "is not a vyn.ps URI"},
        {"vyn.ps:/kesh", false, true, "has no host"},
        {"vyn.ps://127.0.0.1/kesh", false, true, "has no port"},
        {"vyn.ps://127.0.0.1:0/kesh", false, true, "has an invalid port"},
        {"vyn.ps://127.0.0.1:70000/kesh", false, true, "has an invalid port"},
        {"vyn.ps://me@127.0.0.1:5555/kesh", false, true, "has user information"},
        {"vyn.ps://127.0.0.1:5555", false, true, "has no topic or service name in its path"},
        {"vyn.ps://127.0.0.1:5555/", false, true, "has no topic or service name in its path"},
        {"vyn.ps://0.0.0.0:5555/t", true, true, "names no single host"},
        {"vyn.rr://[::]:5555/t", true, false, "names no single host"},
        // A publisher binds its host, which must be an address; a subscriber
        // and a client look a name up.
        {"vyn.ps://localhost:5555/t", true, true,
         "names its host, localhost, by a name: a publisher binds an IP address, such as 127.0.0.1 for this machine "
         "alone or the address of one of its interfaces, not a name"},
        {"vyn.ps://station-7.example:5555/t", true, true,
         "names its host, station-7.example, by a name: a publisher binds an IP address, such as 127.0.0.1 for this "
         "machine alone or the address of one of its interfaces, not a name"},
        {"vyn.ps://lo:5555/t", true, true,
         "names its host, lo, by a name: a publisher binds an IP address, such as 127.0.0.1 for this machine alone or "
         "the address of one of its interfaces, not a name"},
        {"vyn.ps://localhost:5555/t", false, true, nullptr},
        {"vyn.ps://[::ffff:127.0.0.1]:5555/t", true, true, nullptr},
    };
    for (const auto& c : cases) {
        const Uri uri(c.uri);
        kesh::testing::LogCapture log("korr.tavo.vyn.internal");
        if (!c.refusal) {
            EXPECT_NO_THROW(util::checkVynUri(uri, c.sender, c.pubSub)) << c.uri;
            continue;
        }
        const std::string expected = std::string("Uri ") + c.uri + " " + c.refusal;
        try {
            util::checkVynUri(uri, c.sender, c.pubSub);
            ADD_FAILURE() << c.uri << " accepted";
        } catch (const TavoException& e) {
            EXPECT_EQ(e.what(), expected);
        }
        // Logged before it is thrown, with the same text.
        EXPECT_EQ(log.messages(), std::vector<std::string>{expected}) << c.uri;
    }
}

TEST(VynUri, SchemesAndEndpoints) {
    EXPECT_TRUE(VynUriHelper::isPubSubUri(Uri("vyn.ps://h:1/t")));
    EXPECT_FALSE(VynUriHelper::isPubSubUri(Uri("vyn.rr://h:1/t")));
    EXPECT_TRUE(VynUriHelper::isRequestReplyUri(Uri("vyn.rr://h:1/t")));
    EXPECT_EQ(VynUriHelper::tcpEndpoint(Uri("vyn.ps://127.0.0.1:5555/t")), "tcp://127.0.0.1:5555");
    EXPECT_EQ(VynUriHelper::tcpEndpoint(Uri("vyn.ps://[::1]:5555/t")), "tcp://[::1]:5555");
}

}  // namespace
