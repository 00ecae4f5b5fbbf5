/*
 * Turns samples into DDS CDR payloads and back, driven by StructInfo tables that describe the
 * members instead of by code for each type. Encoding is one template walk, encodeStruct to
 * encodeMember to encodeValue, over a Counter for sizes or a Writer for bytes; decoding is the
 * matching walk over a Reader, which holds the position and the current limit. The two walks must
 * change together, since any difference in alignment, DHEADERs or member order shifts the bytes
 * that follow. Trouble inside is thrown as Fast CDR exceptions, which serialize, deserialize and
 * serializedSizeOrZero turn into false or 0.
 */
#include <tavo/dds/types/XcdrCodec.hpp>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <fastdds/rtps/common/SerializedPayload.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quon::tavo::dds::types {

namespace {

using eprosima::fastcdr::exception::BadParamException;
using eprosima::fastcdr::exception::NotEnoughMemoryException;

// Values are written in host order, so this decides both the endianness bit in the header and
// whether Reader has to swap.
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
// Second encapsulation byte of an XCDR2 payload, before the endianness bit: 0x08 is big-endian,
// 0x09 little-endian.
constexpr std::uint8_t kDelimitedFlag = 0x08;
// Takes the place of the bound when a type is sized without a sample. It does not limit encoding:
// a longer string is still written if the buffer has room.
constexpr std::size_t kUnboundedStringMaxCharacters = 255;

[[noreturn]] void throwNotEnoughMemory() {
    throw NotEnoughMemoryException(NotEnoughMemoryException::NOT_ENOUGH_MEMORY_MESSAGE_DEFAULT);
}

[[noreturn]] void throwBadParam(const char* message) { throw BadParamException(message); }

std::size_t alignUp(std::size_t offset, std::size_t alignment) {
    // Works for powers of two: offset 5 with alignment 4 gives (5 + 3) & ~3 = 8, and 8 stays 8.
    return (offset + alignment - 1) & ~(alignment - 1);
}

// Encoded width, and alignment under XCDR1, of a primitive kind.
std::size_t primitiveWidth(MemberKind kind) {
    // Encoding and decoding copy this many raw bytes to or from the sample, so the C++ type behind
    // a member must be exactly as wide; an enum must take four bytes.
    switch (kind) {
        case MemberKind::Bool:
        case MemberKind::Octet:
        case MemberKind::Char:
        case MemberKind::Int8:
        case MemberKind::UInt8:
            return 1;
        case MemberKind::Int16:
        case MemberKind::UInt16:
            return 2;
        case MemberKind::Int32:
        case MemberKind::UInt32:
        case MemberKind::Enum:
        case MemberKind::Float:
            return 4;
        case MemberKind::Int64:
        case MemberKind::UInt64:
        case MemberKind::Double:
            return 8;
        case MemberKind::String:
        case MemberKind::Struct:
            break;
    }
    // Strings and structs have no fixed width. Callers handle both kinds first, because a zero
    // alignment would make alignUp return 0 and throw the offset back to the start.
    return 0;
}

// Distance between two elements of an array member in the sample.
std::size_t elementStride(const MemberInfo& member) {
    switch (member.kind) {
        case MemberKind::Bool:
            return sizeof(bool);
        case MemberKind::String:
            return sizeof(std::string);
        case MemberKind::Struct:
            return member.nested->sampleSize;
        default:
            // The remaining kinds take as many bytes in the sample as on the wire, so the encoded
            // width is also the step in memory.
            return primitiveWidth(member.kind);
    }
}

// XCDR2 puts a DHEADER before collections of non-primitive elements.
bool arrayIsDelimited(const MemberInfo& member, XcdrVersion version) {
    return version == XcdrVersion::Xcdr2 &&
           (member.kind == MemberKind::String || member.kind == MemberKind::Struct);
}

std::size_t alignmentOf(std::size_t width, XcdrVersion version) {
    // XCDR2 caps alignment at 4. A double due at offset 4 moves to 8 under XCDR1 but stays at 4
    // under XCDR2.
    return version == XcdrVersion::Xcdr1 ? width : std::min<std::size_t>(width, 4);
}

// --- Encoding: one walk, over a sink that either counts or writes, so the size
// and the bytes cannot disagree.

class Counter {
public:
    // The start offset matters because padding depends on it; serializedBodySize subtracts it
    // again at the end.
    Counter(XcdrVersion version, std::size_t start) : version_(version), pos_(start) {}

