/*
 * Turns OPC UA values into the little-endian bytes of the binary encoding and back. The encoder
 * appends each value to one growing output, larger values being built from the integer writers.
 * The decoder walks a cursor, p_ and left_, forward over a received message; the check in need()
 * comes before bytes are read, and malformed input ends in a DecodeError. Types that the bindings
 * do not use are read over, so that the cursor still lands on the field behind them. Both sides
 * keep null and empty strings and arrays apart, by a null pointer and UA_EMPTY_ARRAY_SENTINEL.
 */
#include "Binary.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace quon::tavo::opcua::detail {
namespace {

// Bounds the recursion that a message can cause. Variants, data values and diagnostic infos each
// count one level, so a data value holding a variant uses two, and 16 such pairs nested in each
// other reach the limit.
constexpr int maxDepth = 32;

// Built-in type ids of the binary encoding.
enum : uint8_t {
    // The numbers follow from the order, from BOOLEAN = 1 through DATETIME = 13 to DIAGNOSTICINFO
    // = 25; the range checks below rely on that, so an entry must not be inserted or moved.
    BOOLEAN = 1, SBYTE, BYTE, INT16, UINT16, INT32, UINT32, INT64, UINT64, FLOAT, DOUBLE, STRING, DATETIME,
    GUID, BYTESTRING, XMLELEMENT, NODEID, EXPANDEDNODEID, STATUSCODE, QUALIFIEDNAME, LOCALIZEDTEXT,
    EXTENSIONOBJECT, DATAVALUE, VARIANT, DIAGNOSTICINFO
};

// The smallest encoded size of one value of a built-in type, used to refuse
// array lengths that the rest of the message cannot hold.
std::size_t minEncodedSize(uint8_t builtinId) {
    switch (builtinId) {
        case BOOLEAN: case SBYTE: case BYTE: case DATAVALUE: case VARIANT: case DIAGNOSTICINFO:
        case LOCALIZEDTEXT:
            return 1;
        case INT16: case UINT16: case NODEID: case EXPANDEDNODEID:
            return 2;
        case INT32: case UINT32: case FLOAT: case STRING: case BYTESTRING: case XMLELEMENT: case STATUSCODE:
        case EXTENSIONOBJECT:
            return 4;
        case QUALIFIEDNAME:
            // Two bytes of namespace index and the four-byte length that even a null name has.
            return 6;
        case INT64: case UINT64: case DOUBLE: case DATETIME:
            return 8;
        case GUID:
            return 16;
        default:
            // Must not be 0, because variant() divides by the result.
            return 1;
    }
}

const UA_DataType* typeOfBuiltin(uint8_t builtinId) {
    // UA_TYPES has the same order less one: BOOLEAN (1) is entry 0, DATETIME (13) entry 12. The
    // nullptr for the ids above tells variant() to read over the value instead of storing it.
    if (builtinId >= BOOLEAN && builtinId <= DATETIME) return &UA_TYPES[builtinId - 1];
    return nullptr;
}

}  // namespace

// ---- Encoder ---------------------------------------------------------------

void Encoder::u16(uint16_t v) {
    // Low byte first, whatever the byte order of the host: 0x1234 is written as 34 12.
    u8(static_cast<uint8_t>(v));
    u8(static_cast<uint8_t>(v >> 8));
}

void Encoder::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Encoder::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
}

void Encoder::f32(float v) {
    uint32_t bits;
    // Copies the bit pattern, where a cast would convert the number; memcpy also avoids reading a
    // float through an integer pointer.
    std::memcpy(&bits, &v, sizeof bits);
    u32(bits);
}

