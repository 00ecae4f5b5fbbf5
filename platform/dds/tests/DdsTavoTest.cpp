// The plug-in as the factory reaches it, its shared participants, the
// loopback rule and the XML QoS profiles.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>

#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <kesh/testing/LogCapture.hpp>

#include "FakeBinding.hpp"
#include "PingChannel.hpp"
#include "ProcessSockets.hpp"

using namespace quon::tavo;
using ddstest::Captured;
using ddstest::testDomain;
using eprosima::fastdds::dds::DomainParticipantFactory;

extern char** environ;

namespace {

Uri uriOf(int domain, const std::string& topic = "thing") {
    return Uri("dds.ps://" + std::to_string(domain) + "/" + topic);
}

std::unique_ptr<Captured> captured(void* entity) { return std::unique_ptr<Captured>(static_cast<Captured*>(entity)); }

using kesh::testing::errorOf;

}  // namespace

TEST(DdsTavo, FactoryLoadsPluginWhoseEntryPointsShareOneParticipantPerDomain) {
    KorrFactory factory;
    const Uri uri = uriOf(testDomain());
    auto tavo = std::dynamic_pointer_cast<DdsTavo>(factory.getTavo(uri));
    ASSERT_TRUE(tavo);

    std::vector<std::shared_ptr<ps::qos::QoS>> qos(2);
    const Properties properties{{"dds.wait_for_ack.timeout_ms", "10"}};
    auto publisher = captured(tavo->createPublisher("ddstestif", "ddstestif_Thing", uri, qos, properties));
    auto subscriber = captured(tavo->createSubscriber("ddstestif", "ddstestif_Thing", uri, {}, {}));
    auto mrv = captured(tavo->createMrvSubscriber("ddstestif", "ddstestif_Thing", uri, {}, {}));
    EXPECT_EQ(publisher->role, "Publisher");
    EXPECT_EQ(subscriber->role, "Subscriber");
    EXPECT_EQ(mrv->role, "MrvSubscriber");
    EXPECT_EQ(publisher->uri, uri);
    EXPECT_EQ(publisher->qosCount, 2u);
    EXPECT_EQ(publisher->properties, properties);
    EXPECT_EQ(publisher->tavo, tavo);

    ASSERT_TRUE(publisher->participant);
    EXPECT_EQ(publisher->participant->get_domain_id(), static_cast<uint32_t>(testDomain()));
    EXPECT_EQ(subscriber->participant, publisher->participant);
    EXPECT_EQ(mrv->participant, publisher->participant);

    auto elsewhere = captured(tavo->createPublisher("ddstestif", "ddstestif_Thing", uriOf(testDomain(1)), {}, {}));
    EXPECT_NE(elsewhere->participant, publisher->participant);
    EXPECT_EQ(elsewhere->participant->get_domain_id(), static_cast<uint32_t>(testDomain(1)));

    EXPECT_EQ(captured(tavo->createDataEntity("ddstestif", "ddstestif_Thing"))->role, "DataEntity");
}

TEST(DdsTavo, MissingPiecesAndRequestReplyAreRefused) {
    auto tavo = std::make_shared<DdsTavo>();
    const Uri uri = uriOf(testDomain());
    EXPECT_EQ(errorOf([&] { tavo->createPublisher("ddstestif", "ddstestif_Absent", uri, {}, {}); }),
              "Entry point generated_dds_Publisher_ddstestif_Absent not found in libtavo-dds-ddstestif.so");
    EXPECT_NE(errorOf([&] { tavo->createDataEntity("nosuchif", "nosuchif_Thing"); })
                  .find("Cannot load binding library libtavo-dds-nosuchif.so"),
              std::string::npos);

    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string error = errorOf([&] { tavo->createClient("ddstestif", "ddstestif_Echo", uri, {}, {}); });
    EXPECT_EQ(error, "The dds middleware has no request/reply clients: ddstestif_Echo Uri: " + uri.string());
    EXPECT_TRUE(log.contains(error));

    EXPECT_THROW(tavo->getDomainParticipant(Uri("dds.ps://999/t"), {}), TavoException);
}

TEST(DdsTavo, ParticipantLivesWhileHeldAndHoldsTheFactory) {
    auto tavo = std::make_shared<DdsTavo>();
    const int domain = testDomain();
    std::weak_ptr<DomainParticipantFactory> factory = DomainParticipantFactory::get_shared_instance();

    auto participant = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_EQ(tavo->getDomainParticipant(uriOf(domain, "other/topic"), {}), participant);
    EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participant(domain), participant.get());
    // The participant does not keep the middleware instance alive.
    tavo.reset();
    EXPECT_FALSE(factory.expired());

    participant.reset();
    EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participant(domain), nullptr);

    tavo = std::make_shared<DdsTavo>();
    auto again = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participant(domain), again.get());
}

namespace {

// Runs `path` with `args` to its end; its exit status, or -1 when it had to
// be killed after `timeout` or did not end normally.
int runToEnd(const std::vector<std::string>& args, std::chrono::seconds timeout) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    const auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(DdsTavo, ProcessEndsCleanlyWhileAStaticHoldsAParticipant) {
    EXPECT_EQ(runToEnd({DDS_EXIT_PROBE_PATH, std::to_string(testDomain())}, std::chrono::seconds(30)), 0);
}

TEST(DdsTavo, ConcurrentFirstRequestsShareOneParticipant) {
    auto tavo = std::make_shared<DdsTavo>();
    const int domain = testDomain();
    std::vector<std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>> seen(4);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&, &slot = slot] { slot = tavo->getDomainParticipant(uriOf(domain), {}); });
    for (auto& caller : callers) caller.join();
    for (const auto& participant : seen) EXPECT_EQ(participant, seen.front());
    EXPECT_EQ(DomainParticipantFactory::get_instance()->lookup_participants(domain).size(), 1u);
}

