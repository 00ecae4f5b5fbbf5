/*
 * Turns the interface and peer properties into the network part of a Fast DDS participant QoS.
 * networkSettings parses the properties, checks them against the host addresses its caller passes
 * in, and throws on a combination that cannot work; applyNetwork then writes the outcome into the
 * QoS, with loopback added to the interfaces. For a QoS that already carries network settings,
 * definesNetwork detects them and takeNetwork copies them to another QoS. Address lists keep their
 * order and drop repeats throughout.
 */
#include <tavo/dds/Network.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

#include <tavo/TavoException.hpp>

namespace quon::tavo::dds {

using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ", ") + item;
    return text;
}

// Compares text, which is enough for addresses because inet_pton accepts just one spelling of
// each. The first occurrence keeps its place.
void addOnce(std::vector<std::string>& items, const std::string& item) {
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

[[noreturn]] void invalid(const std::string& key, const std::string& value, const std::string& why = {}) {
    throw TavoException("Invalid value for property " + key + ": " + value + (why.empty() ? "" : " (" + why + ")"));
}

// Once a first character is found, find_last_not_of must succeed too. For "  a b " the positions
// are 2 and 4, so 3 characters are kept.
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

// Takes in the whole 127.x.x.x range, not just LOOPBACK_ADDRESS.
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
        // An empty item, as from a doubled or trailing comma, is refused here too, and the message
        // shows the whole property value.
        if (firstOctetOfUnicast(address) < 0) invalid(key, value);
        addOnce(addresses, address);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return addresses;
}

// Port 0: Fast DDS fills in the well-known ports of the domain, for
// discovery receivers and for the participant ids that initial peers probe.
Locator_t udpLocator(const std::string& address, uint32_t port = 0) {
    Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(locator, address);
    locator.port = port;
    return locator;
}

}  // namespace

std::vector<std::string> hostAddresses() {
    std::vector<std::string> addresses;
    ifaddrs* list = nullptr;
    // A failure looks like a host without addresses, so networkSettings would then refuse every
    // interface named in the properties.
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An entry may have no address at all, so the pointer is tested before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // Fast DDS leaves out the interfaces without a link.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
        char text[INET_ADDRSTRLEN];
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) addOnce(addresses, text);
    }
    // The addresses were copied into strings above, so nothing returned points into the freed
    // list.
    freeifaddrs(list);
    return addresses;
}

NetworkSettings networkSettings(const Properties& properties, const std::vector<std::string>& host) {
    NetworkSettings settings;
    std::vector<std::string> interfaces = addressList(properties, INTERFACES_PROPERTY);
    // Fast DDS would make such a participant without a single socket, and
    // everything published through it would go nowhere.
    for (const std::string& address : interfaces) {
        if (std::find(host.begin(), host.end(), address) == host.end()) {
            invalid(INTERFACES_PROPERTY, properties.at(INTERFACES_PROPERTY),
                    address + " is not the address of an interface of this host that is up; those are " +
                        joined(host));
        }
    }
    // Without the property, the interfaces that NetworkSettings starts with stay in place, and the
    // loopback test below judges those.
    if (!interfaces.empty()) settings.interfaces = std::move(interfaces);
    settings.peers = addressList(properties, DISCOVERY_PEERS_PROPERTY);

    // all_of is true for an empty list as well, which fits, since applyNetwork would then
    // whitelist loopback alone. One interface off loopback is enough to accept any peer; whether
    // it can route there is not checked.
    const bool loopbackOnly = std::all_of(settings.interfaces.begin(), settings.interfaces.end(), isLoopback);
    const auto offTheMachine = std::find_if_not(settings.peers.begin(), settings.peers.end(), isLoopback);
    if (loopbackOnly && offTheMachine != settings.peers.end()) {
        invalid(DISCOVERY_PEERS_PROPERTY, properties.at(DISCOVERY_PEERS_PROPERTY),
                "a participant on loopback interfaces cannot reach " + *offTheMachine + "; set " +
                    INTERFACES_PROPERTY);
    }
    return settings;
}

// Looks only for non-blank values and does not parse them, so a malformed list counts as a choice
// and is reported later by networkSettings.
bool choosesNetwork(const Properties& properties) {
    return !valueOf(properties, INTERFACES_PROPERTY).empty() || !valueOf(properties, DISCOVERY_PEERS_PROPERTY).empty();
}

