// The plug-in as the factory reaches it, its participants (one per domain
// and process), the network they use by default or by the user's choice,
// and the XML QoS profiles.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsParticipants.hpp>
#include <kesh/testing/Expect.hpp>

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/DdsUri.hpp>
#include <tavo/dds/Network.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>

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
    // The participant is the process's, whichever instance of the plug-in
    // asks: a factory of its own, or one made directly.
    KorrFactory another;
    auto otherTavo = std::dynamic_pointer_cast<DdsTavo>(another.getTavo(uri));
    ASSERT_NE(otherTavo, tavo);
    EXPECT_EQ(captured(otherTavo->createSubscriber("ddstestif", "ddstestif_Thing", uri, {}, {}))->participant,
              publisher->participant);
    EXPECT_EQ(std::make_shared<DdsTavo>()->getDomainParticipant(uri, {}), publisher->participant);
    EXPECT_EQ(kesh::testing::participantsOf(testDomain()), 1u);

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

// A participant lives while it is held and a second longer: a request
// meanwhile takes it back, one with other settings replaces it at once.
TEST(DdsTavo, ParticipantLivesWhileHeldAndASecondLongerAndHoldsTheFactory) {
    using std::chrono::steady_clock;
    auto tavo = std::make_shared<DdsTavo>();
    const int domain = testDomain();
    std::weak_ptr<DomainParticipantFactory> factory = DomainParticipantFactory::get_shared_instance();
    const auto lookup = [domain] { return DomainParticipantFactory::get_instance()->lookup_participant(domain); };
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const auto count = [&log, domain](const std::string& what) {
        const std::string text = what + " DDS participant " + (what == "Created" ? "for" : "of") + " domain " +
                                 std::to_string(domain);
        int n = 0;
        for (const auto& message : log.messages()) n += message == text ? 1 : 0;
        return n;
    };

    auto participant = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_EQ(tavo->getDomainParticipant(uriOf(domain, "other/topic"), {}), participant);
    EXPECT_EQ(lookup(), participant.get());
    // The participant does not keep the middleware instance alive.
    tavo.reset();
    EXPECT_FALSE(factory.expired());

    participant.reset();
    EXPECT_NE(lookup(), nullptr);
    tavo = std::make_shared<DdsTavo>();
    participant = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_EQ(lookup(), participant.get());
    EXPECT_EQ(count("Created"), 1);
    EXPECT_EQ(count("Deleted"), 0);

    participant.reset();
    const auto dropped = steady_clock::now();
    ASSERT_TRUE(kesh::testing::waitUntil([&] { return lookup() == nullptr; }, std::chrono::seconds(10)));
    EXPECT_GE(steady_clock::now() - dropped, std::chrono::milliseconds(900));
    EXPECT_TRUE(kesh::testing::waitUntil([&] { return count("Deleted") == 1; }));
    auto again = tavo->getDomainParticipant(uriOf(domain), {});
    EXPECT_EQ(lookup(), again.get());
    EXPECT_EQ(count("Created"), 2);

    again.reset();
    auto other = tavo->getDomainParticipant(uriOf(domain), {{"dds.discovery.peers", "127.0.0.1"}});
    EXPECT_EQ(count("Deleted"), 2);
    EXPECT_EQ(count("Created"), 3);
    EXPECT_EQ(kesh::testing::participantsOf(domain), 1u);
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

// A participant held by a static object at the end of the process, and one
// that lingers then, its last share let go a moment before.
TEST(DdsTavo, ProcessEndsCleanlyWhileAStaticHoldsAParticipantOrOneLingers) {
    for (const char* ending : {"hold", "let-go"}) {
        EXPECT_EQ(runToEnd({DDS_EXIT_PROBE_PATH, std::to_string(testDomain()), ending}, std::chrono::seconds(30)), 0)
            << ending;
    }
}

TEST(DdsTavo, ConcurrentFirstRequestsShareOneParticipant) {
    const int domain = testDomain();
    std::vector<std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>> seen(4);
    std::vector<std::thread> callers;
    // Each caller with an instance of its own, as bindings and Python may be.
    for (auto& slot : seen) {
        callers.emplace_back([&, &slot = slot] {
            slot = std::make_shared<DdsTavo>()->getDomainParticipant(uriOf(domain), {});
        });
    }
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
        EXPECT_TRUE(kesh::testing::waitUntil(
            [&] {
                return log.contains("Failed to delete DDS participant of domain " + std::to_string(domain) + " code:");
            },
            std::chrono::seconds(10)));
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

    // The plug-in's participant and one made as another process would make
    // it: two participants of one domain that find each other on loopback
    // alone.
    auto firstParticipant = std::make_shared<DdsTavo>()->getDomainParticipant(uriOf(domain), {});
    auto secondParticipant = kesh::testing::separateParticipant(domain);
    EXPECT_LT(firstParticipant->get_qos().wire_protocol().participant_id, 10);

    const auto& transports = firstParticipant->get_qos().transport();
    EXPECT_FALSE(transports.use_builtin_transports);
    ASSERT_EQ(transports.user_transports.size(), 1u);
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        transports.user_transports.front());
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->interfaceWhiteList, std::vector<std::string>{"127.0.0.1"});
    // Discovery on the domain's standard multicast group, on loopback.
    const auto& multicast = firstParticipant->get_qos().wire_protocol().builtin.metatrafficMulticastLocatorList;
    ASSERT_EQ(multicast.size(), 1u);
    EXPECT_EQ(eprosima::fastrtps::rtps::IPLocator::toIPv4string(*multicast.begin()), "239.255.0.1");
    EXPECT_EQ(multicast.begin()->port, 7400u + 250u * static_cast<unsigned>(domain));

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

