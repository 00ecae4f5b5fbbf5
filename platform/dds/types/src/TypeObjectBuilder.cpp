/*
 * Turns the description tables into Fast DDS type objects and enters them in a type-object
 * registry under their type names. Registering a struct walks its members, first registering or
 * finding each member's type, recursively for nested structs, then hashes the finished description
 * into its identifier. A complete and a minimal form are built side by side. Struct and
 * enumeration registration share one recursive mutex, and a name already held for a different type
 * is logged and refused, never replaced.
 */
#include <tavo/dds/types/TypeObjectBuilder.hpp>

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/dds/log/Log.hpp>
#include <fastrtps/types/TypeIdentifier.h>
#include <fastrtps/types/TypeObject.h>
#include <fastrtps/types/TypeObjectFactory.h>
#include <fastrtps/types/TypesBase.h>
#include <fastrtps/utils/md5.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace quon::tavo::dds::types {

namespace ft = eprosima::fastrtps::types;
using eprosima::fastdds::dds::Log;

// Names taken from the table of the struct being registered. They are passed down the member
// look-ups, so a string or array problem is logged under the struct that contains the member; a
// nested struct builds its own site.
struct TypeObjectBuilder::LogSite {
    const char* file;
    const char* function;
};

// A member's type lookup either yields an identifier (possibly null: the
// on-demand registration left nothing usable) or abandons the struct, having
// logged why.
struct TypeObjectBuilder::MemberLookup {
    const ft::TypeIdentifier* id;
    bool abandoned;
};

