#pragma once
// The interoperability test's sample, "tavotest::Ping", as Cyclone DDS's idlc
// generates it from Ping.idl, with a hand-written Fast DDS type support: a
// final struct in XCDR1 and no type information, which is what matches
// Cyclone by type name alone.
#include <cstdint>
#include <string>

#include <fastdds/dds/topic/TopicDataType.hpp>

namespace ddstest {

struct Ping {
    int32_t id = 0;
    std::string text;
};

class PingPubSubType : public eprosima::fastdds::dds::TopicDataType {
public:
    static constexpr const char* TYPE_NAME = "tavotest::Ping";
    // Sanity bound for received strings; Ping.idl leaves them unbounded.
    static constexpr uint32_t MAX_TEXT = 1024;

    PingPubSubType();

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool forceMd5) override;
};

}  // namespace ddstest