    XcdrVersion version() const { return version_; }
    std::size_t position() const { return pos_; }
    void align(std::size_t alignment) { pos_ = alignUp(pos_, alignment); }
    void put(const void*, std::size_t n) { pos_ += n; }
    std::size_t reserveDheader() {
        // Must advance exactly as Writer::reserveDheader does, padding included, or the size would
        // no longer match the bytes.
        align(4);
        const std::size_t at = pos_;
        pos_ += 4;
        return at;
    }
    void fillDheader(std::size_t) {}
    // Contents are not checked while counting, so a string that Writer refuses still gets a size.
    void checkString(const std::string&, std::uint32_t) {}

private:
    XcdrVersion version_;
    std::size_t pos_;
};

class Writer {
public:
    Writer(XcdrVersion version, std::uint8_t* buffer, std::size_t capacity)
        : version_(version), buffer_(buffer), capacity_(capacity) {}

    XcdrVersion version() const { return version_; }
    std::size_t position() const { return pos_; }

    void align(std::size_t alignment) {
        const std::size_t padding = alignUp(pos_, alignment) - pos_;
        reserve(padding);
        // Padding is zeroed so that old buffer contents do not reach the payload and equal samples
        // give equal bytes.
        std::memset(buffer_ + pos_, 0, padding);
        pos_ += padding;
    }
    void put(const void* data, std::size_t n) {
        reserve(n);
        if (n != 0) std::memcpy(buffer_ + pos_, data, n);
        pos_ += n;
    }
    std::size_t reserveDheader() {
        align(4);
        const std::size_t at = pos_;
        // The length is unknown until the contents are written, so zeros hold its place for
        // fillDheader.
        const std::uint32_t placeholder = 0;
        put(&placeholder, 4);
        return at;
    }
    void fillDheader(std::size_t at) {
        // Counts the bytes after the DHEADER, not the DHEADER itself: one at offset 0 with the
        // walk now at 24 holds 20.
        const auto length = static_cast<std::uint32_t>(pos_ - (at + 4));
        std::memcpy(buffer_ + at, &length, 4);
    }
    void checkString(const std::string& value, std::uint32_t bound) {
        // An embedded NUL is refused because decodeString refuses it too; such a string could not
        // be read back.
        if (value.find('\0') != std::string::npos) throwBadParam(kStringHasNul);
        if (bound != 0 && value.size() > bound) throwBadParam(kStringOverBound);
        // The length on the wire includes the terminator and has 32 bits, so a size of UINT32_MAX
        // would wrap to 0.
        if (value.size() >= UINT32_MAX) throwNotEnoughMemory();
    }

private:
    void reserve(std::size_t n) {
        // pos_ never passes capacity_, so the subtraction cannot wrap, whereas pos_ + n could.
        if (n > capacity_ - pos_) throwNotEnoughMemory();
    }

