#pragma once
// XML QoS profiles. When the property "dds.qos.profile.library" names an XML
// file (a non-empty value), DdsTavo loads it into Fast DDS before it makes a
// participant, and the binding creates its DDS entities from the profiles
// that getProfileNameByProfileType names. Without the property the binding
// uses its built-in QoS.
#include <string>

#include <tavo/TavoProperties.hpp>

namespace quon::tavo {

// The kind of DDS entity a profile configures.
enum ProfileType : int {
    PARTICIPANT = 0,
    TOPIC = 1,
    DATA_WRITER = 2,
    PUBLISHER = 3,
    DATA_READER = 4,
    SUBSCRIBER = 5,
};

namespace dds {

// Path of the XML profiles file; see above.
constexpr const char* QOS_PROFILE_LIBRARY_PROPERTY = "dds.qos.profile.library";
// How long a publisher's release waits for acknowledgments, in ms.
constexpr const char* WAIT_FOR_ACK_TIMEOUT_PROPERTY = "dds.wait_for_ack.timeout_ms";
constexpr long DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS = 5000;

}  // namespace dds

// The profile of `type`: the value of the property "dds.qos.profile.<kind>"
// when the properties hold it, else "tavo.<kind>", where <kind> is one of
// participant, topic, datawriter, publisher, datareader, subscriber. Throws
// TavoException for a value outside the enumeration.
std::string getProfileNameByProfileType(ProfileType type, const Properties& properties);

}  // namespace quon::tavo