namespace {

// Queues the entry directly, because the logging macros would record this file and function
// instead of the ones named in the table. Both pointers go into the log context as they are.
void reportError(const char* file, const char* function, int line, const std::string& text) {
    Log::QueueLog(text, Log::Context{file, line, function, kTypeObjectLogCategory}, Log::Kind::Error);
}

// Enum, String and Struct are not primitives and get an empty name, which memberTypeIdentifier
// uses to tell the two groups apart. A new primitive kind needs a case here, or a failed look-up
// for it would no longer be reported as an unknown member type.
const std::string& primitiveName(MemberKind kind) {
    switch (kind) {
        case MemberKind::Bool: return ft::TKNAME_BOOLEAN;
        case MemberKind::Octet: return ft::TKNAME_BYTE;
        case MemberKind::Char: return ft::TKNAME_CHAR8;
        case MemberKind::Int8: return ft::TKNAME_INT8;
        case MemberKind::UInt8: return ft::TKNAME_UINT8;
        case MemberKind::Int16: return ft::TKNAME_INT16;
        case MemberKind::UInt16: return ft::TKNAME_UINT16;
        case MemberKind::Int32: return ft::TKNAME_INT32;
        case MemberKind::UInt32: return ft::TKNAME_UINT32;
        case MemberKind::Int64: return ft::TKNAME_INT64;
        case MemberKind::UInt64: return ft::TKNAME_UINT64;
        case MemberKind::Float: return ft::TKNAME_FLOAT32;
        case MemberKind::Double: return ft::TKNAME_FLOAT64;
        default: break;
    }
    static const auto* const none = new std::string();  // types are built while the program ends too
    return *none;
}

std::string stringTypeName(std::uint32_t bound) {
    return bound == 0 ? std::string("anonymous_string_unbounded") : "anonymous_string_" + std::to_string(bound);
}

// Element part of an array's registry name. Scope separators become single underscores:
// "generated::dds_::keshif::GpXY" gives "generated_dds__keshif_GpXY", where the double underscore
// is the one ending "dds_" plus the replacement. The search resumes one character on, just past
// the underscore put in.
std::string elementName(const MemberInfo& member) {
    std::string name;
    switch (member.kind) {
        case MemberKind::Struct: name = member.nested->typeName; break;
        case MemberKind::Enum: name = member.enumeration->typeName; break;
        case MemberKind::String: name = stringTypeName(member.stringBound); break;
        default: name = primitiveName(member.kind); break;
    }
    for (std::size_t at = name.find("::"); at != std::string::npos; at = name.find("::", at + 1)) {
        name.replace(at, 2, "_");
    }
    return name;
}

// Struct and enumeration identifiers are hashes, which differ between the complete and minimal
// forms. Primitives, strings and arrays of them describe themselves in full and serve both forms.
bool isHashed(const ft::TypeIdentifier& id) {
    return id._d() == ft::EK_COMPLETE || id._d() == ft::EK_MINIMAL;
}

// The identifier a complete type object may refer to: a complete hash or a
// fully descriptive identifier, never a minimal hash or nothing.
bool usableComplete(const ft::TypeIdentifier* id) {
    return id != nullptr && id->_d() != ft::TK_NONE && id->_d() != ft::EK_MINIMAL;
}

bool isPlainArray(const ft::TypeIdentifier* id) {
    return id != nullptr && (id->_d() == ft::TI_PLAIN_ARRAY_SMALL || id->_d() == ft::TI_PLAIN_ARRAY_LARGE);
}

// The identifier of a type object: its equivalence kind and hash, the first
// 14 bytes of the MD5 of its serialized form.
ft::TypeIdentifier hashIdentifierOf(const ft::TypeObject& object) {
    std::vector<char> bytes(ft::TypeObject::getCdrSerializedSize(object) + 4);
    eprosima::fastcdr::FastBuffer buffer(bytes.data(), bytes.size());
    // The byte order is fixed rather than the host's, because the hash is taken over these bytes
    // and must come out the same on each machine.
    eprosima::fastcdr::Cdr cdr(buffer, eprosima::fastcdr::Cdr::LITTLE_ENDIANNESS, eprosima::fastcdr::Cdr::DDS_CDR);
    object.serialize(cdr);
    MD5 md5;
    // Only the bytes actually written are hashed; the buffer is allocated 4 bytes larger than the
    // computed size, and that tail must not enter the digest.
    md5.update(bytes.data(), static_cast<MD5::size_type>(cdr.getSerializedDataLength()));
    md5.finalize();
    ft::TypeIdentifier identifier;
    // The discriminator goes in first, since it selects the union member that equivalence_hash()
    // then gives access to. It is copied from the object, so the same function serves complete and
    // minimal forms.
    identifier._d(object._d());
    std::memcpy(identifier.equivalence_hash(), md5.digest, 14);
    return identifier;
}

// Minimal type objects carry no member or literal names, only the leading bytes of the name's MD5,
// as many as NameHash holds.
ft::NameHash nameHashOf(const std::string& name) {
    MD5 md5;
    md5.update(name.data(), static_cast<MD5::size_type>(name.size()));
    md5.finalize();
    ft::NameHash hash;
    std::memcpy(hash.data(), md5.digest, hash.size());
    return hash;
}

// Whatever the registry holds under a name, complete or not.
const ft::TypeIdentifier* anyIdentifier(const ft::TypeObjectFactory& factory, const std::string& name) {
    if (const ft::TypeIdentifier* complete = factory.get_type_identifier(name, true)) return complete;
    return factory.get_type_identifier(name, false);
}

// The registry's entry when it holds this very type object: another thread
// that registers the same type may have added it since the look-up, which is
// no conflict.
const ft::TypeIdentifier* sameTypeRegistered(const ft::TypeObjectFactory& factory, const std::string& name,
                                             const ft::TypeIdentifier& identifier) {
    // Three things must hold: a complete entry under the name, equal identifiers (so equal
    // hashes), and a stored type object. An identifier without its object does not count as
    // registered.
    const ft::TypeIdentifier* complete = factory.get_type_identifier(name, true);
    if (complete == nullptr || !(*complete == identifier) || factory.get_type_object(name, true) == nullptr) {
        return nullptr;
    }
    return complete;
}

}  // namespace