    XcdrVersion version_;
    std::uint8_t* buffer_;
    std::size_t capacity_;
    std::size_t pos_ = 0;
};

template <typename Sink>
void encodeStruct(Sink& out, const StructInfo& type, const void* sample, bool keyForm);

template <typename Sink>
void encodeValue(Sink& out, const MemberInfo& member, const void* value, bool keyForm) {
    switch (member.kind) {
        case MemberKind::Bool: {
            // Written as exactly 0 or 1, the two values decodeValue accepts.
            const std::uint8_t byte = *static_cast<const bool*>(value) ? 1 : 0;
            out.put(&byte, 1);
            return;
        }
        case MemberKind::String: {
            const auto& text = *static_cast<const std::string*>(value);
            // Checked before the padding and the length, so a refused string adds no bytes of its
            // own.
            out.checkString(text, member.stringBound);
            out.align(4);
            // The terminator is counted: "abc" is written as length 4, then three characters and a
            // NUL, eight bytes in all.
            const auto length = static_cast<std::uint32_t>(text.size() + 1);
            out.put(&length, 4);
            out.put(text.data(), text.size());
            const char nul = '\0';
            out.put(&nul, 1);
            return;
        }
        case MemberKind::Struct:
            encodeStruct(out, *member.nested, value, keyForm);
            return;
        default: {
            const std::size_t width = primitiveWidth(member.kind);
            out.align(alignmentOf(width, out.version()));
            out.put(value, width);
            return;
        }
    }
}

template <typename Sink>
void encodeMember(Sink& out, const MemberInfo& member, const void* value, bool keyForm) {
    // Zero marks a single value, not an empty array.
    if (member.arrayLength == 0) {
        encodeValue(out, member, value, keyForm);
        return;
    }
    const bool delimited = arrayIsDelimited(member, out.version());
    // Fixed arrays carry no element count; the DHEADER, where there is one, holds a length in
    // bytes.
    const std::size_t dheader = delimited ? out.reserveDheader() : 0;
    const std::size_t stride = elementStride(member);
    const auto* element = static_cast<const std::uint8_t*>(value);
    for (std::uint32_t i = 0; i < member.arrayLength; ++i) {
        // Passing false means that elements of a struct array keep their own DHEADERs even inside
        // a key.
        encodeValue(out, member, element + i * stride, false);
    }
    if (delimited) out.fillDheader(dheader);
}

template <typename Sink>
void encodeStruct(Sink& out, const StructInfo& type, const void* sample, bool keyForm) {
    // The key form differs only here: it leaves out the struct's DHEADER but still walks every
    // member.
    const bool delimited = !keyForm && out.version() == XcdrVersion::Xcdr2 &&
                           type.extensibility == Extensibility::Appendable;
    const std::size_t dheader = delimited ? out.reserveDheader() : 0;
    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const MemberInfo& member = type.members[i];
        // access takes a mutable pointer because decoding uses it as well; the encoding walk only
        // reads through it.
        encodeMember(out, member, member.access(const_cast<void*>(sample)), keyForm);
    }
    if (delimited) out.fillDheader(dheader);
}

// --- Decoding. Every read is checked against the current limit: the end of
// the innermost DHEADER span, or the end of the buffer.

class Reader {
public:
    // Swaps when the payload and the host disagree: big-endian data on a little-endian host (true
    // == true), or little-endian data on a big-endian host (false == false).
    Reader(XcdrVersion version, bool bigEndian, const std::uint8_t* buffer, std::size_t length)
        : version_(version), swap_(bigEndian == kHostLittleEndian), buffer_(buffer), limit_(length) {}

    XcdrVersion version() const { return version_; }
    std::size_t position() const { return pos_; }

    void align(std::size_t alignment) {
        const std::size_t next = alignUp(pos_, alignment);
        need(next - pos_);
        pos_ = next;
    }
    void get(void* target, std::size_t n) {
        need(n);
        auto* bytes = static_cast<std::uint8_t*>(target);
        std::memcpy(bytes, buffer_ + pos_, n);
        // Reverses the whole run of n bytes, so each call must read a single primitive. Text goes
        // through take, which leaves the order alone.
        if (swap_ && n > 1) std::reverse(bytes, bytes + n);
        pos_ += n;
    }
    std::uint32_t readUInt32() {
        align(4);
        std::uint32_t value = 0;
        get(&value, 4);
        return value;
    }
    // Returns a pointer into the payload itself, without copying; it is valid only as long as the
    // buffer is.
    const std::uint8_t* take(std::size_t n) {
        need(n);
        const std::uint8_t* at = buffer_ + pos_;
        pos_ += n;
        return at;
    }

    // Saved on the caller's stack, so nested DHEADERs unwind in the reverse order of entry.
    struct Span {
        std::size_t limit;
        bool delimited;
    };
    // Narrows the limit to a DHEADER's span; returns what to restore.
    Span enterDelimited(std::uint32_t length) {
        // Checked against the outer limit before narrowing, so an inner span can never reach past
        // the one around it.
        need(length);
        const Span outer{limit_, delimited_};
        limit_ = pos_ + length;
        delimited_ = true;
        return outer;
    }
    void leave(const Span& outer) {
        // Skipped when an exception passes through, which does no harm because the Reader is
        // dropped with the failed decode.
        limit_ = outer.limit;
        delimited_ = outer.delimited;
    }
    std::size_t limit() const { return limit_; }
    // Does no check of its own; the offset must lie within the current limit.
    void skipTo(std::size_t offset) { pos_ = offset; }

private:
    void need(std::size_t n) const {
        // Relies on pos_ staying at or below limit_, so a huge n from the payload cannot wrap the
        // comparison.
        if (n > limit_ - pos_) {
            // Running out inside a span means that its DHEADER disagrees with the contents;
            // outside any span the payload itself is too short.
            if (delimited_) throwBadParam(kDheaderMismatch);
            throwNotEnoughMemory();
        }
    }

