#pragma once

// A Fast DDS 2.9 topic type support driven by a type table: names the type,
// declares its maximum size and boundedness, creates and deletes samples, and
// encodes and decodes them with the XCDR codec. No type has a key, so no key
// is computed. A generated type support is a thin subclass constructed with
// its table.
//
// What Fast DDS 2.9 announces in discovery: nothing about the type but its
// name. It would otherwise fill the announcement from its type-object
// registry, in a form that other DDS implementations reject, so readers and
// writers match by type name alone. The type objects are still registered
// (register_type_object_representation) for whoever asks the registry.

#include <tavo/dds/types/TypeTable.hpp>

#include <fastdds/dds/topic/TopicDataType.hpp>

#include <cstdint>

namespace eprosima::fastrtps::types {
class TypeIdentifier;
}

namespace quon::tavo::dds::types {

class TableTopicDataType : public eprosima::fastdds::dds::TopicDataType {
public:
    // `dataRepresentation` picks the encoding of what `serialize` writes: 0
    // (XCDR) for XCDR1 plain, any other value for XCDR2 delimited. Fast DDS 2.9
    // passes no representation, so writers send XCDR1 by default.
    explicit TableTopicDataType(const StructInfo& type, std::int16_t dataRepresentation = 0);

    bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;
    bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;
    std::function<std::uint32_t()> getSerializedSizeProvider(void* data) override;
    void* createData() override;
    void deleteData(void* data) override;
    bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool forceMd5 = false) override;
    bool is_bounded() const override;
    bool is_plain() const override { return false; }
    bool construct_sample(void*) const override { return false; }

    // Registers the type object of the table in the process-wide registry
    // (once; later calls only look it up) and returns its complete
    // identifier, or nullptr when the registration failed (logged).
    const eprosima::fastrtps::types::TypeIdentifier* registerTypeObjectRepresentation();

    // What an entity calls before it registers the type with a participant
    // (Fast DDS 2.9 has no such hook of its own). A generated type support
    // runs its type's registration function and keeps the identifiers.
    virtual void register_type_object_representation();

    const StructInfo& table() const { return type_; }

private:
    const StructInfo& type_;
    std::int16_t dataRepresentation_;
    bool bounded_;
};

}  // namespace quon::tavo::dds::types
