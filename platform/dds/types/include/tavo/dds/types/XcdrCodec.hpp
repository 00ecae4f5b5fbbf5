#pragma once

// Table-driven XCDR codec: XCDR version 1 with the plain encoding and XCDR
// version 2 with the delimited encoding (a DHEADER before every appendable
// struct and every array of non-primitive elements). Writes in the host's byte
// order, reads either.
//
// Body functions work on the bytes after the 4-byte encapsulation header; the
// alignment origin is the first body byte. Failures are Fast CDR's exceptions
// (eprosima::fastcdr::exception::NotEnoughMemoryException for a buffer that
// ends too early, BadParamException for contents that are refused), so callers
// catching eprosima::fastcdr::exception::Exception see them all.

#include <tavo/dds/types/TypeTable.hpp>

#include <cstddef>
#include <cstdint>

namespace eprosima::fastrtps::rtps {
struct SerializedPayload_t;
}

namespace quon::tavo::dds::types {

enum class XcdrVersion : std::uint8_t { Xcdr1, Xcdr2 };

// Data representation 0 (XCDR) selects XCDR1; every other value XCDR2.
constexpr XcdrVersion versionForRepresentation(std::int16_t dataRepresentation) {
    return dataRepresentation == 0 ? XcdrVersion::Xcdr1 : XcdrVersion::Xcdr2;
}

constexpr std::size_t kEncapsulationSize = 4;

// Texts of the codec's exceptions.
inline constexpr const char* kStringHasNul = "The string contains null characters";
inline constexpr const char* kDheaderMismatch = "Member size greater than size specified by DHEADER";
inline constexpr const char* kStringLengthZero = "The string length is zero";
inline constexpr const char* kStringNotTerminated = "The string is not terminated by a null character";
inline constexpr const char* kStringOverBound = "The string is longer than its bound";
inline constexpr const char* kBadBoolean = "Unexpected byte value for a boolean, expected 0 or 1";
inline constexpr const char* kUnsupportedEncapsulation = "Unsupported encapsulation";
// Refusals of a whole payload, as `deserialize` marks them in the sample.
inline constexpr const char* kPayloadEndsEarly = "The payload ends before its contents";
inline constexpr const char* kContentsRefused = "The contents are refused";

// --- Body level (the per-type serialize / deserialize / size / key functions).

// Bytes that serializeBody writes for `sample` from body offset `alignment`,
// padding before the first value included. Never throws.
std::size_t serializedBodySize(const StructInfo& type, const void* sample, XcdrVersion version,
                               std::size_t alignment = 0);

// Writes the body at buffer[0..capacity), buffer[0] being body offset 0.
// Returns the number of bytes written.
std::size_t serializeBody(const StructInfo& type, const void* sample, XcdrVersion version,
                          std::uint8_t* buffer, std::size_t capacity);

// Resets `sample` to its defaults, then decodes the body. Returns the bytes
// consumed (under XCDR1, bytes after the last member are not looked at).
std::size_t deserializeBody(const StructInfo& type, void* sample, XcdrVersion version,
                            bool bigEndian, const std::uint8_t* buffer, std::size_t length);

// Key form of a keyless type: every member in order, no DHEADER for the struct
// itself or for nested structs reached through plain members; arrays keep
// their DHEADER and encode their elements in full.
std::size_t serializeKey(const StructInfo& type, const void* sample, XcdrVersion version,
                         std::uint8_t* buffer, std::size_t capacity);

// --- Payload level (encapsulation header + body), what a topic type support does.

// Header 00 01 00 00 (XCDR1) or 00 09 00 00 (XCDR2) on a little-endian host,
// then the body. Returns the payload length.
std::size_t serializePayload(const StructInfo& type, const void* sample, std::int16_t dataRepresentation,
                             std::uint8_t* buffer, std::size_t capacity);

struct DecodedHeader {
    XcdrVersion version;
    bool bigEndian;
};

// Reads the encapsulation header: 00 00 / 00 01 (XCDR1 plain) and 00 08 / 00 09
// (XCDR2 delimited) are accepted; parameter-list and plain XCDR2 headers are
// refused (BadParamException), a payload shorter than 4 bytes too
// (NotEnoughMemoryException).
DecodedHeader readEncapsulation(const std::uint8_t* buffer, std::size_t length);

// Decodes a whole payload into `sample` (reset first).
DecodedHeader deserializePayload(const StructInfo& type, void* sample, const std::uint8_t* buffer,
                                 std::size_t length);

// Payload length that serializePayload produces: header plus body.
std::uint32_t calculateSerializedSize(const StructInfo& type, const void* sample, std::int16_t dataRepresentation);

// The same over Fast DDS payloads, with the type support's results: false or 0
// on a codec failure, nothing thrown for it. `serialize` sets `encapsulation`
// from the host's byte order and `length` only on success; `deserialize` reads
// `length` bytes and sets `encapsulation` once the header is read. A payload
// that `deserialize` refuses leaves `sample` at its defaults and, when the
// sample class carries a decode mark, marks it with the reason; a decoded
// one clears the mark.
bool serialize(const StructInfo& type, const void* sample, eprosima::fastrtps::rtps::SerializedPayload_t& payload,
               std::int16_t dataRepresentation = 0);
bool deserialize(const StructInfo& type, eprosima::fastrtps::rtps::SerializedPayload_t& payload, void* sample);
std::uint32_t serializedSizeOrZero(const StructInfo& type, const void* sample, std::int16_t dataRepresentation = 0);

// --- Type constants of the topic type support.

// 4 plus, rounded up to a multiple of 4, the end offset of one pass in which
// every struct (and every array of non-primitive elements) begins with a
// 4-byte header aligned to 4, 8-byte values align to 8, and an unbounded string
// counts 255 characters.
std::uint32_t maxSerializedTypeSize(const StructInfo& type);

// True when no unbounded string is reachable from the type.
bool isBounded(const StructInfo& type);

}  // namespace quon::tavo::dds::types
