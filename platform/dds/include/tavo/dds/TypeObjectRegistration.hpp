#pragma once
// What every generated registration function `register_<T>_type_identifier`
// does, over the type's table: look the type up in the process-wide type-object
// registry, build and register it (with the member types it lacks) only when
// it is missing, and leave the type's identifiers in the caller's pair. The
// pair is written only when the type ends up registered; a failed
// registration leaves it as it was and shows only as Fast DDS log entries.
#include <tavo/dds/TypeIdentifierPair.hpp>
#include <tavo/dds/types/TypeTable.hpp>

#include <string>

namespace quon::tavo::dds {

// The registry's look-up by type name: true, with `pair` filled (minimal then
// complete for hashed types, the single identifier for fully descriptive
// ones), when the name is registered; false and `pair` untouched otherwise.
bool lookupTypeIdentifiers(const std::string& typeName, TypeIdentifierPair& pair);

void registerTypeObject(const types::StructInfo& type, TypeIdentifierPair& pair);
void registerTypeObject(const types::EnumInfo& type, TypeIdentifierPair& pair);

}  // namespace quon::tavo::dds