// A UDP port of 127.0.0.1 that was free a moment ago.
unsigned freeUdpPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    return bound ? ntohs(address.sin_port) : 0;
}

bool holdsUdpSocket(const std::string& address, unsigned port) {
    for (const auto& socket : ddstest::socketsOfThisProcess()) {
        if (socket.table == "udp" && socket.address == address && socket.port == port) return true;
    }
    return false;
}

// The well-known unicast ports of the participant ids that discovery probes.
bool isWellKnownPortOf(int domain, unsigned port) {
    const unsigned first = 7400 + 250 * static_cast<unsigned>(domain) + 10;
    return port >= first && port < first + 2 * 10;
}

bool holdsWellKnownPortOf(int domain) {
    for (const auto& socket : ddstest::socketsOfThisProcess()) {
        if (socket.table == "udp" && isWellKnownPortOf(domain, socket.port)) return true;
    }
    return false;
}

class QosProfiles : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& file : files_) std::remove(file.c_str());
        for (const auto& directory : directories_) ::rmdir(directory.c_str());
    }

    // A profiles file of this test, at `path` or else at a path of its own
    // (`part` tells a test's files apart); its profile names are the test's
    // own, as Fast DDS keeps every loaded profile for the life of the
    // process.
    std::string write(const std::string& profiles, const std::string& part = "", std::string path = "") {
        if (path.empty()) {
            path = ::testing::TempDir() + "tavo-dds-profiles-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + part + ".xml";
        }
        file_ = path;
        files_.push_back(path);
        std::ofstream out(path);
        out << R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
)" << profiles << "</profiles>\n";
        return path;
    }

    // An empty directory of this test, removed with its files.
    std::string directory(const std::string& part) {
        const std::string path = ::testing::TempDir() + "tavo-dds-profiles-" + std::to_string(getpid()) + "-" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + part;
        if (::mkdir(path.c_str(), 0700) != 0) ADD_FAILURE() << "cannot make " << path;
        directories_.push_back(path);
        return path;
    }

    std::string file_;
    std::vector<std::string> files_;
    std::vector<std::string> directories_;
};

}  // namespace

