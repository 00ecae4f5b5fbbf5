// The XCDR1 payloads of the measurement types against Fast CDR 1.0 itself,
// member by member with the kinds the interface gives: Fast CDR reads what we
// write, and what Fast CDR writes is what we write and decodes with our type
// supports.
#include "KeshxolifDdsTypes.hpp"

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <cstring>
#include <variant>

using namespace kesh::ddsxoltest;
using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;
using eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

using Value = std::variant<bool, std::uint8_t, std::int16_t, std::uint32_t, std::uint64_t, double, std::string>;

// A member's value as the kind letter reads it.
Value valueOf(char kind, const void* at) {
    // The letter alone decides how the memory is read, and nothing checks it against the real
    // member. Any letter not listed is read as a string, so the kinds must match the member table
    // position by position.
    switch (kind) {
        case 'b': return *static_cast<const bool*>(at);
        case 'o': return *static_cast<const std::uint8_t*>(at);
        case 'h': return *static_cast<const std::int16_t*>(at);
        case 'u': return *static_cast<const std::uint32_t*>(at);
        case 'L': return *static_cast<const std::uint64_t*>(at);
        case 'd': return *static_cast<const double*>(at);
        default: return *static_cast<const std::string*>(at);
    }
}

// Each case returns the same alternative that valueOf gives for that letter. Variants compare
// their alternative before their value, so a bool true does not equal an octet 1.
Value readKind(Cdr& cdr, char kind) {
    switch (kind) {
        case 'b': { bool v = false; cdr >> v; return v; }
        case 'o': { std::uint8_t v = 0; cdr >> v; return v; }
        case 'h': { std::int16_t v = 0; cdr >> v; return v; }
        case 'u': { std::uint32_t v = 0; cdr >> v; return v; }
        case 'L': { std::uint64_t v = 0; cdr >> v; return v; }
        case 'd': { double v = 0; cdr >> v; return v; }
        default: { std::string v; cdr >> v; return v; }
    }
}

void writeKind(Cdr& cdr, const Value& value) {
    // The alternative held picks the Fast CDR overload, so width and alignment padding come from
    // Fast CDR and not from the code under test.
    std::visit([&cdr](const auto& v) { cdr << v; }, value);
}

}  // namespace

TEST(KeshxolifDdsFastCdrCrossCheck, EveryMeasurementTypeBothWays) {
    for (const MeasurementFacts& type : measurementTypes()) {
        // Variant 0 is the pattern sample with strings of 7 characters, variant 1 the low extremes
        // and variant 2 the high ones.
        for (int variant = 0; variant < 3; ++variant) {
            SCOPED_TRACE(type.name + " variant " + std::to_string(variant));
            auto support = type.support(0);
            void* sample = support->createData();
            if (variant == 0) fillSample(type, sample, 7);
            if (variant > 0) fillExtremes(type, sample, variant == 2);
            std::vector<Value> expected;
            // Kinds and table members are paired by index, so both must list the members in the
            // same order.
            for (std::size_t i = 0; i < type.kinds.size(); ++i) {
                expected.push_back(valueOf(type.kinds[i], type.table->members[i].access(sample)));
            }

            // 4096 octets leave ample room: the largest maximum listed for these types is 396.
            SerializedPayload_t payload(4096);
            ASSERT_TRUE(support->serialize(sample, &payload));
            {
                FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
                Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
                // Takes the byte order from the four header octets and restarts the alignment
                // behind them. Without it the 8-octet members would be looked for at the wrong
                // offsets.
                cdr.read_encapsulation();
                for (std::size_t i = 0; i < type.kinds.size(); ++i) {
                    EXPECT_EQ(readKind(cdr, type.kinds[i]), expected[i]) << type.members[i];
                }
                // The reader must end exactly at the end of the payload, so surplus octets fail
                // too. For GpMeasurements that is 4 of header and 381 of body, 385 in all.
                EXPECT_EQ(cdr.getSerializedDataLength(), payload.length);
            }

            // Fast CDR as the writer, in the other byte order.
            std::vector<char> foreign(4096);
            FastBuffer buffer(foreign.data(), foreign.size());
            Cdr cdr(buffer, Cdr::BIG_ENDIANNESS, Cdr::DDS_CDR);
            cdr.serialize_encapsulation();
            for (const Value& value : expected) writeKind(cdr, value);
            SerializedPayload_t received(static_cast<std::uint32_t>(cdr.getSerializedDataLength()));
            std::memcpy(received.data, foreign.data(), cdr.getSerializedDataLength());
            // The constructor of the payload only reserves memory and leaves the length at zero,
            // so it has to be set by hand.
            received.length = static_cast<std::uint32_t>(cdr.getSerializedDataLength());
            // Byte order changes neither widths nor padding, so both payloads have the same
            // length.
            EXPECT_EQ(received.length, payload.length);
            void* back = support->createData();
            ASSERT_TRUE(support->deserialize(&received, back));
            // Shows that the order was read from the header: a reader that assumed its own order
            // would give swapped values.
            EXPECT_EQ(received.encapsulation, CDR_BE);
            SerializedPayload_t again(4096);
            // Writing the decoded sample again allows a comparison octet by octet. That also
            // covers the padding and tells -0.0 from 0.0, which an == on the doubles would not.
            ASSERT_TRUE(support->serialize(back, &again));
            EXPECT_EQ(std::vector<std::uint8_t>(again.data, again.data + again.length),
                      std::vector<std::uint8_t>(payload.data, payload.data + payload.length));
            support->deleteData(back);
            support->deleteData(sample);
        }
    }
}