    XcdrVersion version_;
    bool swap_;
    const std::uint8_t* buffer_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    bool delimited_ = false;
};

void decodeStruct(Reader& in, const StructInfo& type, void* sample);

void decodeString(Reader& in, const MemberInfo& member, std::string& target) {
    const std::uint32_t length = in.readUInt32();
    // Even an empty string has length 1 for its terminator. Letting 0 through would also make
    // length - 1 wrap.
    if (length == 0) throwBadParam(kStringLengthZero);
    // take checks the length against the limit before any character is read or any memory is
    // allocated for the target.
    const auto* characters = reinterpret_cast<const char*>(in.take(length));
    const std::size_t count = length - 1;
    if (characters[count] != '\0') throwBadParam(kStringNotTerminated);
    if (std::memchr(characters, '\0', count) != nullptr) throwBadParam(kStringHasNul);
    // The bound applies to characters without the terminator: length 4 means a count of 3.
    if (member.stringBound != 0 && count > member.stringBound) throwBadParam(kStringOverBound);
    target.assign(characters, count);
}

void decodeValue(Reader& in, const MemberInfo& member, void* value) {
    switch (member.kind) {
        case MemberKind::Bool: {
            std::uint8_t byte = 0;
            in.get(&byte, 1);
            // Other values are refused, not treated as true, and the byte goes through an integer
            // because a bool must not hold them.
            if (byte > 1) throwBadParam(kBadBoolean);
            *static_cast<bool*>(value) = byte == 1;
            return;
        }
        case MemberKind::String:
            decodeString(in, member, *static_cast<std::string*>(value));
            return;
        case MemberKind::Struct:
            decodeStruct(in, *member.nested, value);
            return;
        default: {
            const std::size_t width = primitiveWidth(member.kind);
            in.align(alignmentOf(width, in.version()));
            in.get(value, width);
            return;
        }
    }
}

void decodeMember(Reader& in, const MemberInfo& member, void* value) {
    if (member.arrayLength == 0) {
        decodeValue(in, member, value);
        return;
    }
    const std::size_t stride = elementStride(member);
    auto* element = static_cast<std::uint8_t*>(value);
    // Without a DHEADER nothing tells where the array stops, so every element must be present.
    if (!arrayIsDelimited(member, in.version())) {
        for (std::uint32_t i = 0; i < member.arrayLength; ++i) decodeValue(in, member, element + i * stride);
        return;
    }
    // Elements the DHEADER does not cover keep their defaults; the covered
    // ones must fill it exactly.
    const std::uint32_t length = in.readUInt32();
    const Reader::Span outer = in.enterDelimited(length);
    const std::size_t end = in.limit();
    // Stops at the array length as well, so surplus elements are left unread and fail the check
    // after the loop.
    for (std::uint32_t i = 0; i < member.arrayLength && in.position() < end; ++i) {
        decodeValue(in, member, element + i * stride);
    }
    if (in.position() != end) throwBadParam(kDheaderMismatch);
    in.leave(outer);
}

void decodeStruct(Reader& in, const StructInfo& type, void* sample) {
    // With no DHEADER to give a length, all members are required and a short body throws.
    if (in.version() == XcdrVersion::Xcdr1 || type.extensibility != Extensibility::Appendable) {
        for (std::size_t i = 0; i < type.memberCount; ++i) {
            decodeMember(in, type.members[i], type.members[i].access(sample));
        }
        return;
    }
    // A shorter body (an older sender) leaves the trailing members at their
    // defaults; members this type does not know are skipped.
    const std::uint32_t length = in.readUInt32();
    const Reader::Span outer = in.enterDelimited(length);
    const std::size_t end = in.limit();
    // For example, a length of 4 for an enum followed by two doubles reads the enum and stops. A
    // span that ends in the middle of a member throws instead.
    for (std::size_t i = 0; i < type.memberCount && in.position() < end; ++i) {
        decodeMember(in, type.members[i], type.members[i].access(sample));
    }
    in.skipTo(end);
    in.leave(outer);
}

// --- Maximum size: a pass over the type alone.

std::size_t maxStructEnd(const StructInfo& type, std::size_t offset);

