/*
 * Describes the one-field Timestamp topic type as a table of members, and hands that one
 * description both to the pub/sub type and to the type object registration, so the two work from
 * the same names and kinds.
 */
#include <tavo/dds/DdsTimestamp.hpp>

#include <tavo/dds/TypeObjectRegistration.hpp>

namespace generated::dds_::quon::tavo::types {

using ::quon::tavo::dds::types::MemberInfo;
using ::quon::tavo::dds::types::MemberKind;

namespace {
// The accessor casts without a check, so it must be given a Timestamp; it returns the address of
// the field itself, not of a copy.
const MemberInfo kTimestampMembers[] = {
    {"timestamp", MemberKind::Double, [](void* s) -> void* { return &static_cast<Timestamp*>(s)->timestamp(); }},
};
}  // namespace

const ::quon::tavo::dds::types::StructInfo kTimestampType = ::quon::tavo::dds::types::makeStructInfo<Timestamp>(
    "generated::dds_::quon::tavo::types::Timestamp", kTimestampMembers, "register_Timestamp_type_identifier",
    "tavo/src/Tavo_DdsTypeObjectSupport");

void register_Timestamp_type_identifier(::quon::tavo::dds::TypeIdentifierPair& type_ids) {
    ::quon::tavo::dds::registerTypeObject(kTimestampType, type_ids);
}

TimestampPubSubType::TimestampPubSubType(std::int16_t dataRepresentation)
    : TableTopicDataType(kTimestampType, dataRepresentation) {}

void TimestampPubSubType::register_type_object_representation() {
    register_Timestamp_type_identifier(type_identifiers_);
}

}  // namespace generated::dds_::quon::tavo::types