TEST_F(QosProfiles, ProfileWithoutItsOwnNetworkIsKeptOnLoopback) {
    // Asking for the built-in transports is Fast DDS's default, so the
    // profile chooses no network.
    write(R"(  <participant profile_name="station.participant">
    <rtps>
      <name>from-profile</name>
      <useBuiltinTransports>true</useBuiltinTransports>
    </rtps>
  </participant>
)");
    auto tavo = std::make_shared<DdsTavo>();
    const Properties properties{{"dds.qos.profile.library", file_},
                                {"dds.qos.profile.participant", "station.participant"}};
    auto participant = tavo->getDomainParticipant(uriOf(testDomain()), properties);
    EXPECT_EQ(participant->get_qos().name().to_string(), "from-profile");
    EXPECT_FALSE(participant->get_qos().transport().use_builtin_transports);
    ASSERT_EQ(participant->get_qos().transport().user_transports.size(), 1u);
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        participant->get_qos().transport().user_transports.front());
    ASSERT_TRUE(udp);
    EXPECT_EQ(udp->interfaceWhiteList, std::vector<std::string>{"127.0.0.1"});

    // Loaded once per process: asking again with the same file is fine.
    EXPECT_NO_THROW(tavo->getDomainParticipant(uriOf(testDomain(1)), properties));
}

TEST_F(QosProfiles, ProfileThatDefinesItsTransportIsUsedAsItStands) {
    const int domain = testDomain();
    // Ports apart from the domain's well-known ones, which the test tells
    // from the profile's.
    const auto otherPort = [domain] {
        unsigned port = freeUdpPort();
        while (port != 0 && isWellKnownPortOf(domain, port)) port = freeUdpPort();
        return port;
    };
    const unsigned discoveryPort = otherPort();
    const unsigned userPort = otherPort();
    ASSERT_NE(discoveryPort, 0u);
    ASSERT_NE(userPort, 0u);
    const auto locator = [](unsigned port) {
        return "<locator><udpv4><address>127.0.0.1</address><port>" + std::to_string(port) +
               "</port></udpv4></locator>";
    };
    write(R"(  <transport_descriptors>
    <transport_descriptor>
      <transport_id>station.udp</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="own.network">
    <rtps>
      <name>own-network</name>
      <userTransports><transport_id>station.udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
      <defaultUnicastLocatorList>)" + locator(userPort) + R"(</defaultUnicastLocatorList>
      <builtin>
        <metatrafficUnicastLocatorList>)" + locator(discoveryPort) + R"(</metatrafficUnicastLocatorList>
        <initialPeersList>)" + locator(discoveryPort) + R"(</initialPeersList>
      </builtin>
    </rtps>
  </participant>
)");
    Properties properties{{"dds.qos.profile.library", file_}, {"dds.qos.profile.participant", "own.network"}};
    auto participant = std::make_shared<DdsTavo>()->getDomainParticipant(uriOf(domain), properties);
    EXPECT_EQ(participant->get_qos().name().to_string(), "own-network");

    // The profile's ports, not the domain's well-known ones of this
    // plug-in's own set-up, and every socket still on loopback.
    EXPECT_TRUE(holdsUdpSocket("127.0.0.1", discoveryPort));
    EXPECT_TRUE(holdsUdpSocket("127.0.0.1", userPort));
    EXPECT_FALSE(holdsWellKnownPortOf(domain));
    for (const auto& socket : ddstest::socketsOfThisProcess()) {
        EXPECT_TRUE(ddstest::isLoopbackOrMulticast(socket))
            << socket.table << " socket bound to " << socket.address << ":" << socket.port;
    }

    // The network properties come first, and say so.
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    properties["dds.transport.interfaces"] = "127.0.0.1";
    auto chosen = DdsTavo().getDomainParticipant(uriOf(testDomain(1)), properties);
    EXPECT_EQ(chosen->get_qos().name().to_string(), "own-network");
    EXPECT_EQ(chosen->get_qos().wire_protocol().builtin.metatrafficMulticastLocatorList.size(), 1u);
    EXPECT_TRUE(log.contains("The DDS participant of domain " + std::to_string(testDomain(1)) +
                             " takes its network from dds.transport.interfaces and dds.discovery.peers, not from "
                             "the profile own.network"));
}

TEST_F(QosProfiles, EmptyOrAbsentLibraryUsesBuiltInQos) {
    write(R"(  <participant profile_name="unused.participant">
    <rtps><name>from-profile</name></rtps>
  </participant>
)");
    auto tavo = std::make_shared<DdsTavo>();
    const Properties properties{{"dds.qos.profile.library", ""},
                                {"dds.qos.profile.participant", "unused.participant"}};
    auto participant = tavo->getDomainParticipant(uriOf(testDomain()), properties);
    EXPECT_NE(participant->get_qos().name().to_string(), "from-profile");
}