// definesNetwork and takeNetwork look at the same fields.
bool definesNetwork(const DomainParticipantQos& qos) {
    // Ports and discovery protocol have no empty state, so they are compared with a default QoS;
    // the lists count as set when they hold anything.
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

// Replaces the lists rather than merging them, so nothing of the target's earlier network remains
// in these fields. The transport descriptors are shared pointers: both QoS objects then refer to
// the same ones.
void takeNetwork(DomainParticipantQos& qos, const DomainParticipantQos& from) {
    qos.transport().user_transports = from.transport().user_transports;
    qos.transport().use_builtin_transports = from.transport().use_builtin_transports;
    auto& wire = qos.wire_protocol();
    const auto& source = from.wire_protocol();
    wire.port = source.port;
    wire.default_unicast_locator_list = source.default_unicast_locator_list;
    wire.default_multicast_locator_list = source.default_multicast_locator_list;
    wire.default_external_unicast_locators = source.default_external_unicast_locators;
    auto& builtin = wire.builtin;
    builtin.initialPeersList = source.builtin.initialPeersList;
    builtin.metatrafficUnicastLocatorList = source.builtin.metatrafficUnicastLocatorList;
    builtin.metatrafficMulticastLocatorList = source.builtin.metatrafficMulticastLocatorList;
    builtin.metatraffic_external_unicast_locators = source.builtin.metatraffic_external_unicast_locators;
    builtin.discovery_config.discoveryProtocol = source.builtin.discovery_config.discoveryProtocol;
    builtin.discovery_config.m_DiscoveryServers = source.builtin.discovery_config.m_DiscoveryServers;
}

// Overwrites whatever network the QoS had, including transports, ports and discovery servers. The
// domain must be the one the participant is created in, because the multicast port is computed
// from it.
void applyNetwork(DomainParticipantQos& qos, const NetworkSettings& settings, uint32_t domain) {
    std::vector<std::string> interfaces = settings.interfaces;
    // Loopback is among the initial peers below, so the whitelist has to let it through. It goes
    // last, unless the settings already name it.
    addOnce(interfaces, LOOPBACK_ADDRESS);

    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = interfaces;
    udp->maxInitialPeersRange = PROBED_PARTICIPANT_IDS;
    qos.transport().user_transports = {udp};
    // Leaves the UDP transport above as the only one; a built-in transport would not be bound by
    // its whitelist.
    qos.transport().use_builtin_transports = false;

    auto& wire = qos.wire_protocol();
    // Reset before the group's port is computed from it, so that participants agree on that port.
    // With the standard RTPS parameters it is 7400 + 250 * domain, thus 8150 for domain 3.
    wire.port = eprosima::fastrtps::rtps::PortParameters();
    auto& builtin = wire.builtin;
    builtin.discovery_config.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
    builtin.discovery_config.m_DiscoveryServers.clear();

    // The group, joined on every interface of the whitelist. Fast DDS
    // announces itself to it only when it is among the initial peers, which
    // the unicast ones would otherwise replace.
    const Locator_t group = udpLocator(DISCOVERY_MULTICAST_GROUP, wire.port.getMulticastPort(domain));
    builtin.metatrafficMulticastLocatorList.clear();
    builtin.metatrafficMulticastLocatorList.push_back(group);
    builtin.initialPeersList.clear();
    builtin.initialPeersList.push_back(group);
    // Loopback comes first, so a peer list that names it again adds nothing. These locators keep
    // port 0, unlike the group, whose port is given outright.
    std::vector<std::string> unicastPeers{LOOPBACK_ADDRESS};
    for (const std::string& peer : settings.peers) addOnce(unicastPeers, peer);
    for (const std::string& peer : unicastPeers) builtin.initialPeersList.push_back(udpLocator(peer));

    builtin.metatrafficUnicastLocatorList.clear();
    // One discovery receiver address for each whitelisted interface, loopback included.
    for (const std::string& address : interfaces) builtin.metatrafficUnicastLocatorList.push_back(udpLocator(address));
    builtin.metatraffic_external_unicast_locators.clear();
    // Empty default lists leave the locators for user data to Fast DDS, which derives them from
    // the transport.
    wire.default_unicast_locator_list.clear();
    wire.default_multicast_locator_list.clear();
    wire.default_external_unicast_locators.clear();
}

// Works through the default settings and the loopback address that applyNetwork adds; the
// multicast group is still joined and announced to.
void restrictToLoopback(DomainParticipantQos& qos, uint32_t domain) { applyNetwork(qos, NetworkSettings{}, domain); }

}  // namespace quon::tavo::dds