TypeObjectBuilder::TypeObjectBuilder() : factory_(*ft::TypeObjectFactory::get_instance()) {}

TypeObjectBuilder::TypeObjectBuilder(TypeObjectFactory& factory) : factory_(factory) {}

// Called only after a new entry has been added, not when an existing one is reused. Within
// registerStruct and registerEnum the callback runs with the registration mutex held.
void TypeObjectBuilder::registered(const std::string& name) {
    if (onRegistered) onRegistered(name);
}

const ft::TypeIdentifier* TypeObjectBuilder::stringIdentifier(std::uint32_t bound, const LogSite& site) {
    const std::string name = stringTypeName(bound);
    ft::TypeIdentifier expected;
    // The small form keeps the bound in one byte, so 255 is the last bound that fits and 256 takes
    // the large form. An unbounded string has bound 0 and so lands in the small form too.
    if (bound <= 255) {
        expected._d(ft::TI_STRING8_SMALL);
        expected.string_sdefn().bound(static_cast<ft::SBound>(bound));
    } else {
        expected._d(ft::TI_STRING8_LARGE);
        expected.string_ldefn().bound(bound);
    }
    // An existing entry is reused only when kind and bound both match. On a mismatch the null
    // result travels up as an unusable member type, and the enclosing struct is not registered.
    if (const ft::TypeIdentifier* existing = anyIdentifier(factory_, name)) {
        if (*existing == expected) return existing;
        reportError(site.file, site.function, __LINE__, name + " already registered in TypeObjectRegistry for a different type.");
        return nullptr;
    }
    factory_.add_type_identifier(name, &expected);
    registered(name);
    // Looked up again because the caller needs the registry's own entry; `expected` is a local
    // that ends with this call.
    return anyIdentifier(factory_, name);
}

// Identifier of the member's type with any array length ignored; arrayIdentifier calls this for
// its elements. Structs and enumerations are registered on the way if they are not yet known,
// while primitives are only looked up.
const ft::TypeIdentifier* TypeObjectBuilder::elementTypeIdentifier(const MemberInfo& member, const LogSite& site) {
    switch (member.kind) {
        case MemberKind::String:
            return stringIdentifier(member.stringBound, site);
        case MemberKind::Struct:
            return registerStruct(*member.nested);
        case MemberKind::Enum:
            return registerEnum(*member.enumeration);
        default:
            return factory_.get_type_identifier(primitiveName(member.kind));
    }
}

TypeObjectBuilder::MemberLookup TypeObjectBuilder::arrayIdentifier(const MemberInfo& member, const LogSite& site) {
    // The name carries both element type and length, so 3 elements of
    // "generated::dds_::keshif::GpXY" become "anonymous_array_generated_dds__keshif_GpXY_3".
    // Arrays of equal element and length in different structs therefore share one entry.
    const std::string name = "anonymous_array_" + elementName(member) + "_" + std::to_string(member.arrayLength);
    const ft::TypeIdentifier* existing = anyIdentifier(factory_, name);
    if (isPlainArray(existing)) return {existing, false};

    const ft::TypeIdentifier* element = elementTypeIdentifier(member, site);
    // Checked before the array is built, since the array identifier embeds the element's. An
    // element that failed to register abandons the whole struct here.
    if (!usableComplete(element)) {
        reportError(site.file, site.function, __LINE__, "Array element TypeIdentifier inconsistent.");
        return {nullptr, true};
    }
    ft::TypeIdentifier array;
    // An array over a hashed element is valid only beside complete types, because its minimal
    // counterpart holds a different hash. An array of self-describing elements is the same in both
    // forms.
    const ft::EquivalenceKind kind = isHashed(*element) ? ft::EK_COMPLETE : ft::EK_BOTH;
    // As with strings, the length decides the form: 255 elements still fit the one-byte bound, 256
    // need the large definition.
    if (member.arrayLength <= 255) {
        array._d(ft::TI_PLAIN_ARRAY_SMALL);
        array.array_sdefn().header().equiv_kind(kind);
        array.array_sdefn().array_bound_seq().push_back(static_cast<ft::SBound>(member.arrayLength));
        array.array_sdefn().element_identifier(element);
    } else {
        array._d(ft::TI_PLAIN_ARRAY_LARGE);
        array.array_ldefn().header().equiv_kind(kind);
        array.array_ldefn().array_bound_seq().push_back(member.arrayLength);
        array.array_ldefn().element_identifier(element);
    }
    if (existing != nullptr) {
        reportError(site.file, site.function, __LINE__, name + " already registered in TypeObjectRegistry for a different type.");
        // Not marked as abandoned, yet the struct still fails: registerStruct finds the null
        // identifier unusable and logs a second entry naming the member.
        return {nullptr, false};
    }
    factory_.add_type_identifier(name, &array);
    registered(name);
    return {anyIdentifier(factory_, name), false};
}

