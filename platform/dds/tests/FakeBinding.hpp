#pragma once
// What the entry points of the fake binding libtavo-dds-ddstestif.so hand
// back: the arguments they were called with and the participant they got.
#include <cstddef>
#include <memory>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <tavo/dds/DdsTavo.hpp>

namespace ddstest {

struct Captured {
    std::string role;
    quon::tavo::Uri uri;
    std::size_t qosCount = 0;
    quon::tavo::Properties properties;
    std::shared_ptr<quon::tavo::DdsTavo> tavo;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
};

}  // namespace ddstest