namespace {

using eprosima::fastrtps::rtps::MemoryManagementPolicy_t;

// A writer history policy as a participant profile names it, or names none
// (nullptr), and what the participant's discovery writers get.
struct WriterHistoryCase {
    const char* named;
    MemoryManagementPolicy_t expected;
};

const WriterHistoryCase WRITER_HISTORY_CASES[] = {
    {"PREALLOCATED", eprosima::fastrtps::rtps::PREALLOCATED_MEMORY_MODE},
    // Fast DDS's default, which its parsed profile cannot tell from none.
    {"PREALLOCATED_WITH_REALLOC", eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE},
    {"DYNAMIC", eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE},
    {"DYNAMIC_REUSABLE", eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE},
    {nullptr, eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE},
};

std::string namedOf(const WriterHistoryCase& policy) { return policy.named != nullptr ? policy.named : "none"; }

// A participant profile named after its policy; one that names none still
// names its readers' (Fast DDS's default), so that only the writers'
// element counts.
std::string historyProfile(const std::string& prefix, const WriterHistoryCase& policy, bool isDefault = false) {
    const std::string name = prefix + namedOf(policy);
    const std::string element = policy.named != nullptr ? "writerHistoryMemoryPolicy" : "readerHistoryMemoryPolicy";
    const std::string named = policy.named != nullptr ? policy.named : "PREALLOCATED_WITH_REALLOC";
    return "  <participant profile_name=\"" + name + "\"" + (isDefault ? " is_default_profile=\"true\"" : "") +
           ">\n    <rtps>\n      <name>" + name + "</name>\n      <builtin><" + element + ">" + named + "</" +
           element + "></builtin>\n    </rtps>\n  </participant>\n";
}

// What the participant that the plug-in makes in a process of its own, with
// `environment` and in `directory`, was made with, and what the plug-in
// logged at WARN there.
struct Probed {
    int policy = -1;
    std::string name;
    std::vector<std::string> warnings;
};

// The probe's two domains, of offsets `offset` and the next.
Probed probeParticipant(int offset, const std::string& directory, const std::vector<std::string>& environment) {
    kesh::testing::ChildProcess probe({DDS_PROFILE_PROBE_PATH, std::to_string(testDomain(offset)),
                                       std::to_string(testDomain(offset + 1)), directory},
                                      kesh::testing::ChildProcess::Ending::Kill, environment);
    Probed probed;
    std::string line;
    if (!probe.readLine(line, std::chrono::seconds(30))) return {-1, "no answer", {}};
    const auto space = line.find(' ');
    probed.policy = std::stoi(line.substr(0, space));
    probed.name = space == std::string::npos ? "" : line.substr(space + 1);
    while (probe.readLine(line, std::chrono::seconds(30)) && line != "end") {
        probed.warnings.push_back(line.rfind("WARN ", 0) == 0 ? line.substr(5) : "not a warning: " + line);
    }
    if (line != "end") return {-1, "no end", {}};
    const auto status = probe.waitForExit(std::chrono::seconds(30));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return {-1, "ended badly", {}};
    return probed;
}

}  // namespace

// Discovery's writers give back what a backlog of announcements took: their
// histories are dynamic, unless the participant's profile names a policy,
// Fast DDS's default among them; its readers keep Fast DDS's default.
TEST_F(QosProfiles, DiscoveryWriterHistoriesAreDynamicUnlessTheProfileNamesAPolicy) {
    const eprosima::fastrtps::rtps::BuiltinAttributes fastDdsDefaults;
    std::string profiles;
    for (const auto& policy : WRITER_HISTORY_CASES) profiles += historyProfile("library.", policy);
    write(profiles);
    auto tavo = std::make_shared<DdsTavo>();
    const auto builtIn = tavo->getDomainParticipant(uriOf(testDomain()), {})->get_qos().wire_protocol().builtin;
    EXPECT_EQ(builtIn.writerHistoryMemoryPolicy, eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE);
    EXPECT_EQ(builtIn.readerHistoryMemoryPolicy, fastDdsDefaults.readerHistoryMemoryPolicy);

    int domain = 1;
    for (const auto& policy : WRITER_HISTORY_CASES) {
        SCOPED_TRACE(namedOf(policy));
        const std::string name = "library." + namedOf(policy);
        const Properties properties{{"dds.qos.profile.library", file_}, {"dds.qos.profile.participant", name}};
        const auto qos = tavo->getDomainParticipant(uriOf(testDomain(domain++)), properties)->get_qos();
        EXPECT_EQ(qos.name().to_string(), name);
        EXPECT_EQ(qos.wire_protocol().builtin.writerHistoryMemoryPolicy, policy.expected);
        EXPECT_EQ(qos.wire_protocol().builtin.readerHistoryMemoryPolicy, fastDdsDefaults.readerHistoryMemoryPolicy);
    }
}

