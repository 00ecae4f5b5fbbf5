#pragma once

// Table-driven builder of the XTypes complete type objects of structs and
// enumerations (with their minimal forms, which Fast DDS 2.9 resolves member
// types by), registered in Fast DDS's TypeObjectFactory (the process-wide
// registry by default). Member types missing from the registry are registered
// first, in member order: nested structs and enumerations through their own
// tables, strings and arrays as anonymous identifiers ("anonymous_string_unbounded",
// "anonymous_string_<bound>", "anonymous_array_<element name, '::' as '_'>_<length>").
// Primitives are never registered here; the factory knows them by its names
// ("bool", "octet", "int16_t", "uint32_t", "uint64_t", "double", ...).
//
// Failures are not thrown: they are Fast DDS log entries of kind Error in the
// category "XTYPES_TYPE_REPRESENTATION", naming the table's source file and
// registration function. The result is the complete identifier that the
// registry holds for the type, or nullptr when the registration was abandoned.
// The caller builds its own identifier pair from it.

#include <tavo/dds/types/TypeTable.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace eprosima::fastrtps::types {
class TypeIdentifier;
class TypeObjectFactory;
}  // namespace eprosima::fastrtps::types

namespace quon::tavo::dds::types {

inline constexpr const char* kTypeObjectLogCategory = "XTYPES_TYPE_REPRESENTATION";

class TypeObjectBuilder {
public:
    using TypeIdentifier = eprosima::fastrtps::types::TypeIdentifier;
    using TypeObjectFactory = eprosima::fastrtps::types::TypeObjectFactory;

    // The process-wide registry.
    TypeObjectBuilder();
    explicit TypeObjectBuilder(TypeObjectFactory& factory);

    // Looks the type up first; builds and registers only when it is missing.
    const TypeIdentifier* registerStruct(const StructInfo& type);
    const TypeIdentifier* registerEnum(const EnumInfo& type);

    // Called with the registry name of every type this builder adds, in order.
    std::function<void(const std::string& name)> onRegistered;

private:
    struct LogSite;
    struct MemberLookup;
    MemberLookup memberTypeIdentifier(const MemberInfo& member, const LogSite& site);
    const TypeIdentifier* elementTypeIdentifier(const MemberInfo& member, const LogSite& site);
    const TypeIdentifier* stringIdentifier(std::uint32_t bound, const LogSite& site);
    MemberLookup arrayIdentifier(const MemberInfo& member, const LogSite& site);
    bool minimalMemberType(const MemberInfo& member, const TypeIdentifier& complete, TypeIdentifier& minimal) const;
    void registered(const std::string& name);

    TypeObjectFactory& factory_;
};

// Held by every registration of this builder, so that registrations run one
// at a time: Fast DDS 2.9 adds the minimal and the complete form of a type in
// two steps, and a thread that looked the type up between them would see it
// half registered (and refuse it as registered for a different type).
// Recursive, as a struct registers its member types inside its own
// registration; a look-up that must not see a half-registered type holds it
// too.
std::recursive_mutex& typeObjectRegistrationMutex();

// The same on the process-wide registry: what a generated registration
// function calls.
const eprosima::fastrtps::types::TypeIdentifier* registerStructTypeObject(const StructInfo& type);
const eprosima::fastrtps::types::TypeIdentifier* registerEnumTypeObject(const EnumInfo& type);

}  // namespace quon::tavo::dds::types
