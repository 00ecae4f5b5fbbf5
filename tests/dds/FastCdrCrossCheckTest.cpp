// Our XCDR1 payload of every keshif type read with Fast CDR 1.0 itself,
// member by member in the order and with the kinds the interface gives, so
// the plain encoding is checked by a decoder we did not write.
#include "KeshifDdsTypes.hpp"

#include <fastcdr/Cdr.h>
#include <fastcdr/FastBuffer.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <variant>

using namespace kesh::ddstest;
using ::quon::tavo::dds::types::MemberKind;
using eprosima::fastcdr::Cdr;
using eprosima::fastcdr::FastBuffer;

namespace {

using Value = std::variant<bool, std::uint8_t, std::int32_t, double, std::string>;

// The sample's values in encoding order, as its table reaches them.
void flatten(const StructInfo& type, const void* sample, std::vector<Value>& out) {
    // Follows the member table depth first, so a nested struct's values stand where the struct
    // itself does. The const_cast only satisfies the accessor's signature; the sample is just
    // read.
    for (std::size_t i = 0; i < type.memberCount; ++i) {
        const auto& member = type.members[i];
        const auto* at = static_cast<const unsigned char*>(member.access(const_cast<void*>(sample)));
        // A length of 0 marks a single member, which still needs one pass; a length of 3 gives
        // three.
        for (std::uint32_t e = 0; e < std::max<std::uint32_t>(1, member.arrayLength); ++e) {
            switch (member.kind) {
                case MemberKind::Bool: out.emplace_back(reinterpret_cast<const bool*>(at)[e]); break;
                case MemberKind::Octet: out.emplace_back(reinterpret_cast<const std::uint8_t*>(at)[e]); break;
                case MemberKind::Enum: out.emplace_back(reinterpret_cast<const std::int32_t*>(at)[e]); break;
                case MemberKind::Double: out.emplace_back(reinterpret_cast<const double*>(at)[e]); break;
                case MemberKind::String: out.emplace_back(reinterpret_cast<const std::string*>(at)[e]); break;
                // Array elements lie sampleSize bytes apart, so element 2 starts at twice that
                // size from the first.
                case MemberKind::Struct: flatten(*member.nested, at + e * member.nested->sampleSize, out); break;
                default: FAIL() << "member kind not used by keshif";
            }
        }
    }
}

// The returned variant also records which type was read, so a value of the wrong kind is unequal
// even when its number matches.
Value readKind(Cdr& cdr, char kind) {
    switch (kind) {
        case 'b': { bool v = false; cdr >> v; return v; }
        case 'o': { std::uint8_t v = 0; cdr >> v; return v; }
        case 'e': { std::int32_t v = 0; cdr >> v; return v; }
        case 'd': { double v = 0; cdr >> v; return v; }
        default: { std::string v; cdr >> v; return v; }
    }
}

}  // namespace

TEST(KeshifDdsFastCdrCrossCheck, EveryTypeReadByFastCdrMemberByMember) {
    for (const TypeFacts& type : allTypes()) {
        // The lengths shift the alignment of what follows: with its 4-byte count and closing null
        // a string takes 5, 8 or 14 bytes, leaving 3, 0 or 2 bytes of padding before a 4-byte
        // value.
        for (std::size_t length : {0, 3, 9}) {
            SCOPED_TRACE(type.name + " strings of " + std::to_string(length));
            auto support = type.support(0);
            void* sample = support->createData();
            fillSample(*type.table, sample, length);
            // Copies the values out, since the sample is deleted before they are compared.
            std::vector<Value> expected;
            flatten(*type.table, sample, expected);

            eprosima::fastrtps::rtps::SerializedPayload_t payload(4096);
            ASSERT_TRUE(support->serialize(sample, &payload));
            support->deleteData(sample);

            // Bounded by the bytes written, not the capacity of 4096, so reading too far fails
            // instead of returning unused bytes.
            FastBuffer buffer(reinterpret_cast<char*>(payload.data), payload.length);
            Cdr cdr(buffer, Cdr::DEFAULT_ENDIAN, Cdr::DDS_CDR);
            // Must come before the first member: it takes the byte order from the header and
            // restarts alignment behind it.
            cdr.read_encapsulation();
            const std::string kinds = expandedKinds(type.kinds);
            ASSERT_EQ(kinds.size(), expected.size());
            for (std::size_t i = 0; i < kinds.size(); ++i) {
                // Each read moves the decoder on, so one misplaced member usually upsets the
                // values after it too.
                EXPECT_EQ(readKind(cdr, kinds[i]), expected[i]) << "value " << i;
            }
            // Nothing may be left over after the last member.
            EXPECT_EQ(cdr.getSerializedDataLength(), payload.length);
        }
    }
}