// The same for Fast DDS's default participant profile, which it reads once
// per process: each case in a process of its own, beside a profile that is
// not the default and names Fast DDS's default policy.
TEST_F(QosProfiles, DefaultProfileKeepsTheWriterHistoryPolicyItNames) {
    const WriterHistoryCase& fastDdsDefault = WRITER_HISTORY_CASES[1];
    int domain = 10;
    for (const auto& policy : WRITER_HISTORY_CASES) {
        SCOPED_TRACE(namedOf(policy));
        const std::string file =
            write(historyProfile("other.", fastDdsDefault) + historyProfile("default.", policy, true),
                  "-" + namedOf(policy));
        const Probed probed = probeParticipant(domain += 2, directory("-" + namedOf(policy)),
                                               {"FASTRTPS_DEFAULT_PROFILES_FILE=" + file, "SKIP_DEFAULT_XML="});
        EXPECT_EQ(probed.name, "default." + namedOf(policy));
        EXPECT_EQ(probed.policy, static_cast<int>(policy.expected));
        EXPECT_EQ(probed.warnings, std::vector<std::string>{});
    }

    // Fast DDS reads DEFAULT_FASTRTPS_PROFILES.xml of the working directory
    // after that file, and the last default profile is the one.
    const WriterHistoryCase& none = WRITER_HISTORY_CASES[4];
    const std::string file = write(historyProfile("named.", fastDdsDefault, true), "-named");
    const std::string workingDirectory = directory("-working");
    write(historyProfile("working.", none, true), "", workingDirectory + "/DEFAULT_FASTRTPS_PROFILES.xml");
    const Probed probed = probeParticipant(domain += 2, workingDirectory,
                                           {"FASTRTPS_DEFAULT_PROFILES_FILE=" + file, "SKIP_DEFAULT_XML="});
    EXPECT_EQ(probed.name, "working.none");
    EXPECT_EQ(probed.policy, static_cast<int>(none.expected));
    EXPECT_EQ(probed.warnings, std::vector<std::string>{});
}

