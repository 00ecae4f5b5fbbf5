#include <tavo/dds/Network.hpp>

#include <arpa/inet.h>

#include <algorithm>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <tavo/TavoException.hpp>

namespace quon::tavo::dds {

using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

namespace {

[[noreturn]] void invalid(const std::string& key, const std::string& value, const std::string& why = {}) {
    throw TavoException("Invalid value for property " + key + ": " + value + (why.empty() ? "" : " (" + why + ")"));
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The first octet of a dotted IPv4 unicast address, or -1 for anything else
// (inet_pton also refuses leading zeros, which some readers take as octal).
int firstOctetOfUnicast(const std::string& address) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return -1;
    const int first = static_cast<int>(ntohl(parsed.s_addr) >> 24);
    // 0.x: "this host"; 224 and above: multicast, reserved and broadcast.
    return first == 0 || first >= 224 ? -1 : first;
}

bool isLoopback(const std::string& address) { return firstOctetOfUnicast(address) == 127; }

// The property's value; empty when it is absent or blank, which stands for
// absent as with the profile library.
std::string valueOf(const Properties& properties, const std::string& key) {
    const auto it = properties.find(key);
    return it == properties.end() || trimmed(it->second).empty() ? std::string() : it->second;
}

// A comma-separated list of unicast IPv4 addresses, in order, without
// repeats; empty when the property is absent.
std::vector<std::string> addressList(const Properties& properties, const std::string& key) {
    std::vector<std::string> addresses;
    const std::string value = valueOf(properties, key);
    if (value.empty()) return addresses;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string address = trimmed(value.substr(start, comma == std::string::npos ? comma : comma - start));
        if (firstOctetOfUnicast(address) < 0) invalid(key, value);
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return addresses;
}

// Port 0: Fast DDS fills in the well-known ports of the domain, for
// discovery receivers and for the participant ids that initial peers probe.
Locator_t udpLocator(const std::string& address) {
    Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(locator, address);
    locator.port = 0;
    return locator;
}

}  // namespace

NetworkSettings networkSettings(const Properties& properties) {
    NetworkSettings settings;
    std::vector<std::string> interfaces = addressList(properties, INTERFACES_PROPERTY);
    if (!interfaces.empty()) settings.interfaces = std::move(interfaces);
    settings.peers = addressList(properties, DISCOVERY_PEERS_PROPERTY);

    const bool loopbackOnly = std::all_of(settings.interfaces.begin(), settings.interfaces.end(), isLoopback);
    const auto offTheMachine = std::find_if_not(settings.peers.begin(), settings.peers.end(), isLoopback);
    if (loopbackOnly && offTheMachine != settings.peers.end()) {
        invalid(DISCOVERY_PEERS_PROPERTY, properties.at(DISCOVERY_PEERS_PROPERTY),
                "a participant on loopback interfaces cannot reach " + *offTheMachine + "; set " +
                    INTERFACES_PROPERTY);
    }
    return settings;
}

bool choosesNetwork(const Properties& properties) {
    return !valueOf(properties, INTERFACES_PROPERTY).empty() || !valueOf(properties, DISCOVERY_PEERS_PROPERTY).empty();
}

bool definesNetwork(const DomainParticipantQos& qos) {
    const DomainParticipantQos defaults;
    const auto& wire = qos.wire_protocol();
    const auto& builtin = wire.builtin;
    return !qos.transport().user_transports.empty() || !qos.transport().use_builtin_transports ||
           !builtin.initialPeersList.empty() || !builtin.metatrafficUnicastLocatorList.empty() ||
           !builtin.metatrafficMulticastLocatorList.empty() || !builtin.metatraffic_external_unicast_locators.empty() ||
           !wire.default_unicast_locator_list.empty() || !wire.default_multicast_locator_list.empty() ||
           !wire.default_external_unicast_locators.empty() || !(wire.port == defaults.wire_protocol().port) ||
           !(builtin.discovery_config.discoveryProtocol == defaults.wire_protocol().builtin.discovery_config.discoveryProtocol) ||
           !builtin.discovery_config.m_DiscoveryServers.empty();
}

void applyNetwork(DomainParticipantQos& qos, const NetworkSettings& settings) {
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = settings.interfaces;
    udp->maxInitialPeersRange = PROBED_PARTICIPANT_IDS;
    qos.transport().user_transports = {udp};
    qos.transport().use_builtin_transports = false;

    auto& builtin = qos.wire_protocol().builtin;
    builtin.initialPeersList.clear();
    for (const std::string& peer : settings.peers) builtin.initialPeersList.push_back(udpLocator(peer));
    builtin.metatrafficUnicastLocatorList.clear();
    for (const std::string& address : settings.interfaces) {
        if (std::find(settings.peers.begin(), settings.peers.end(), address) == settings.peers.end()) {
            builtin.initialPeersList.push_back(udpLocator(address));
        }
        builtin.metatrafficUnicastLocatorList.push_back(udpLocator(address));
    }
    // No multicast discovery: peers are found through the initial peers.
    builtin.metatrafficMulticastLocatorList.clear();
    qos.wire_protocol().default_unicast_locator_list.clear();
    qos.wire_protocol().default_multicast_locator_list.clear();
}

void restrictToLoopback(DomainParticipantQos& qos) { applyNetwork(qos, NetworkSettings{}); }

}  // namespace quon::tavo::dds