TEST(DdsTavo, ParticipantThatCannotBeDeletedIsLoggedAndReplaced) {
    auto tavo = std::make_shared<DdsTavo>();
    const int domain = testDomain();
    auto participant = tavo->getDomainParticipant(uriOf(domain), {});
    eprosima::fastdds::dds::DomainParticipant* leftOver = participant.get();
    // An entity that nobody deleted keeps Fast DDS from deleting the participant.
    eprosima::fastdds::dds::TypeSupport type(new ddstest::PingPubSubType());
    ASSERT_EQ(type.register_type(leftOver), eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
    auto* topic = leftOver->create_topic("left/over", ddstest::PingPubSubType::TYPE_NAME,
                                         eprosima::fastdds::dds::TOPIC_QOS_DEFAULT);
    ASSERT_NE(topic, nullptr);
    {
        kesh::testing::LogCapture log("korr.tavo.dds.internal");
        participant.reset();
        EXPECT_TRUE(log.contains("Failed to delete DDS participant of domain " + std::to_string(domain) + " code:"));
    }
    auto next = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_NE(next.get(), leftOver);

    leftOver->delete_topic(topic);
    EXPECT_EQ(DomainParticipantFactory::get_instance()->delete_participant(leftOver),
              eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK);
}

TEST(DdsTavo, ParticipantsTalkOverLoopbackOnly) {
    const int domain = testDomain();
    // Participants that came and went leave their ids to the next ones, which
    // therefore stay among those that discovery probes.
    for (int i = 0; i < 12; ++i) std::make_shared<DdsTavo>()->getDomainParticipant(uriOf(domain), {});

    // Two instances, as two processes would have, so two participants of one
    // domain that must find each other without multicast.
    auto first = std::make_shared<DdsTavo>();
    auto second = std::make_shared<DdsTavo>();
    auto firstParticipant = first->getDomainParticipant(uriOf(domain), {});
    auto secondParticipant = second->getDomainParticipant(uriOf(domain), {});
    ASSERT_NE(firstParticipant, secondParticipant);

    const auto& transports = firstParticipant->get_qos().transport();
    EXPECT_FALSE(transports.use_builtin_transports);
    ASSERT_EQ(transports.user_transports.size(), 1u);
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        transports.user_transports.front());
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->interfaceWhiteList, std::vector<std::string>{"127.0.0.1"});

    {
        ddstest::PingChannel there(firstParticipant, "tavotest/there", "tavotest/back");
        ddstest::PingChannel back(secondParticipant, "tavotest/back", "tavotest/there");
        ASSERT_TRUE(there.write({7, "over loopback"}));
        const auto received = back.take(std::chrono::seconds(20));
        ASSERT_TRUE(received);
        EXPECT_EQ(received->id, 7);
        EXPECT_EQ(received->text, "over loopback");
        ASSERT_TRUE(back.write({8, "and back"}));
        const auto answer = there.take(std::chrono::seconds(20));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->text, "and back");

        const auto sockets = ddstest::socketsOfThisProcess();
        EXPECT_FALSE(sockets.empty());
        for (const auto& socket : sockets) {
            EXPECT_TRUE(ddstest::isLoopbackOrMulticast(socket))
                << socket.table << " socket bound to " << socket.address << ":" << socket.port;
        }
    }
}

namespace {

class QosProfiles : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = ::testing::TempDir() + "tavo-dds-profiles-" + std::to_string(getpid()) + ".xml";
        std::ofstream out(file_);
        // The profile also asks for the built-in transports, which the
        // loopback rule must override.
        out << R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <participant profile_name="station.participant">
    <rtps>
      <name>from-profile</name>
      <useBuiltinTransports>true</useBuiltinTransports>
    </rtps>
  </participant>
</profiles>
)";
    }
    void TearDown() override { std::remove(file_.c_str()); }

    std::string file_;
};

}  // namespace

TEST_F(QosProfiles, LibraryIsLoadedAndItsParticipantProfileKeptOnLoopback) {
    auto tavo = std::make_shared<DdsTavo>();
    const Properties properties{{"dds.qos.profile.library", file_},
                                {"dds.qos.profile.participant", "station.participant"}};
    auto participant = tavo->getDomainParticipant(uriOf(testDomain()), properties);
    EXPECT_EQ(participant->get_qos().name().to_string(), "from-profile");
    EXPECT_FALSE(participant->get_qos().transport().use_builtin_transports);
    ASSERT_EQ(participant->get_qos().transport().user_transports.size(), 1u);

    // Loaded once per process: asking again with the same file is fine.
    EXPECT_NO_THROW(tavo->getDomainParticipant(uriOf(testDomain(1)), properties));
}

TEST_F(QosProfiles, EmptyOrAbsentLibraryUsesBuiltInQos) {
    auto tavo = std::make_shared<DdsTavo>();
    const Properties properties{{"dds.qos.profile.library", ""},
                                {"dds.qos.profile.participant", "station.participant"}};
    auto participant = tavo->getDomainParticipant(uriOf(testDomain()), properties);
    EXPECT_NE(participant->get_qos().name().to_string(), "from-profile");
}

TEST_F(QosProfiles, UnreadableLibraryIsRefused) {
    auto tavo = std::make_shared<DdsTavo>();
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string missing = file_ + ".missing";
    const std::string error = errorOf(
        [&] { tavo->getDomainParticipant(uriOf(testDomain()), {{"dds.qos.profile.library", missing}}); });
    EXPECT_EQ(error, "Failed to load DDS QoS profiles from " + missing);
    EXPECT_TRUE(log.contains(error));
}
