#pragma once
// The DDS form of the layer's Timestamp, nested in the samples of every
// interface that has a timestamp member: one double, seconds. It lives in
// this library alone, so that every DDS binding shares one table, one type
// support and one registration of it.
#include <tavo/dds/TypeIdentifierPair.hpp>
#include <tavo/dds/types/TableTopicDataType.hpp>
#include <tavo/dds/types/TypeTable.hpp>

#include <cstdint>

namespace generated::dds_::quon::tavo::types {

class Timestamp {
public:
    double& timestamp() { return timestamp_; }
    const double& timestamp() const { return timestamp_; }

    friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.timestamp_ == b.timestamp_; }
    friend bool operator!=(const Timestamp& a, const Timestamp& b) { return !(a == b); }

private:
    double timestamp_ = 0.0;
};

extern const ::quon::tavo::dds::types::StructInfo kTimestampType;

void register_Timestamp_type_identifier(::quon::tavo::dds::TypeIdentifierPair& type_ids);

class TimestampPubSubType : public ::quon::tavo::dds::types::TableTopicDataType {
public:
    using type = Timestamp;

    explicit TimestampPubSubType(std::int16_t dataRepresentation = 0);
    void register_type_object_representation() override;
    const ::quon::tavo::dds::TypeIdentifierPair& type_identifiers() const { return type_identifiers_; }

private:
    ::quon::tavo::dds::TypeIdentifierPair type_identifiers_;
};

}  // namespace generated::dds_::quon::tavo::types
