#include <tavo/dds/Loopback.hpp>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>

namespace quon::tavo::dds {

using eprosima::fastrtps::rtps::IPLocator;
using eprosima::fastrtps::rtps::Locator_t;

namespace {

// Port 0: Fast DDS fills in the well-known ports of the domain, for
// discovery receivers and for the participant ids that initial peers probe.
Locator_t loopbackLocator() {
    Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    IPLocator::setIPv4(locator, LOOPBACK_ADDRESS);
    locator.port = 0;
    return locator;
}

}  // namespace

void restrictToLoopback(eprosima::fastdds::dds::DomainParticipantQos& qos) {
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList = {LOOPBACK_ADDRESS};
    udp->maxInitialPeersRange = PROBED_PARTICIPANT_IDS;
    qos.transport().user_transports = {udp};
    qos.transport().use_builtin_transports = false;

    auto& builtin = qos.wire_protocol().builtin;
    builtin.initialPeersList.clear();
    builtin.initialPeersList.push_back(loopbackLocator());
    builtin.metatrafficUnicastLocatorList.clear();
    builtin.metatrafficUnicastLocatorList.push_back(loopbackLocator());
    // No multicast discovery: peers are found through the initial peers.
    builtin.metatrafficMulticastLocatorList.clear();
    qos.wire_protocol().default_unicast_locator_list.clear();
    qos.wire_protocol().default_multicast_locator_list.clear();
}

}  // namespace quon::tavo::dds
