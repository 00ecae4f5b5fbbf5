#pragma once

// Per-type description tables: the one description of a DDS sample type from
// which the XCDR codec (XcdrCodec.hpp) and the type-object builder
// (TypeObjectBuilder.hpp) both work.
//
// Table format, for the author of the generator. For every DDS struct T the
// generated code emits, in T's namespace or an anonymous one:
//
//   const MemberInfo kGpXYMembers[] = {
//       {"id", MemberKind::Enum, [](void* s) -> void* { return &static_cast<GpXY*>(s)->id(); },
//        nullptr, &kGuideProbeIdEnum},
//       {"x", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpXY*>(s)->x(); }},
//       {"y", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpXY*>(s)->y(); }},
//   };
//   const StructInfo kGpXYType = makeStructInfo<GpXY>(
//       "generated::dds_::keshif::GpXY", kGpXYMembers,
//       "register_GpXY_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");
//
// Further member forms, in the aggregate's field order (name, kind, access,
// nested, enumeration, arrayLength, stringBound):
//
//   {"tel", MemberKind::Struct, <access>, &kGpTargetTelType},
//   {"gp", MemberKind::Struct, <access>, &kGpTargetProbeType, nullptr, 3},
//   {"common", MemberKind::Struct, <access>, &::generated::dds_::vuqif::kCommonSvParametersType},
//   {"label", MemberKind::String, <access>, nullptr, nullptr, 0, 32},   // string<32>
//
// Kinds and the sample member types they address: Bool bool, Octet/UInt8
// uint8_t (unsigned char), Char char, Int8 int8_t, Int16 int16_t, UInt16
// uint16_t, Int32 int32_t, UInt32 uint32_t, Int64 int64_t, UInt64 uint64_t,
// Float float, Double double, Enum a 32-bit enumeration, String std::string,
// Struct the nested sample class. Sequences, unions and optional members are
// not supported (no interface uses them).
//
// - Members appear in declaration order; a member's id is its index.
// - `access` returns the address of the member inside a sample of T (through
//   the sample's mutable accessor). For an array member it returns the address
//   of element 0 of a contiguous array (`std::array<E, N>`); `arrayLength` is N.
// - Struct members (and arrays of structs) name the nested struct's table in
//   `nested`, which may live in another library (`extern const StructInfo`).
// - Enum members are held as a 32-bit signed enumeration; `enumeration` names
//   the enumeration's table.
// - `stringBound` is 0 for unbounded strings, else the maximum character count.
// - Every struct is appendable unless `extensibility` says otherwise.
//
// For every enumeration the generated code emits:
//
//   const char* const kGuideProbeIdLiterals[] = {"A", "B", "C"};
//   const EnumInfo kGuideProbeIdEnum{"generated::dds_::keshif::GuideProbeId", kGuideProbeIdLiterals,
//       3, "register_GuideProbeId_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport"};
//
// The texts of the tables must outlive every use (string literals): the
// type-object builder hands the function and file names to the Fast DDS log,
// which keeps the pointers.

#include <tavo/dds/types/DecodeMark.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quon::tavo::dds::types {

enum class MemberKind : std::uint8_t {
    Bool,
    Octet,
    Char,
    Int8,
    UInt8,
    Int16,
    UInt16,
    Int32,
    UInt32,
    Int64,
    UInt64,
    Float,
    Double,
    Enum,
    String,
    Struct,
};

enum class Extensibility : std::uint8_t { Final, Appendable };

struct StructInfo;
struct EnumInfo;

using MemberAccess = void* (*)(void* sample);
using MarkAccess = DecodeMark* (*)(void* sample);

struct MemberInfo {
    const char* name;
    MemberKind kind;
    MemberAccess access;
    const StructInfo* nested = nullptr;       // Struct
    const EnumInfo* enumeration = nullptr;    // Enum
    std::uint32_t arrayLength = 0;            // 0: not an array
    std::uint32_t stringBound = 0;            // String; 0: unbounded
};

struct StructInfo {
    const char* typeName;                     // registered name
    std::size_t sampleSize;                   // sizeof(T): the stride of arrays of T
    void (*reset)(void* sample);              // assigns a default-constructed T
    void* (*create)();                        // new T()
    void (*destroy)(void* sample);            // delete (T*)sample
    const MemberInfo* members;
    std::size_t memberCount;
    const char* registrationFunction;         // function named in type-object log entries
    const char* sourceFile;                   // file named in type-object log entries
    Extensibility extensibility = Extensibility::Appendable;
    // The sample's decode mark, for sample classes that carry one (every
    // generated one does); null otherwise.
    MarkAccess mark = nullptr;
};

struct EnumInfo {
    const char* typeName;
    const char* const* literals;              // literal i has value i
    std::size_t literalCount;
    const char* registrationFunction;
    const char* sourceFile;
};

template <typename T>
constexpr MarkAccess markOf() {
    if constexpr (std::is_base_of_v<DecodeMark, T>) {
        return [](void* sample) -> DecodeMark* { return static_cast<T*>(sample); };
    } else {
        return nullptr;
    }
}

template <typename T, std::size_t N>
constexpr StructInfo makeStructInfo(const char* typeName, const MemberInfo (&members)[N],
                                    const char* registrationFunction, const char* sourceFile,
                                    Extensibility extensibility = Extensibility::Appendable) {
    return StructInfo{typeName,
                      sizeof(T),
                      [](void* sample) { *static_cast<T*>(sample) = T(); },
                      []() -> void* { return new T(); },
                      [](void* sample) { delete static_cast<T*>(sample); },
                      members,
                      N,
                      registrationFunction,
                      sourceFile,
                      extensibility,
                      markOf<T>()};
}

}  // namespace quon::tavo::dds::types
