// A station and its control client on two hosts of one network (two private
// network namespaces joined by a virtual Ethernet pair, made and removed by
// the test): the station's publisher process on one, a subscriber process of
// every type of both interfaces on the other, each with the network set-up
// a user would give it. Every type's first sample must cross within 15 s of
// both being up. Skipped where the machine does not allow namespaces.
#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/DdsDomain.hpp>
#include <kesh/testing/HostPair.hpp>

#include <gtest/gtest.h>

#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsTestTypes.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#ifndef KESH_STATION_PEER
#error "KESH_STATION_PEER must name the station's publisher executable"
#endif

using kesh::testing::ChildProcess;
using kesh::testing::HostPair;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

#define KESH_TYPE_NAME(T) #T,
const std::vector<std::string> kTypes = {KESHIF_DDS_EACH_TYPE(KESH_TYPE_NAME)
                                             KESHXOLIF_DDS_EACH_TYPE(KESH_TYPE_NAME)};
#undef KESH_TYPE_NAME

std::string network(const std::string& interfaces, const std::string& peers = "") {
    return "KESH_DDS_PROPERTIES=dds.transport.interfaces=" + interfaces +
           (peers.empty() ? "" : ";dds.discovery.peers=" + peers);
}

// One process of the test on a host, with its environment.
struct Process {
    int host;
    std::vector<std::string> args;
    std::vector<std::string> environment;
};

std::unique_ptr<ChildProcess> start(const HostPair& hosts, const Process& process) {
    return std::make_unique<ChildProcess>(hosts.on(process.host, process.args), ChildProcess::Ending::CloseInput,
                                          process.environment);
}

// Reads the subscriber's lines until every type arrived or 15 s went by;
// the types that arrived, and what else the subscriber said.
std::pair<std::size_t, std::string> arrivals(ChildProcess& subscriber) {
    const auto end = steady_clock::now() + std::chrono::seconds(15);
    std::size_t arrived = 0;
    std::string other;
    std::string line;
    while (arrived < kTypes.size() && steady_clock::now() < end) {
        if (!subscriber.readLine(line, milliseconds(100))) continue;
        if (line.rfind("arrived ", 0) == 0) {
            arrived = std::stoul(line.substr(8));
        } else {
            other += line + "; ";
        }
    }
    return {arrived, other};
}

class BetweenHosts : public ::testing::Test {
protected:
    void SetUp() override {
        if (!hosts_.problem().empty()) GTEST_SKIP() << "no private network namespaces: " << hosts_.problem();
    }

    // Starts `subscriber`, then `publisher`, and expects the first sample of
    // every type to cross; then runs `whileUp`.
    void expectEveryTypeCrosses(const Process& publisher, const Process& subscriber,
                                const std::function<void()>& whileUp = [] {}) {
        auto reader = start(hosts_, subscriber);
        ASSERT_TRUE(reader->waitForLine("subscribed", std::chrono::seconds(60)));
        auto writer = start(hosts_, publisher);
        ASSERT_TRUE(writer->waitForLine("publishing", std::chrono::seconds(60)));
        const auto [arrived, other] = arrivals(*reader);
        EXPECT_EQ(arrived, kTypes.size()) << "types whose first sample crossed within 15 s";
        EXPECT_EQ(other, "");
        whileUp();
    }

    // The local addresses of the UDP sockets on the host, dotted.
    std::set<std::string> udpAddresses(int host) const {
        ChildProcess cat(hosts_.on(host, {"/bin/cat", "/proc/net/udp"}));
        std::set<std::string> addresses;
        std::string line;
        while (cat.readLine(line, std::chrono::seconds(10))) {
            std::istringstream fields(line);
            std::string slot, local;
            if (!(fields >> slot >> local) || slot == "sl") continue;
            const unsigned long value = std::stoul(local.substr(0, local.find(':')), nullptr, 16);
            addresses.insert(std::to_string(value & 0xFF) + "." + std::to_string((value >> 8) & 0xFF) + "." +
                             std::to_string((value >> 16) & 0xFF) + "." + std::to_string((value >> 24) & 0xFF));
        }
        return addresses;
    }

    Process subscriber(int host, const std::string& prefix, std::vector<std::string> environment) const {
        return {host, {KESH_STATION_SUBSCRIBER, std::to_string(domain_), prefix}, std::move(environment)};
    }

    Process publisher(int host, const std::string& prefix, std::vector<std::string> environment) const {
        std::vector<std::string> args = {KESH_STATION_PEER, std::to_string(domain_), prefix};
        args.insert(args.end(), kTypes.begin(), kTypes.end());
        return {host, args, std::move(environment)};
    }

