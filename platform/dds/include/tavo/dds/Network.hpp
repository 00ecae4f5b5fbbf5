#pragma once
// The network of this plug-in's participants. Without a choice of the user
// DDS traffic stays on the loopback interface: by default Fast DDS announces
// itself by multicast and listens on every interface of the machine, while a
// participant configured here has a single UDPv4 transport limited to
// 127.0.0.1 (the built-in transports off), discovers its peers by unicast to
// 127.0.0.1 and receives discovery traffic on 127.0.0.1 only.
//
// A deployment across hosts chooses its network either with the plain
// properties below, which keep that unicast set-up on the interfaces given,
// or with an XML participant profile that defines transports or locators,
// which DdsTavo then uses as it stands.
#include <string>
#include <vector>

#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo::dds {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// Discovery announcements go to the well-known ports of participant ids 0 to
// PROBED_PARTICIPANT_IDS - 1 of every peer address (Cyclone DDS probes as
// many), so participants of one domain on one machine find each other as long
// as each pair has one member among them. DdsTavo makes one participant per
// domain and process and hands out the lowest free ids.
constexpr uint32_t PROBED_PARTICIPANT_IDS = 10;

// IPv4 addresses of this machine's interfaces that the participant sends and
// receives on, comma-separated; 127.0.0.1 when absent. A blank value of
// either property counts as absent.
constexpr const char* INTERFACES_PROPERTY = "dds.transport.interfaces";
// IPv4 addresses of the hosts whose participants discovery announces itself
// to, comma-separated, beside the participant's own interfaces.
constexpr const char* DISCOVERY_PEERS_PROPERTY = "dds.discovery.peers";

struct NetworkSettings {
    std::vector<std::string> interfaces{LOOPBACK_ADDRESS};
    std::vector<std::string> peers;
};

// The settings of the two properties, or TavoException "Invalid value for
// property <key>: <value>" for a value that is not a list of IPv4 unicast
// addresses, and for peers off the machine when every interface is a
// loopback one (such a participant could never reach them).
NetworkSettings networkSettings(const Properties& properties);

// Whether `properties` give either of the two properties a value.
bool choosesNetwork(const Properties& properties);

// Whether `qos` defines the participant's transports, locators or discovery
// protocol itself, i.e. differs there from Fast DDS's defaults.
bool definesNetwork(const eprosima::fastdds::dds::DomainParticipantQos& qos);

// Replaces the transports and discovery locators of `qos` with the unicast
// set-up on `settings`, leaving the rest (e.g. what an XML profile set) as it
// is. The initial peers are the peers and the interfaces themselves, so that
// the participants of one machine find each other too.
void applyNetwork(eprosima::fastdds::dds::DomainParticipantQos& qos, const NetworkSettings& settings);

// applyNetwork with the defaults: everything on 127.0.0.1.
void restrictToLoopback(eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace quon::tavo::dds
