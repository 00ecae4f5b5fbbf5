/*
 * Fills a pair with the type identifiers that Fast DDS's type object factory holds for a type
 * name. A struct or enum it does not hold is registered first, then looked up again. That sequence
 * runs under one mutex, so two threads here cannot both register the same type.
 */
#include <tavo/dds/TypeObjectRegistration.hpp>

#include <tavo/dds/types/TypeObjectBuilder.hpp>

#include <fastrtps/types/TypeObjectFactory.h>

namespace quon::tavo::dds {

namespace ft = eprosima::fastrtps::types;

namespace {
ft::TypeIdentifier none() {
    ft::TypeIdentifier identifier;
    identifier._d(ft::TK_NONE);
    return identifier;
}
}  // namespace

bool lookupTypeIdentifiers(const std::string& typeName, TypeIdentifierPair& pair) {
    const ft::TypeObjectFactory* factory = ft::TypeObjectFactory::get_instance();
    const ft::TypeIdentifier* minimal = factory->get_type_identifier(typeName, false);
    const ft::TypeIdentifier* complete = factory->get_type_identifier(typeName, true);
    // With a complete hash the minimal one goes first, or TK_NONE when there is none.
    if (complete != nullptr && equivalenceKind(*complete) == ft::EK_COMPLETE) {
        pair.type_identifier1(minimal != nullptr && equivalenceKind(*minimal) == ft::EK_MINIMAL ? *minimal
                                                                                                : none());
        pair.type_identifier2(*complete);
        return true;
    }
    // A lone identifier leaves the second place empty, since complete() accepts a fully
    // descriptive type just then.
    const ft::TypeIdentifier* only = complete != nullptr ? complete : minimal;
    if (only == nullptr) return false;
    pair.type_identifier1(*only);
    pair.type_identifier2(none());
    return true;
}

void registerTypeObject(const types::StructInfo& type, TypeIdentifierPair& pair) {
    std::lock_guard<std::recursive_mutex> lock(types::typeObjectRegistrationMutex());
    if (lookupTypeIdentifiers(type.typeName, pair)) return;
    // If registration gives null, the pair keeps what the caller put in it.
    if (types::registerStructTypeObject(type) != nullptr) lookupTypeIdentifiers(type.typeName, pair);
}

void registerTypeObject(const types::EnumInfo& type, TypeIdentifierPair& pair) {
    std::lock_guard<std::recursive_mutex> lock(types::typeObjectRegistrationMutex());
    if (lookupTypeIdentifiers(type.typeName, pair)) return;
    if (types::registerEnumTypeObject(type) != nullptr) lookupTypeIdentifiers(type.typeName, pair);
}

}  // namespace quon::tavo::dds