    // The packets that the host has sent on its end of the virtual link.
    long sentOnTheLink(int host) const {
        ChildProcess cat(hosts_.on(host, {"/bin/cat", "/proc/net/dev"}));
        std::string line;
        const std::string name = std::string(HostPair::INTERFACE) + ":";
        while (cat.readLine(line, std::chrono::seconds(10))) {
            const std::size_t at = line.find(name);
            if (at == std::string::npos) continue;
            std::istringstream fields(line.substr(at + name.size()));
            long value = 0;
            // Receive: bytes packets errs drop fifo frame compressed
            // multicast; then transmit: bytes packets.
            for (int i = 0; i < 10 && fields >> value; ++i) {
            }
            return value;
        }
        return -1;
    }

    const int domain_ = kesh::testing::testDomain(120);
    HostPair hosts_;
};

const char* const kStation = HostPair::ADDRESSES[0];
const char* const kClient = HostPair::ADDRESSES[1];

}  // namespace

TEST_F(BetweenHosts, EachProcessNamingOnlyItsOwnInterface) {
    expectEveryTypeCrosses(publisher(0, "hosts/own/", {network(kStation)}),
                           subscriber(1, "hosts/own/", {network(kClient)}));
}

TEST_F(BetweenHosts, BothHostsAsPeersAsInTheReadme) {
    const std::string peers = std::string(kStation) + "," + kClient;
    expectEveryTypeCrosses(publisher(0, "hosts/peers/", {network(kStation, peers)}),
                           subscriber(1, "hosts/peers/", {network(kClient, peers)}));
}

TEST_F(BetweenHosts, FastDdsDefaultProfilesChooseTheNetwork) {
    // The station's network only in Fast DDS's own default profiles, which
    // it reads from the file that FASTRTPS_DEFAULT_PROFILES_FILE names and
    // from DEFAULT_FASTRTPS_PROFILES.xml in the working directory.
    const std::string dir = ::testing::TempDir() + "kesh-default-profiles-" + std::to_string(getpid());
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string file = dir + "/DEFAULT_FASTRTPS_PROFILES.xml";
    {
        std::ofstream out(file);
        out << R"(<?xml version="1.0" encoding="UTF-8" ?>
<profiles xmlns="http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles">
  <transport_descriptors>
    <transport_descriptor>
      <transport_id>station.udp</transport_id>
      <type>UDPv4</type>
      <interfaceWhiteList><address>)"
            << kStation << R"(</address></interfaceWhiteList>
    </transport_descriptor>
  </transport_descriptors>
  <participant profile_name="station.default" is_default_profile="true">
    <rtps>
      <userTransports><transport_id>station.udp</transport_id></userTransports>
      <useBuiltinTransports>false</useBuiltinTransports>
    </rtps>
  </participant>
</profiles>
)";
    }
    {
        SCOPED_TRACE("FASTRTPS_DEFAULT_PROFILES_FILE");
        // The station's host has the publisher alone: its sockets are the
        // profile's, on the station's interface and not on loopback.
        expectEveryTypeCrosses(publisher(0, "hosts/profiles/", {"FASTRTPS_DEFAULT_PROFILES_FILE=" + file}),
                               subscriber(1, "hosts/profiles/", {network(kClient)}), [this] {
                                   const std::set<std::string> bound = udpAddresses(0);
                                   EXPECT_EQ(bound.count(kStation), 1u);
                                   EXPECT_EQ(bound.count("127.0.0.1"), 0u);
                               });
    }
    {
        SCOPED_TRACE("working directory");
        Process inDirectory = publisher(0, "hosts/directory/", {});
        inDirectory.args.insert(inDirectory.args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir});
        expectEveryTypeCrosses(inDirectory, subscriber(1, "hosts/directory/", {network(kClient)}));
    }
    std::remove(file.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(BetweenHosts, ProcessesOfOneHostMeetWhateverTheirNetworkSettings) {
    expectEveryTypeCrosses(publisher(0, "hosts/mixed/", {network(kStation)}), subscriber(0, "hosts/mixed/", {}));
}

TEST_F(BetweenHosts, DefaultSettingsKeepEveryPacketOnTheLoopbackInterface) {
    const long before = sentOnTheLink(0);
    ASSERT_GE(before, 0);
    expectEveryTypeCrosses(publisher(0, "hosts/loopback/", {}), subscriber(0, "hosts/loopback/", {}));
    EXPECT_EQ(sentOnTheLink(0), before);
}

#ifdef KESH_STATION_CYCLONE_RELAY
TEST_F(BetweenHosts, CycloneDdsWithItsDefaultConfigurationBothWays) {
    // Out to Cyclone DDS on the other host and back, every type.
    auto relay = start(hosts_, {1,
                                {KESH_STATION_CYCLONE_RELAY, std::to_string(domain_), "hosts/cyclone/out/",
                                 "hosts/cyclone/back/"},
                                {"CYCLONEDDS_URI="}});
    ASSERT_TRUE(relay->waitForLine("relaying", std::chrono::seconds(30)));
    expectEveryTypeCrosses(publisher(0, "hosts/cyclone/out/", {network(kStation)}),
                           subscriber(0, "hosts/cyclone/back/", {network(kStation)}));
}
#endif