void Encoder::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Encoder::string(const UA_String& s) {
    // Null is decided by the pointer alone. An empty string has the sentinel as data, passes this
    // test and is written with length 0.
    if (s.data == nullptr) {
        nullString();
        return;
    }
    // The length travels as a signed 32-bit number, so a longer string would turn into a negative
    // length.
    if (s.length > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("string too long for OPC UA");
    i32(static_cast<int32_t>(s.length));
    // With length 0, data may be the sentinel, which must not be dereferenced.
    if (s.length > 0) out_.append(reinterpret_cast<const char*>(s.data), s.length);
}

void Encoder::string(const std::string& s) {
    if (s.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        throw std::length_error("string too long for OPC UA");
    // A std::string cannot be null, so an empty one goes out with length 0, not as a null string.
    i32(static_cast<int32_t>(s.size()));
    out_ += s;
}

void Encoder::numericNodeId(uint32_t id, uint16_t ns) {
    // Picks the shortest of three forms that holds both numbers. In namespace 0, id 255 takes two
    // bytes (00 FF) and id 256 four (01 00 00 01); id 70000 in namespace 1 needs the full seven
    // (02 01 00 70 11 01 00).
    if (ns == 0 && id <= 0xFF) {
        u8(0x00);
        u8(static_cast<uint8_t>(id));
    } else if (ns <= 0xFF && id <= 0xFFFF) {
        u8(0x01);
        u8(static_cast<uint8_t>(ns));
        u16(static_cast<uint16_t>(id));
    } else {
        u8(0x02);
        u16(ns);
        u32(id);
    }
}

void Encoder::nodeId(const UA_NodeId& id) {
    switch (id.identifierType) {
        case UA_NODEIDTYPE_NUMERIC:
            numericNodeId(id.identifier.numeric, id.namespaceIndex);
            return;
        case UA_NODEIDTYPE_STRING:
            u8(0x03);
            u16(id.namespaceIndex);
            string(id.identifier.string);
            return;
        case UA_NODEIDTYPE_GUID:
            u8(0x04);
            u16(id.namespaceIndex);
            u32(id.identifier.guid.data1);
            u16(id.identifier.guid.data2);
            u16(id.identifier.guid.data3);
            // The last eight bytes of a GUID are a plain byte sequence and keep their order,
            // unlike the three integers before them.
            for (uint8_t b : id.identifier.guid.data4) u8(b);
            return;
        case UA_NODEIDTYPE_BYTESTRING:
            u8(0x05);
            u16(id.namespaceIndex);
            string(id.identifier.byteString);
            return;
    }
    throw std::invalid_argument("node id of unknown identifier type");
}

void Encoder::variant(const UA_Variant& v) {
    // An empty variant is a single zero byte, without a length or a value.
    if (v.type == nullptr) {
        u8(0);
        return;
    }
    // The type must be an entry of UA_TYPES itself; a descriptor stored elsewhere is refused even
    // if its contents are equal.
    if (v.type < &UA_TYPES[0] || v.type >= &UA_TYPES[UA_TYPES_COUNT])
        throw std::invalid_argument("variant of a type that the client cannot encode");
    const uint8_t builtin = v.type->builtinId;
    // Length 0 covers three cases: real data means a scalar, the sentinel an empty array, nullptr
    // a null array.
    const bool scalar = v.arrayLength == 0 && v.data != nullptr && v.data != UA_EMPTY_ARRAY_SENTINEL;
    const std::size_t count = scalar ? 1 : v.arrayLength;
    if (scalar) {
        u8(builtin);
    } else {
        // The top bit marks an array. Three INT32 values become 86, then 03 00 00 00, then twelve
        // bytes of values. The dimensions flag is not set and arrayDimensions is not written, so a
        // matrix goes out as a flat array.
        u8(builtin | 0x80);
        // Length -1 stands for a null array; arrayLength is not looked at in this case.
        if (v.data == nullptr) {
            i32(-1);
            return;
        }
        if (count > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
            throw std::length_error("array too long for OPC UA");
        i32(static_cast<int32_t>(count));
    }
    const auto* bytes = static_cast<const uint8_t*>(v.data);
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t* value = bytes + i * v.type->memSize;
        // Signed, floating-point and time values share the case of the unsigned integer of their
        // width, since only the bit pattern is written. The widths copied here must agree with
        // memSize, which sets the step between elements.
        switch (builtin) {
            case BOOLEAN: boolean(*reinterpret_cast<const bool*>(value)); break;
            case SBYTE: case BYTE: u8(*value); break;
            case INT16: case UINT16: { uint16_t x; std::memcpy(&x, value, 2); u16(x); break; }
            case INT32: case UINT32: case FLOAT: { uint32_t x; std::memcpy(&x, value, 4); u32(x); break; }
            case INT64: case UINT64: case DOUBLE: case DATETIME: { uint64_t x; std::memcpy(&x, value, 8); u64(x); break; }
            case STRING: string(*reinterpret_cast<const UA_String*>(value)); break;
            default: throw std::invalid_argument("variant of a type that the client cannot encode");
        }
    }
}

void Encoder::dataValue(const UA_DataValue& v) {
    const uint8_t mask = (v.hasValue ? 0x01 : 0) | (v.hasStatus ? 0x02 : 0) | (v.hasSourceTimestamp ? 0x04 : 0) |
                         (v.hasServerTimestamp ? 0x08 : 0) | (v.hasSourcePicoseconds ? 0x10 : 0) |
                         (v.hasServerPicoseconds ? 0x20 : 0);
    u8(mask);
    if (v.hasValue) variant(v.value);
    if (v.hasStatus) u32(v.status);
    if (v.hasSourceTimestamp) i64(v.sourceTimestamp);
    // The fields do not follow the order of the mask bits: the source picoseconds (0x10) stand
    // before the server timestamp (0x08). Decoder::dataValue() reads them in the same order.
    if (v.hasSourcePicoseconds) u16(v.sourcePicoseconds);
    if (v.hasServerTimestamp) i64(v.serverTimestamp);
    if (v.hasServerPicoseconds) u16(v.serverPicoseconds);
}

// ---- Decoder ---------------------------------------------------------------

Decoder::Depth::Depth(Decoder& decoder) : d(decoder) {
    // When a constructor throws, the destructor of the object does not run, so the level just
    // counted has to be taken back here.
    if (++d.depth_ > maxDepth) {
        --d.depth_;
        throw DecodeError("values nested too deeply");
    }
}

void Decoder::need(std::size_t n) const {
    // Compares counts rather than computing p_ + n, which could run past the end of the buffer for
    // a large n taken from the message.
    if (n > left_) {
        throw DecodeError("message truncated: " + std::to_string(n) + " bytes needed, " + std::to_string(left_) +
                          " left");
    }
}

void Decoder::skip(std::size_t n) {
    // Checked before either member moves: left_ is unsigned and would wrap around to a huge count
    // if n were larger.
    need(n);
    p_ += n;
    left_ -= n;
}

uint8_t Decoder::u8() {
    need(1);
    --left_;
    return *p_++;
}

uint16_t Decoder::u16() {
    need(2);
    const uint16_t v = static_cast<uint16_t>(p_[0] | (p_[1] << 8));
    skip(2);
    return v;
}

uint32_t Decoder::u32() {
    need(4);
    uint32_t v = 0;
    // Starts at the last byte, the most significant one: 78 56 34 12 gives 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[i];
    skip(4);
    return v;
}

uint64_t Decoder::u64() {
    need(8);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    skip(8);
    return v;
}

float Decoder::f32() {
    const uint32_t bits = u32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

double Decoder::f64() {
    const uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::pair<const uint8_t*, int32_t> Decoder::stringView() {
    const int32_t length = i32();
    // The result points into the message and is not a copy, so it must not outlive the message
    // buffer. A null string gives a null pointer and -1, an empty one a non-null pointer and 0;
    // callers tell the two apart by the pointer.
    if (length == -1) return {nullptr, -1};
    // Has to come before the cast to size_t, which would make an enormous length of a negative
    // one.
    if (length < 0) throw DecodeError("negative string length " + std::to_string(length));
    need(static_cast<std::size_t>(length));
    const uint8_t* start = p_;
    skip(static_cast<std::size_t>(length));
    return {start, length};
}

std::string Decoder::string() {
    const auto [data, length] = stringView();
    // Null and empty strings both become an empty std::string here; a caller that needs the
    // difference uses stringView().
    if (length <= 0) return {};
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
}

std::size_t Decoder::arrayLength(std::size_t minElementSize) {
    const int32_t length = i32();
    // A null array counts as empty, which suits callers that only loop over the elements.
    if (length == -1) return 0;
    if (length < 0) throw DecodeError("negative array length " + std::to_string(length));
    const std::size_t n = static_cast<std::size_t>(length);
    // Divides instead of multiplying, so that a large n cannot overflow. With 10 bytes left and
    // elements of at least 4, a length of 3 is refused before anything loops over it. A minimum of
    // 0 turns the check off.
    if (minElementSize > 0 && n > left_ / minElementSize) {
        throw DecodeError("array of " + std::to_string(n) + " elements cannot fit in the " + std::to_string(left_) +
                          " bytes left");
    }
    return n;
}

void Decoder::readNodeId(UA_NodeId* id, bool expanded) {
    // With a null id the node id is only read over and nothing is allocated. Otherwise *id is
    // overwritten without being freed, so it must not own anything on entry, and the caller owns
    // the string memory afterwards.
    const uint8_t encoding = u8();
    const uint8_t kind = encoding & 0x3F;
    // The two top bits announce a namespace URI and a server index, which only an expanded node id
    // may carry.
    if (!expanded && (encoding & 0xC0) != 0) throw DecodeError("node id with expanded flags");
    // Zeroed, hence numeric and in namespace 0 already; the short forms below set only what
    // differs.
    UA_NodeId value{};
    switch (kind) {
        case 0x00:
            value.identifier.numeric = u8();
            break;
        case 0x01:
            value.namespaceIndex = u8();
            value.identifier.numeric = u16();
            break;
        case 0x02:
            value.namespaceIndex = u16();
            value.identifier.numeric = u32();
            break;
        case 0x03:
        case 0x05: {
            value.namespaceIndex = u16();
            value.identifierType = kind == 0x03 ? UA_NODEIDTYPE_STRING : UA_NODEIDTYPE_BYTESTRING;
            const auto [data, length] = stringView();
            if (id != nullptr && data != nullptr) {
                // Serves byte strings as well, UA_ByteString being the same type. A null string
                // leaves the zeroed member as it is.
                UA_String& s = value.identifier.string;
                if (length == 0) {
                    s.data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
                } else {
                    s.data = static_cast<UA_Byte*>(std::malloc(static_cast<std::size_t>(length)));
                    if (s.data == nullptr) throw std::bad_alloc();
                    std::memcpy(s.data, data, static_cast<std::size_t>(length));
                    s.length = static_cast<std::size_t>(length);
                }
            }
            break;
        }
        case 0x04:
            value.namespaceIndex = u16();
            value.identifierType = UA_NODEIDTYPE_GUID;
            value.identifier.guid.data1 = u32();
            value.identifier.guid.data2 = u16();
            value.identifier.guid.data3 = u16();
            for (uint8_t& b : value.identifier.guid.data4) b = u8();
            break;
        default:
            throw DecodeError("node id of unknown encoding " + std::to_string(kind));
    }
    // Stored before the expanded parts are read: if one of those throws, the caller's id already
    // holds the allocated string and can free it.
    if (id != nullptr) *id = value;
    if (expanded) {
        // An id with a namespace URI or server index cannot name a node of
        // this server for us; the caller still gets the local part.
        if (encoding & 0x80) skipString();
        if (encoding & 0x40) skip(4);
    }
}

void Decoder::nodeId(UA_NodeId& id) { readNodeId(&id, false); }

uint32_t Decoder::numericNodeIdOf() {
    OwnedNodeId id;
    readNodeId(&id.value, true);
    // Answers 0 for an id that is not numeric or not in namespace 0, so a caller can compare the
    // result directly with the numeric ids it knows.
    if (id.value.identifierType != UA_NODEIDTYPE_NUMERIC || id.value.namespaceIndex != 0) return 0;
    return id.value.identifier.numeric;
}

void Decoder::skipLocalizedText() {
    const uint8_t mask = u8();
    if (mask & 0x01) skipString();
    if (mask & 0x02) skipString();
}

void Decoder::skipQualifiedName() {
    skip(2);
    skipString();
}

void Decoder::skipExtensionObject() {
    skipNodeId();
    const uint8_t encoding = u8();
    // Both kinds of body start with their length in bytes, as a string does, so the body can be
    // passed over without knowing its type.
    if (encoding == 0x01 || encoding == 0x02) {
        skipString();
    } else if (encoding != 0x00) {
        throw DecodeError("extension object of unknown encoding " + std::to_string(encoding));
    }
}

void Decoder::skipDiagnosticInfo() {
    Depth depth(*this);
    const uint8_t mask = u8();
    if (mask & 0x01) skip(4);  // symbolic id
    if (mask & 0x02) skip(4);  // namespace URI
    if (mask & 0x08) skip(4);  // locale
    if (mask & 0x04) skip(4);  // localized text
    if (mask & 0x10) skipString();
    if (mask & 0x20) skip(4);
    // Diagnostic infos can be chained through this one; depth ends a chain that goes on too long.
    if (mask & 0x40) skipDiagnosticInfo();
}

void Decoder::skipDiagnosticInfos() {
    const std::size_t n = arrayLength(1);
    for (std::size_t i = 0; i < n; ++i) skipDiagnosticInfo();
}

void Decoder::skipStringArray() {
    const std::size_t n = arrayLength(4);
    for (std::size_t i = 0; i < n; ++i) skipString();
}

void Decoder::skipBuiltin(uint8_t builtinId) {
    // variant() comes here for the ids without an entry in UA_TYPES. Consuming exactly the encoded
    // size matters, since one byte too many or too few would misread the rest of the message.
    switch (builtinId) {
        case BOOLEAN: case SBYTE: case BYTE: skip(1); break;
        case INT16: case UINT16: skip(2); break;
        case INT32: case UINT32: case FLOAT: case STATUSCODE: skip(4); break;
        case INT64: case UINT64: case DOUBLE: case DATETIME: skip(8); break;
        case GUID: skip(16); break;
        case STRING: case BYTESTRING: case XMLELEMENT: skipString(); break;
        case NODEID: skipNodeId(); break;
        case EXPANDEDNODEID: skipExpandedNodeId(); break;
        case QUALIFIEDNAME: skipQualifiedName(); break;
        case LOCALIZEDTEXT: skipLocalizedText(); break;
        case EXTENSIONOBJECT: skipExtensionObject(); break;
        case DATAVALUE: {
            // The size of a data value depends on its mask and its variant, so it is decoded in
            // full and then dropped.
            OwnedDataValue ignored;
            dataValue(ignored.value);
            break;
        }
        case VARIANT: skipVariant(); break;
        case DIAGNOSTICINFO: skipDiagnosticInfo(); break;
        default: throw DecodeError("unknown built-in type " + std::to_string(builtinId));
    }
}

void Decoder::skipVariant() {
    UA_Variant v{};
    try {
        variant(v);
    } catch (...) {
        // UA_Variant has no destructor, and variant() may throw with an array partly filled, so
        // that memory is freed before the exception goes on.
        UA_Variant_clear(&v);
        throw;
    }
    UA_Variant_clear(&v);
}

void Decoder::variant(UA_Variant& v) {
    Depth depth(*this);
    // Earlier contents are forgotten, not freed. After an exception v can hold a partly filled
    // array, which the caller has to clear.
    v = UA_Variant{};
    const uint8_t encoding = u8();
    const uint8_t builtin = encoding & 0x3F;
    const bool isArray = (encoding & 0x80) != 0;
    const bool hasDimensions = (encoding & 0x40) != 0;
    if (builtin == 0) {
        if (encoding != 0) throw DecodeError("null variant with array flags");
        return;
    }
    if (builtin > DIAGNOSTICINFO) throw DecodeError("variant of unknown built-in type " + std::to_string(builtin));
    const UA_DataType* type = typeOfBuiltin(builtin);

    std::size_t count = 1;
    bool nullArray = false;
    if (isArray) {
        // Reads the raw length rather than calling arrayLength(), which would return 0 for null
        // and empty arrays alike.
        const int32_t raw = i32();
        if (raw < -1) throw DecodeError("negative array length " + std::to_string(raw));
        nullArray = raw == -1;
        count = nullArray ? 0 : static_cast<std::size_t>(raw);
        // Keeps a short message from causing a huge allocation: with 20 bytes left, an INT64 array
        // may have at most 20 / 8 = 2 elements.
        if (count > left_ / minEncodedSize(builtin)) {
            throw DecodeError("array of " + std::to_string(count) + " elements cannot fit in the " +
                              std::to_string(left_) + " bytes left");
        }
    }

    if (type == nullptr) {
        // A type the bindings do not use: read over it, leave the variant empty.
        for (std::size_t i = 0; i < count; ++i) skipBuiltin(builtin);
    } else {
        // Type, storage and length are set before memory is allocated, so that UA_Variant_clear()
        // can free a half-read value after an exception.
        v.type = type;
        v.storageType = UA_VARIANT_DATA;
        if (isArray) {
            v.arrayLength = count;
            if (nullArray) {
                v.data = nullptr;
            } else if (count == 0) {
                v.data = UA_EMPTY_ARRAY_SENTINEL;
            }
        }
        if (count > 0) {
            v.data = std::calloc(count, type->memSize);
            if (v.data == nullptr) throw std::bad_alloc();
            // Until filled, a string array's tail holds null strings, which
            // clearing tolerates.
            auto* bytes = static_cast<uint8_t*>(v.data);
            for (std::size_t i = 0; i < count; ++i) {
                uint8_t* value = bytes + i * type->memSize;
                switch (builtin) {
                    // Any non-zero byte counts as true; copying the byte unchanged could leave a
                    // bool with an invalid representation.
                    case BOOLEAN: *reinterpret_cast<bool*>(value) = u8() != 0; break;
                    case SBYTE: case BYTE: *value = u8(); break;
                    case INT16: case UINT16: { const uint16_t x = u16(); std::memcpy(value, &x, 2); break; }
                    case INT32: case UINT32: case FLOAT: { const uint32_t x = u32(); std::memcpy(value, &x, 4); break; }
                    case INT64: case UINT64: case DOUBLE: case DATETIME: {
                        const uint64_t x = u64();
                        std::memcpy(value, &x, 8);
                        break;
                    }
                    case STRING: {
                        const auto [data, length] = stringView();
                        auto* s = reinterpret_cast<UA_String*>(value);
                        // The entry stays zeroed, which is a null string.
                        if (data == nullptr) break;
                        if (length == 0) {
                            s->data = static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL);
                            break;
                        }
                        s->data = static_cast<UA_Byte*>(std::malloc(static_cast<std::size_t>(length)));
                        if (s->data == nullptr) throw std::bad_alloc();
                        std::memcpy(s->data, data, static_cast<std::size_t>(length));
                        s->length = static_cast<std::size_t>(length);
                        break;
                    }
                    default: break;
                }
            }
        }
    }
    // The dimensions follow the values and are read over, so a matrix arrives as a flat array with
    // arrayDimensions empty.
    if (hasDimensions) {
        if (!isArray) throw DecodeError("scalar variant with array dimensions");
        const std::size_t n = arrayLength(4);
        // arrayLength(4) has made sure that n * 4 bytes are there, so the product cannot overflow.
        skip(n * 4);
    }
}

void Decoder::dataValue(UA_DataValue& value) {
    Depth depth(*this);
    value = UA_DataValue{};
    const uint8_t mask = u8();
    // An unknown flag could announce a field of unknown size, after which the position in the
    // message would be lost.
    if (mask & 0xC0) throw DecodeError("data value with unknown flags");
    if (mask & 0x01) {
        value.hasValue = true;
        variant(value.value);
    }
    if (mask & 0x02) {
        value.hasStatus = true;
        value.status = u32();
    }
    if (mask & 0x04) {
        value.hasSourceTimestamp = true;
        value.sourceTimestamp = i64();
    }
    // Tested before 0x08 because the fields are sent in this order, not in that of the mask bits.
    if (mask & 0x10) {
        value.hasSourcePicoseconds = true;
        value.sourcePicoseconds = u16();
    }
    if (mask & 0x08) {
        value.hasServerTimestamp = true;
        value.serverTimestamp = i64();
    }
    if (mask & 0x20) {
        value.hasServerPicoseconds = true;
        value.serverPicoseconds = u16();
    }
}

}  // namespace quon::tavo::opcua::detail