TypeObjectBuilder::MemberLookup TypeObjectBuilder::memberTypeIdentifier(const MemberInfo& member,
                                                                        const LogSite& site) {
    if (member.arrayLength != 0) return arrayIdentifier(member, site);
    const ft::TypeIdentifier* id = elementTypeIdentifier(member, site);
    // Primitives are never registered here: a missing one ends the struct.
    if (id == nullptr && !primitiveName(member.kind).empty()) {
        // Reached only for primitives. A null from a string, struct or enumeration is passed on
        // instead, and registerStruct rejects it with its own message.
        reportError(site.file, site.function, __LINE__,
                    std::string(member.name) + " Structure member TypeIdentifier unknown to TypeObjectRegistry.");
        return {nullptr, true};
    }
    return {id, false};
}

// The minimal counterpart of a member's complete type identifier: itself for
// fully descriptive types, the registry's minimal identifier of a nested
// struct or enumeration, and an array over the element's minimal identifier.
// False when the registry holds no minimal form.
bool TypeObjectBuilder::minimalMemberType(const MemberInfo& member, const ft::TypeIdentifier& complete,
                                          ft::TypeIdentifier& minimal) const {
    // The member's kind settles this even for arrays: an array of doubles is self-describing and
    // is copied unchanged, while an array of structs needs its element swapped below.
    const bool hashedElement = member.kind == MemberKind::Struct || member.kind == MemberKind::Enum;
    if (!hashedElement) {
        minimal = complete;
        return true;
    }
    const char* name = member.kind == MemberKind::Struct ? member.nested->typeName : member.enumeration->typeName;
    const ft::TypeIdentifier* element = factory_.get_type_identifier(name, false);
    // The nested type is expected to be registered by now, as memberTypeIdentifier runs before
    // this for the same member. A registry that yields no minimal hash for it leaves the enclosing
    // struct without a minimal form.
    if (element == nullptr || element->_d() != ft::EK_MINIMAL) return false;
    if (member.arrayLength == 0) {
        minimal = *element;
        return true;
    }
    // Starts from the complete array so that the bounds carry over, then replaces the equivalence
    // kind and the element. Both must change together, as the kind states which sort of hash the
    // element holds.
    minimal = complete;
    if (minimal._d() == ft::TI_PLAIN_ARRAY_SMALL) {
        minimal.array_sdefn().header().equiv_kind(ft::EK_MINIMAL);
        minimal.array_sdefn().element_identifier(element);
    } else {
        minimal.array_ldefn().header().equiv_kind(ft::EK_MINIMAL);
        minimal.array_ldefn().element_identifier(element);
    }
    return true;
}

