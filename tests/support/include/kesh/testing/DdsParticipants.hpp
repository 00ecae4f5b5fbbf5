#pragma once
// Participants of a DDS domain as the tests see them. The plug-in makes one
// per domain and process; a test that needs the other side of a discovery in
// its own process makes it here, outside the plug-in, on loopback like the
// plug-in's own.
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>

#include <tavo/dds/Network.hpp>

#include <memory>
#include <stdexcept>
#include <string>

namespace kesh::testing {

// A participant of `domain` that the plug-in does not share, as another
// process would have it.
inline std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> separateParticipant(int domain) {
    using eprosima::fastdds::dds::DomainParticipant;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipantFactory> factory =
        eprosima::fastdds::dds::DomainParticipantFactory::get_shared_instance();
    eprosima::fastdds::dds::DomainParticipantQos qos = factory->get_default_participant_qos();
    quon::tavo::dds::restrictToLoopback(qos, static_cast<uint32_t>(domain));
    DomainParticipant* participant = factory->create_participant(static_cast<uint32_t>(domain), qos);
    if (participant == nullptr) throw std::runtime_error("no participant for domain " + std::to_string(domain));
    return std::shared_ptr<DomainParticipant>(participant,
                                              [factory](DomainParticipant* p) { factory->delete_participant(p); });
}

// How many participants of `domain` this process holds.
inline std::size_t participantsOf(int domain) {
    return eprosima::fastdds::dds::DomainParticipantFactory::get_instance()
        ->lookup_participants(static_cast<uint32_t>(domain))
        .size();
}

}  // namespace kesh::testing
