/*
 * Encodes a Ping as a 4-byte encapsulation header, the id and then the text, and decodes it in the
 * same order. Fast CDR reports a buffer that is too short by throwing; both directions turn that
 * into false.
 */
#include "PingType.hpp"

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastcdr/exceptions/Exception.h>

namespace ddstest {

using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;

namespace {

// Encapsulation, id, string length, characters and their terminator,
// padded as Fast DDS pads every payload: to a multiple of 4.
uint32_t serializedSize(const Ping& ping) {
    // For "hello" this is 4 + 4 + 4 + 5 + 1 = 18, which the next line rounds up to 20.
    const uint32_t size = 4 + 4 + 4 + static_cast<uint32_t>(ping.text.size()) + 1;
    return (size + 3) & ~3u;
}

}  // namespace

PingPubSubType::PingPubSubType() {
    setName(TYPE_NAME);
    // The largest payload: 1037 bytes with a text of MAX_TEXT characters, plus 3 of padding, gives
    // 1040.
    m_typeSize = 4 + 4 + 4 + MAX_TEXT + 1 + 3;
    m_isGetKeyDefined = false;
    auto_fill_type_object(false);
    auto_fill_type_information(false);
}

bool PingPubSubType::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
    const auto* ping = static_cast<const Ping*>(data);
    if (ping->text.size() > MAX_TEXT) return false;
    FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->max_size);
    Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    payload->encapsulation = cdr.endianness() == Cdr::BIG_ENDIANNESS ? CDR_BE : CDR_LE;
    try {
        cdr.serialize_encapsulation();
        cdr << ping->id << ping->text;
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
    payload->length = static_cast<uint32_t>(cdr.getSerializedDataLength());
    return true;
}

bool PingPubSubType::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {
    auto* ping = static_cast<Ping*>(data);
    // Bounded by the received length, not the buffer's capacity, so a truncated payload throws
    // instead of reading stale bytes.
    FastBuffer buffer(reinterpret_cast<char*>(payload->data), payload->length);
    Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
    try {
        // Takes the byte order from the header, so a sender of the other endianness decodes too.
        cdr.read_encapsulation();
        cdr >> ping->id >> ping->text;
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
    // By now the sample already holds the overlong text; only the result tells the caller to
    // discard it.
    return ping->text.size() <= MAX_TEXT;
}

std::function<uint32_t()> PingPubSubType::getSerializedSizeProvider(void* data) {
    // Captures the pointer, not the sample, so the sample must outlive the returned function.
    return [data] { return serializedSize(*static_cast<const Ping*>(data)); };
}

void* PingPubSubType::createData() { return new Ping(); }

void PingPubSubType::deleteData(void* data) { delete static_cast<Ping*>(data); }

bool PingPubSubType::getKey(void*, eprosima::fastrtps::rtps::InstanceHandle_t*, bool) { return false; }

}  // namespace ddstest