// Returns the registry's complete identifier, or null after logging the reason. Nested types
// registered before a failure stay in the registry; the failing struct itself adds nothing.
// Calling it again for a registered type takes the early return.
const ft::TypeIdentifier* TypeObjectBuilder::registerStruct(const StructInfo& type) {
    // Held across the whole walk, so the look-up and the later insertion are one step for other
    // callers of this mutex. Nested structs and enumerations lock it again on the same thread,
    // which is why it has to be recursive.
    std::lock_guard<std::recursive_mutex> lock(typeObjectRegistrationMutex());
    const std::string name = type.typeName;
    const ft::TypeIdentifier* existing = factory_.get_type_identifier(name, true);
    if (existing != nullptr && existing->_d() == ft::EK_COMPLETE && factory_.get_type_object(name, true) != nullptr) {
        return existing;
    }
    const LogSite site{type.sourceFile, type.registrationFunction};

    ft::TypeObject object;
    object._d(ft::EK_COMPLETE);
    object.complete()._d(ft::TK_STRUCTURE);
    ft::CompleteStructType& structType = object.complete().struct_type();
    if (type.extensibility == Extensibility::Appendable) {
        structType.struct_flags().IS_APPENDABLE(true);
    } else {
        structType.struct_flags().IS_FINAL(true);
    }
    structType.header().detail().type_name(name);

    // The minimal form beside it, as Fast DDS 2.9 resolves member types by it.
    ft::TypeObject minimal;
    minimal._d(ft::EK_MINIMAL);
    minimal.minimal()._d(ft::TK_STRUCTURE);
    ft::MinimalStructType& minimalType = minimal.minimal().struct_type();
    // Copied after the extensibility flag is set above, so both forms agree on it.
    minimalType.struct_flags(structType.struct_flags());
    bool minimalComplete = true;

    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const MemberInfo& member = type.members[i];
        // Registers the member's type before this struct's hash is computed: the identifier stored
        // in the member is part of the hashed bytes, so a change in a nested type changes this
        // struct's identifier too.
        const MemberLookup lookup = memberTypeIdentifier(member, site);
        if (lookup.abandoned) return nullptr;
        const ft::TypeIdentifier* memberType = lookup.id;
        // Gathers the failures that come back as an identifier rather than as abandoned: null from
        // a nested type, a string or array name conflict, or an entry known only in minimal form.
        // The type object is dropped, since its hash would rest on an unusable member.
        if (!usableComplete(memberType)) {
            reportError(site.file, site.function, __LINE__,
                        std::string("Structure ") + member.name + " member TypeIdentifier inconsistent.");
            return nullptr;
        }
        ft::CompleteStructMember complete;
        // The id is the table index, so reordering or inserting members changes ids and with them
        // the type's hash.
        complete.common().member_id(static_cast<ft::MemberId>(i));
        complete.common().member_type_id(*memberType);
        complete.detail().name(member.name);
        structType.member_seq().push_back(complete);

        ft::MinimalStructMember reduced;
        // Copies id, flags and the complete type identifier; the call below then overwrites that
        // identifier in place with the minimal one.
        reduced.common(complete.common());
        // Once one member has no minimal form the remaining calls are skipped. The partly filled
        // minimal object is then not registered, but the complete one still is.
        minimalComplete = minimalComplete && minimalMemberType(member, *memberType, reduced.common().member_type_id());
        reduced.detail().name_hash(nameHashOf(member.name));
        minimalType.member_seq().push_back(reduced);
    }

    const ft::TypeIdentifier identifier = hashIdentifierOf(object);
    // Looked up afresh, now by hash. An entry with the same identifier is a success; whatever else
    // is found under the name, even a minimal entry alone, is a conflict.
    if (const ft::TypeIdentifier* same = sameTypeRegistered(factory_, name, identifier)) return same;
    if (anyIdentifier(factory_, name) != nullptr || factory_.get_type_object(name, true) != nullptr) {
        reportError(site.file, site.function, __LINE__, name + " already registered in TypeObjectRegistry for a different type.");
        return nullptr;
    }
    if (minimalComplete) {
        const ft::TypeIdentifier minimalIdentifier = hashIdentifierOf(minimal);
        // The minimal form goes in before the complete one. The early return above tests only for
        // the complete entry, so when that is present the minimal form, if there is one, has
        // already been added.
        factory_.add_type_object(name, &minimalIdentifier, &minimal);
    }
    factory_.add_type_object(name, &identifier, &object);
    registered(name);
    return factory_.get_type_identifier(name, true);
}

