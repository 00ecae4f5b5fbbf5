#pragma once
// The network of this plug-in's participants. Without a choice of the user
// DDS traffic stays on the loopback interface: by default Fast DDS announces
// itself by multicast and listens on every interface of the machine, while a
// participant configured here has a single UDPv4 transport limited to its
// interfaces (127.0.0.1 by default; the built-in transports off).
//
// Discovery is the standard one of DDS, kept on those interfaces: every
// participant announces itself to the domain's multicast group and port and
// listens there, so every participant of the domain on the machine (the
// group is looped back on 127.0.0.1), and on the networks of the interfaces
// named, finds every other one, whatever its participant id and whichever
// vendor made it. Beside the group, announcements go by unicast to the
// well-known ports of the first participant ids of 127.0.0.1 and of the
// peers named, for participants that do not take part in multicast.
//
// A deployment across hosts names its interfaces with the properties below,
// or defines its network in an XML participant profile; see DdsTavo for
// which one applies.
#include <cstdint>
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo::dds {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// The multicast group of participant discovery of every DDS domain; the port
// is the domain's (PortParameters::getMulticastPort).
constexpr const char* DISCOVERY_MULTICAST_GROUP = "239.255.0.1";

// Unicast announcements go to the well-known ports of participant ids 0 to
// PROBED_PARTICIPANT_IDS - 1 of 127.0.0.1 and of every peer address (Cyclone
// DDS probes as many), for peers that do not use multicast.
constexpr uint32_t PROBED_PARTICIPANT_IDS = 10;

// IPv4 addresses of this machine's interfaces that the participant sends and
// receives on, comma-separated; 127.0.0.1 when absent. A blank value of
// either property counts as absent.
constexpr const char* INTERFACES_PROPERTY = "dds.transport.interfaces";
// IPv4 addresses of the hosts whose participants discovery announces itself
// to by unicast, comma-separated, beside the multicast group: for networks
// that do not carry multicast.
constexpr const char* DISCOVERY_PEERS_PROPERTY = "dds.discovery.peers";

struct NetworkSettings {
    std::vector<std::string> interfaces{LOOPBACK_ADDRESS};
    std::vector<std::string> peers;
};

// The IPv4 addresses of this host's interfaces that are up and have a link:
// Fast DDS ignores the others, and does not look again later.
std::vector<std::string> hostAddresses();

// The settings of the two properties, or TavoException "Invalid value for
// property <key>: <value>" for a value that is not a list of IPv4 unicast
// addresses, for an interface address that is not among `host` (the
// addresses of this host; the text names both), and for peers off the
// machine when every interface is a loopback one (such a participant could
// never reach them).
NetworkSettings networkSettings(const Properties& properties, const std::vector<std::string>& host = hostAddresses());

// Whether `properties` give either of the two properties a value.
bool choosesNetwork(const Properties& properties);

// Whether `qos` defines the participant's transports, locators or discovery
// protocol itself, i.e. differs there from Fast DDS's defaults.
bool definesNetwork(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// Replaces the network of `qos` (what definesNetwork looks at) with that of
// `from`.
void takeNetwork(eprosima::fastdds::dds::DomainParticipantQos& qos,
                 const eprosima::fastdds::dds::DomainParticipantQos& from);

// Replaces the network of `qos` (transports, locators, ports, discovery
// protocol) with the set-up above on the interfaces of `settings` and on
// 127.0.0.1, which the participants of one machine always share, for DDS
// domain `domain`. The rest (e.g. what an XML profile set) stays as it is.
void applyNetwork(eprosima::fastdds::dds::DomainParticipantQos& qos, const NetworkSettings& settings,
                  uint32_t domain);

// applyNetwork with the defaults: everything on 127.0.0.1.
void restrictToLoopback(eprosima::fastdds::dds::DomainParticipantQos& qos, uint32_t domain);

}  // namespace quon::tavo::dds