namespace {

// A default participant profile whose discovery settings (`builtin`) name
// Fast DDS's default policy unless told otherwise, which the participant
// would keep had Fast DDS taken it, with more of `rtps` before them.
const std::string FAST_DDS_DEFAULT_POLICY =
    "<writerHistoryMemoryPolicy>PREALLOCATED_WITH_REALLOC</writerHistoryMemoryPolicy>";

std::string defaultProfile(const std::string& name, const std::string& rtps = "",
                           const std::string& builtin = FAST_DDS_DEFAULT_POLICY) {
    return "  <participant profile_name=\"" + name + "\" is_default_profile=\"true\">\n    <rtps>" + rtps +
           "<builtin>" + builtin + "</builtin></rtps>\n  </participant>\n";
}

// A default profiles file that Fast DDS applies none of, beside one of the
// working directory that it applies or that is not there (empty).
struct RefusedDefaultCase {
    const char* what;
    // The profiles of FASTRTPS_DEFAULT_PROFILES_FILE; empty: a file that is
    // not there.
    std::string named;
    std::string working;
    MemoryManagementPolicy_t expected;
    // The file the plug-in tells of: the named one, else the working
    // directory's.
    bool namedIsRefused;
};

const RefusedDefaultCase REFUSED_DEFAULT_CASES[] = {
    {"an unknown element among the profiles", "  <station/>\n" + defaultProfile("refused.top"), "",
     eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    {"an unknown element in rtps", defaultProfile("refused.rtps", "<station/>"), "",
     eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    {"a bad policy value",
     defaultProfile("refused.value", "",
                    FAST_DDS_DEFAULT_POLICY + "<readerHistoryMemoryPolicy>SOMETIMES</readerHistoryMemoryPolicy>"),
     "", eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    {"a broken second default profile",
     defaultProfile("refused.first") + defaultProfile("refused.second", "<station/>"), "",
     eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    {"not XML", "  <participant profile_name=\"refused.xml\">\n", "",
     eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    {"not there", "", "", eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE, true},
    // Fast DDS reads the working directory's file all the same...
    {"refused, the working directory's taken", defaultProfile("refused.beside", "<station/>"),
     defaultProfile("working.taken", "", "<writerHistoryMemoryPolicy>PREALLOCATED</writerHistoryMemoryPolicy>"),
     eprosima::fastrtps::rtps::PREALLOCATED_MEMORY_MODE, true},
    // ...and refuses it as it does the other.
    {"taken, the working directory's refused", defaultProfile("taken.named"),
     defaultProfile("refused.working", "<station/>"),
     eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE, false},
};

}  // namespace

// A default profiles file that Fast DDS refuses gives the participant
// nothing, and the plug-in says so once, whatever the participants made.
TEST_F(QosProfiles, RefusedDefaultProfilesFileGivesNothingAndIsTold) {
    int domain = 40;
    for (const auto& refused : REFUSED_DEFAULT_CASES) {
        SCOPED_TRACE(refused.what);
        const std::string part = "-" + std::to_string(domain);
        const std::string workingDirectory = directory(part);
        std::string named = ::testing::TempDir() + "tavo-dds-no-such-profiles.xml";
        if (!refused.named.empty()) named = write(refused.named, part);
        if (!refused.working.empty()) {
            write(refused.working, "", workingDirectory + "/DEFAULT_FASTRTPS_PROFILES.xml");
        }
        const Probed probed = probeParticipant(domain += 2, workingDirectory,
                                               {"FASTRTPS_DEFAULT_PROFILES_FILE=" + named, "SKIP_DEFAULT_XML="});
        EXPECT_EQ(probed.policy, static_cast<int>(refused.expected));
        const std::string file = refused.namedIsRefused ? named : "DEFAULT_FASTRTPS_PROFILES.xml";
        const std::string told = "Fast DDS applied none of its default profiles file " + file +
                                 ": it could not read the file or refused its XML";
        EXPECT_EQ(probed.warnings, std::vector<std::string>{told});
    }
}

TEST_F(QosProfiles, UnreadableLibraryIsRefused) {
    auto tavo = std::make_shared<DdsTavo>();
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string missing = ::testing::TempDir() + "tavo-dds-no-such-profiles.xml";
    const std::string error = errorOf(
        [&] { tavo->getDomainParticipant(uriOf(testDomain()), {{"dds.qos.profile.library", missing}}); });
    EXPECT_EQ(error, "Failed to load DDS QoS profiles from " + missing);
    EXPECT_TRUE(log.contains(error));
}

TEST(DdsTavo, NetworkPropertiesAreCheckedBeforeAnyParticipant) {
    const int domain = testDomain();
    kesh::testing::LogCapture log("korr.tavo.dds.internal");
    const std::string error = errorOf([&] {
        DdsTavo().getDomainParticipant(uriOf(domain), {{"dds.transport.interfaces", "127.0.0.1,localhost"}});
    });
    EXPECT_EQ(error, "Invalid value for property dds.transport.interfaces: 127.0.0.1,localhost");
    EXPECT_TRUE(log.contains(error));
    EXPECT_EQ(kesh::testing::participantsOf(domain), 0u);

    // An address this host does not have: refused at creation, with the
    // addresses that it has.
    const std::string elsewhere = errorOf([&] {
        DdsTavo().getDomainParticipant(uriOf(domain), {{"dds.transport.interfaces", "203.0.113.7"}});
    });
    EXPECT_EQ(elsewhere.rfind("Invalid value for property dds.transport.interfaces: 203.0.113.7 (203.0.113.7 is not "
                              "the address of an interface of this host that is up; those are 127.0.0.1",
                              0),
              0u)
        << elsewhere;
    for (const std::string& address : quon::tavo::dds::hostAddresses()) {
        EXPECT_NE(elsewhere.find(address), std::string::npos) << address;
    }
    EXPECT_TRUE(log.contains(elsewhere));
    EXPECT_EQ(kesh::testing::participantsOf(domain), 0u);

    // Spelled out, the default set-up.
    const Properties loopback{{"dds.transport.interfaces", "127.0.0.1"}, {"dds.discovery.peers", "127.0.0.1"}};
    auto participant = DdsTavo().getDomainParticipant(uriOf(domain), loopback);
    const auto& builtin = participant->get_qos().wire_protocol().builtin;
    ASSERT_EQ(builtin.initialPeersList.size(), 2u);
    EXPECT_EQ(eprosima::fastrtps::rtps::IPLocator::toIPv4string(*std::next(builtin.initialPeersList.begin())),
              "127.0.0.1");

    // The participant stays as it was made; a caller that would have made
    // another one is told, and a bad value is refused all the same.
    auto same = DdsTavo().getDomainParticipant(uriOf(domain), {{"dds.discovery.peers", "127.0.0.1,127.0.0.2"}});
    EXPECT_EQ(same, participant);
    EXPECT_TRUE(log.contains("The DDS participant of domain " + std::to_string(domain) +
                             " keeps the settings it was made with, not dds.discovery.peers=127.0.0.1,127.0.0.2 Uri: " +
                             uriOf(domain).string()));
    EXPECT_EQ(errorOf([&] { DdsTavo().getDomainParticipant(uriOf(domain), {{"dds.discovery.peers", "10.1.1.1"}}); }),
              "Invalid value for property dds.discovery.peers: 10.1.1.1 (a participant on loopback interfaces "
              "cannot reach 10.1.1.1; set dds.transport.interfaces)");
}

TEST(DdsTavo, FastDdsLogsToLog4cplus) {
    auto participant = std::make_shared<DdsTavo>()->getDomainParticipant(uriOf(testDomain()), {});
    kesh::testing::LogCapture log("korr.tavo.dds");
    // Fast DDS refuses a topic of a type it does not know, and logs why.
    EXPECT_EQ(participant->create_topic("tavotest/unknown", "tavotest::NoSuchType",
                                        eprosima::fastdds::dds::TOPIC_QOS_DEFAULT),
              nullptr);
    eprosima::fastdds::dds::Log::Flush();
    bool found = false;
    for (const auto& [level, message] : log.events()) {
        if (message.find("tavotest::NoSuchType") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(level, log4cplus::ERROR_LOG_LEVEL);
        EXPECT_EQ(message.rfind("[PARTICIPANT] ", 0), 0u) << message;
    }
    EXPECT_TRUE(found);
}

TEST(DdsTavo, LongestTopicThatDiscoveryCarriesCrossesBetweenParticipants) {
    // A 252-character topic is refused by the URI check; the longest one
    // allowed must still match a writer and a reader across participants.
    std::string topic = "tavotest/";
    while (topic.size() < DdsUriHelper::MAX_TOPIC_NAME_LENGTH) topic += 'x';
    const int domain = testDomain();
    const Uri uri = uriOf(domain, topic);
    ASSERT_EQ(DdsUriHelper::topic(uri, true), topic);
    EXPECT_THROW(DdsUriHelper::checkUri(uriOf(domain, topic + "x"), true), TavoException);

    auto first = std::make_shared<DdsTavo>()->getDomainParticipant(uri, {});
    auto second = kesh::testing::separateParticipant(domain);
    ddstest::PingChannel there(first, topic, "tavotest/unused");
    ddstest::PingChannel back(second, "tavotest/unused2", topic);
    ASSERT_TRUE(there.waitForReader(std::chrono::seconds(20)));
    ASSERT_TRUE(there.write({251, "long topic"}));
    const auto received = back.take(std::chrono::seconds(20));
    ASSERT_TRUE(received);
    EXPECT_EQ(received->id, 251);
}