// Follows the same steps as registerStruct, but an enumeration refers to no other types, so
// nothing can fail before the conflict check and the minimal form is always built.
const ft::TypeIdentifier* TypeObjectBuilder::registerEnum(const EnumInfo& type) {
    std::lock_guard<std::recursive_mutex> lock(typeObjectRegistrationMutex());
    const std::string name = type.typeName;
    const ft::TypeIdentifier* existing = factory_.get_type_identifier(name, true);
    if (existing != nullptr && existing->_d() == ft::EK_COMPLETE && factory_.get_type_object(name, true) != nullptr) {
        return existing;
    }
    ft::TypeObject object;
    object._d(ft::EK_COMPLETE);
    object.complete()._d(ft::TK_ENUM);
    ft::CompleteEnumeratedType& enumType = object.complete().enumerated_type();
    // Matches the 32-bit form in which the tables hold enumeration members. The minimal form
    // repeats the same width.
    enumType.header().common().bit_bound(32);
    enumType.header().detail().type_name(name);
    for (std::size_t i = 0; i < type.literalCount; ++i) {
        ft::CompleteEnumeratedLiteral literal;
        // Values are the positions in the literal table: {"A", "B", "C"} gives 0, 1 and 2.
        // Literals must therefore stay in value order without gaps.
        literal.common().value(static_cast<std::int32_t>(i));
        literal.detail().name(type.literals[i]);
        enumType.literal_seq().push_back(literal);
    }
    ft::TypeObject minimal;
    minimal._d(ft::EK_MINIMAL);
    minimal.minimal()._d(ft::TK_ENUM);
    ft::MinimalEnumeratedType& minimalType = minimal.minimal().enumerated_type();
    minimalType.header().common().bit_bound(32);
    for (std::size_t i = 0; i < type.literalCount; ++i) {
        ft::MinimalEnumeratedLiteral literal;
        literal.common().value(static_cast<std::int32_t>(i));
        literal.detail().name_hash(nameHashOf(type.literals[i]));
        minimalType.literal_seq().push_back(literal);
    }
    const ft::TypeIdentifier identifier = hashIdentifierOf(object);
    if (const ft::TypeIdentifier* same = sameTypeRegistered(factory_, name, identifier)) return same;
    // Same rule as for structs: the name is taken by something with another hash, so the existing
    // entry stays and the caller gets null.
    if (anyIdentifier(factory_, name) != nullptr || factory_.get_type_object(name, true) != nullptr) {
        reportError(type.sourceFile, type.registrationFunction, __LINE__,
                 name + " already registered in TypeObjectRegistry for a different type.");
        return nullptr;
    }
    const ft::TypeIdentifier minimalIdentifier = hashIdentifierOf(minimal);
    factory_.add_type_object(name, &minimalIdentifier, &minimal);
    factory_.add_type_object(name, &identifier, &object);
    registered(name);
    return factory_.get_type_identifier(name, true);
}

// One mutex for the whole process, shared by all builders whichever factory they work on. Being
// local to the function, it is constructed on first use, so registration may also run during
// static initialization.
std::recursive_mutex& typeObjectRegistrationMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// A builder lives only for this call; what it registers stays in the process-wide factory, so the
// returned identifier does not depend on the builder.
const ft::TypeIdentifier* registerStructTypeObject(const StructInfo& type) {
    return TypeObjectBuilder().registerStruct(type);
}

const ft::TypeIdentifier* registerEnumTypeObject(const EnumInfo& type) {
    return TypeObjectBuilder().registerEnum(type);
}

}  // namespace quon::tavo::dds::types
