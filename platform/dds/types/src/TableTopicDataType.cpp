/*
 * Adapts one table-described struct to the Fast DDS topic type interface. Sample conversion goes
 * through the XCDR codec with the data representation fixed at construction, sample lifetime goes
 * through the table's create and destroy functions, and type-object registration goes to the
 * builder. Null samples and payloads are turned away here, before the codec is reached.
 */
#include <tavo/dds/types/TableTopicDataType.hpp>

#include <tavo/dds/types/TypeObjectBuilder.hpp>
#include <tavo/dds/types/XcdrCodec.hpp>

namespace quon::tavo::dds::types {

TableTopicDataType::TableTopicDataType(const StructInfo& type, std::int16_t dataRepresentation)
    : type_(type), dataRepresentation_(dataRepresentation), bounded_(isBounded(type)) {
    setName(type.typeName);
    m_typeSize = maxSerializedTypeSize(type);
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
}

bool TableTopicDataType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    if (data == nullptr || payload == nullptr) return false;
    return types::serialize(type_, data, *payload, dataRepresentation_);
}

bool TableTopicDataType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    if (data == nullptr || payload == nullptr) return false;
    return types::deserialize(type_, *payload, data);
}

std::function<std::uint32_t()> TableTopicDataType::getSerializedSizeProvider(void* data) {
    // The size is computed when the returned function runs, not here, so it reflects the sample's
    // contents at that time. Both this object and the sample must still exist then.
    return [this, data]() -> std::uint32_t {
        return data == nullptr ? 0 : serializedSizeOrZero(type_, data, dataRepresentation_);
    };
}

void* TableTopicDataType::createData() { return type_.create(); }

void TableTopicDataType::deleteData(void* data) {
    if (data != nullptr) type_.destroy(data);
}

bool TableTopicDataType::getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) {
    // Stays false from the constructor on, and the handle is left unwritten.
    return m_isGetKeyDefined;
}

bool TableTopicDataType::is_bounded() const { return bounded_; }

const eprosima::fastrtps::types::TypeIdentifier* TableTopicDataType::registerTypeObjectRepresentation() {
    return registerStructTypeObject(type_);
}

void TableTopicDataType::register_type_object_representation() { registerStructTypeObject(type_); }

}  // namespace quon::tavo::dds::types
