#pragma once
// DDS traffic of this plug-in stays on the loopback interface. By default Fast
// DDS announces itself by multicast and listens on every interface of the
// machine; a participant configured here has a single UDPv4 transport
// limited to 127.0.0.1 (the built-in transports off), discovers its peers by
// unicast to 127.0.0.1 and receives discovery traffic on 127.0.0.1 only.
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>

namespace quon::tavo::dds {

constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";

// Discovery announcements go to the well-known ports of participant ids 0 to
// PROBED_PARTICIPANT_IDS - 1 on 127.0.0.1 (Cyclone DDS probes as many), so
// participants of one domain on this machine find each other as long as each
// pair has one member among them. DdsTavo hands out the lowest free ids.
constexpr uint32_t PROBED_PARTICIPANT_IDS = 10;

// Overrides the transport and discovery locators of `qos`, leaving the rest
// (e.g. what an XML profile set) as it is.
void restrictToLoopback(eprosima::fastdds::dds::DomainParticipantQos& qos);

}  // namespace quon::tavo::dds