std::size_t maxValueEnd(const MemberInfo& member, std::size_t offset) {
    switch (member.kind) {
        case MemberKind::String: {
            // A string without a bound counts as 4 + 255 + 1 = 260 bytes after alignment.
            const std::size_t characters = member.stringBound != 0 ? member.stringBound : kUnboundedStringMaxCharacters;
            return alignUp(offset, 4) + 4 + characters + 1;
        }
        case MemberKind::Struct:
            return maxStructEnd(*member.nested, offset);
        default: {
            const std::size_t width = primitiveWidth(member.kind);
            // Uses the full width as alignment, as XCDR1 does; this is never less than what XCDR2
            // needs.
            return alignUp(offset, width) + width;
        }
    }
}

std::size_t maxStructEnd(const StructInfo& type, std::size_t offset) {
    // A DHEADER is counted for every struct, whatever its extensibility. Together with the XCDR1
    // alignment, this lets one figure cover both encodings: an enum and two doubles end at 4, 8,
    // 16 and 24.
    offset = alignUp(offset, 4) + 4;
    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const MemberInfo& member = type.members[i];
        if (member.arrayLength == 0) {
            offset = maxValueEnd(member, offset);
            continue;
        }
        if (arrayIsDelimited(member, XcdrVersion::Xcdr2)) offset = alignUp(offset, 4) + 4;
        // Goes element by element because padding depends on where each one starts, so equal
        // elements can take different amounts of room.
        for (std::uint32_t e = 0; e < member.arrayLength; ++e) offset = maxValueEnd(member, offset);
    }
    return offset;
}

}  // namespace

std::size_t serializedBodySize(const StructInfo& type, const void* sample, XcdrVersion version,
                               std::size_t alignment) {
    Counter counter(version, alignment);
    encodeStruct(counter, type, sample, false);
    return counter.position() - alignment;
}

std::size_t serializeBody(const StructInfo& type, const void* sample, XcdrVersion version, std::uint8_t* buffer,
                          std::size_t capacity) {
    Writer writer(version, buffer, capacity);
    encodeStruct(writer, type, sample, false);
    return writer.position();
}

std::size_t deserializeBody(const StructInfo& type, void* sample, XcdrVersion version, bool bigEndian,
                            const std::uint8_t* buffer, std::size_t length) {
    // Must come first: members missing from a shorter body are never written and would otherwise
    // keep the values of an earlier sample.
    type.reset(sample);
    Reader reader(version, bigEndian, buffer, length);
    decodeStruct(reader, type, sample);
    return reader.position();
}

std::size_t serializeKey(const StructInfo& type, const void* sample, XcdrVersion version, std::uint8_t* buffer,
                         std::size_t capacity) {
    Writer writer(version, buffer, capacity);
    encodeStruct(writer, type, sample, true);
    return writer.position();
}

std::size_t serializePayload(const StructInfo& type, const void* sample, std::int16_t dataRepresentation,
                             std::uint8_t* buffer, std::size_t capacity) {
    if (capacity < kEncapsulationSize) throwNotEnoughMemory();
    const XcdrVersion version = versionForRepresentation(dataRepresentation);
    // The header is written before the body is tried, so a failure further on leaves a partly
    // filled buffer.
    buffer[0] = 0;
    buffer[1] = static_cast<std::uint8_t>((version == XcdrVersion::Xcdr2 ? kDelimitedFlag : 0) |
                                          (kHostLittleEndian ? 1 : 0));
    buffer[2] = 0;
    buffer[3] = 0;
    // The body gets its own base pointer, so alignment counts from the first byte after the
    // header, not from the start of the payload.
    return kEncapsulationSize +
           serializeBody(type, sample, version, buffer + kEncapsulationSize, capacity - kEncapsulationSize);
}

DecodedHeader readEncapsulation(const std::uint8_t* buffer, std::size_t length) {
    if (length < kEncapsulationSize) throwNotEnoughMemory();
    if (buffer[0] != 0) throwBadParam(kUnsupportedEncapsulation);
    const bool bigEndian = (buffer[1] & 1) == 0;
    switch (buffer[1] & ~1) {
        case 0x00:
            return {XcdrVersion::Xcdr1, bigEndian};
        case kDelimitedFlag:
            return {XcdrVersion::Xcdr2, bigEndian};
        default:
            // Parameter lists (0x02, 0x0a) and plain XCDR2 (0x06) would be
            // misread as these encodings.
            throwBadParam(kUnsupportedEncapsulation);
    }
}

