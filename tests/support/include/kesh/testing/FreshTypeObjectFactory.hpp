#pragma once
// A type-object registry of a test's own, so that a test starts from the
// primitives alone instead of Fast DDS's process-wide registry; it can also
// forget a name, to reach the paths where a type is missing.
#include <string>

#include <fastrtps/types/TypeObjectFactory.h>

namespace kesh::testing {

class FreshTypeObjectFactory : public eprosima::fastrtps::types::TypeObjectFactory {
public:
    FreshTypeObjectFactory() = default;
    void forget(const std::string& name) {
        identifiers_.erase(name);
        complete_identifiers_.erase(name);
    }
};

}  // namespace kesh::testing
