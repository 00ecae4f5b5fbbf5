#pragma once
// What the OPC UA binding adds to every data entity: its fields as OPC UA
// data values, one per node in field order, and back.
#include <cstddef>

#include <tavo/opcua/UaTypes.hpp>
#include <tavo/ps/DataEntity.hpp>

namespace quon {
namespace tavo {
namespace ps {

class OpcUaSerializer : virtual public DataEntityBase {
public:
    ~OpcUaSerializer() override = default;

    // The number of fields, hence of nodes and of data values.
    virtual std::size_t getDataValueCount() const = 0;

    // Sets field i from values[i], checking each record's type first; throws
    // std::runtime_error on a record of the wrong type, when the fields
    // before it already hold their new values. Takes nothing of `values`.
    virtual void setOpcUaDataValues(const UA_DataValue* values) = 0;

    // Rebuilds the entity's own views and returns the first: views of the
    // fields (no copy, no allocation), valid until the entity changes. The
    // views are the entity's state: one thread at a time, as for a setter.
    virtual const UA_DataValue* getOpcUaDataValues() const = 0;

    // Writes the same views into the caller's records, the first at `first`
    // and each next one `stride` bytes further. It changes nothing of the
    // entity, so any number of threads may present one entity at once while
    // nobody changes it.
    virtual void fillOpcUaDataValues(UA_DataValue* first, std::size_t stride) const = 0;
};

// The abstract type T itself carries DataEntity<T>; this adds the OPC UA side
// and a copy from any implementation of T.
template <typename T>
class OpcUaDataEntity : virtual public OpcUaSerializer {
public:
    ~OpcUaDataEntity() override = default;

    // Every field takes the value of other's getter; the views are left as
    // they are until the next getOpcUaDataValues.
    virtual void copy(const T& other) = 0;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