DecodedHeader deserializePayload(const StructInfo& type, void* sample, const std::uint8_t* buffer,
                                 std::size_t length) {
    // A bad header throws before the sample is touched; a bad body throws after the reset and may
    // leave the sample partly filled.
    const DecodedHeader header = readEncapsulation(buffer, length);
    deserializeBody(type, sample, header.version, header.bigEndian, buffer + kEncapsulationSize,
                    length - kEncapsulationSize);
    return header;
}

std::uint32_t calculateSerializedSize(const StructInfo& type, const void* sample, std::int16_t dataRepresentation) {
    return static_cast<std::uint32_t>(kEncapsulationSize +
                                      serializedBodySize(type, sample, versionForRepresentation(dataRepresentation)));
}

bool serialize(const StructInfo& type, const void* sample, eprosima::fastrtps::rtps::SerializedPayload_t& payload,
               std::int16_t dataRepresentation) {
    // Tells only the endianness; whether the body is XCDR1 or XCDR2 stands in the second payload
    // byte.
    payload.encapsulation = kHostLittleEndian ? CDR_LE : CDR_BE;
    try {
        const std::size_t length = serializePayload(type, sample, dataRepresentation, payload.data, payload.max_size);
        // Set only on success, so a failed call leaves the previous length in place.
        payload.length = static_cast<std::uint32_t>(length);
        return true;
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
}

namespace {

// The codec's own text for a refusal, which outlives the exception that
// carried it.
const char* refusalText(const BadParamException& e) {
    for (const char* known : {kStringHasNul, kDheaderMismatch, kStringLengthZero, kStringNotTerminated,
                              kStringOverBound, kBadBoolean, kUnsupportedEncapsulation}) {
        if (std::strcmp(e.what(), known) == 0) return known;
    }
    // Reached for a message that is none of this codec's own.
    return kContentsRefused;
}

// Fast DDS hands the sample out whatever the result: it must show neither
// part of the refused payload nor what it held before.
bool refuse(const StructInfo& type, void* sample, const char* why) {
    type.reset(sample);
    // Marked after the reset, which could otherwise wipe the mark. Types without a mark function
    // are just reset.
    if (type.mark != nullptr) type.mark(sample)->markDecodeRefused(why);
    return false;
}

}  // namespace

bool deserialize(const StructInfo& type, eprosima::fastrtps::rtps::SerializedPayload_t& payload, void* sample) {
    try {
        // The encoding comes from the payload and not from the caller, so one reader takes both
        // XCDR1 and XCDR2.
        const DecodedHeader header = readEncapsulation(payload.data, payload.length);
        payload.encapsulation = header.bigEndian ? CDR_BE : CDR_LE;
        deserializeBody(type, sample, header.version, header.bigEndian, payload.data + kEncapsulationSize,
                        payload.length - kEncapsulationSize);
        return true;
    } catch (const NotEnoughMemoryException&) {
        // Thrown when data runs out outside every DHEADER span, including a header that is cut
        // short.
        return refuse(type, sample, kPayloadEndsEarly);
    } catch (const BadParamException& e) {
        return refuse(type, sample, refusalText(e));
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return refuse(type, sample, kContentsRefused);
    }
}

std::uint32_t serializedSizeOrZero(const StructInfo& type, const void* sample, std::int16_t dataRepresentation) {
    try {
        return calculateSerializedSize(type, sample, dataRepresentation);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        // Cannot be mistaken for a real size, which includes at least the encapsulation header.
        return 0;
    }
}

std::uint32_t maxSerializedTypeSize(const StructInfo& type) {
    // Rounded up to a multiple of 4: a struct with one octet ends at 5, becomes 8, and gives 12
    // with the header.
    return static_cast<std::uint32_t>(kEncapsulationSize + alignUp(maxStructEnd(type, 0), 4));
}

bool isBounded(const StructInfo& type) {
    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const MemberInfo& member = type.members[i];
        // Array lengths are fixed by the type, so a string without a bound, here or in a nested
        // struct, is the only thing that makes a type unbounded.
        if (member.kind == MemberKind::String && member.stringBound == 0) return false;
        if (member.kind == MemberKind::Struct && !isBounded(*member.nested)) return false;
    }
    return true;
}

}  // namespace quon::tavo::dds::types
