// The type supports of the eight measurement types against the interface's
// facts: names, member tables, maximum sizes, bounded flags, body sizes and
// the byte layout of every member under both encodings, extremes, either
// byte order, and what a decoder does with short, long and broken payloads.
#include "KeshxolifDdsTypes.hpp"

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace kesh::ddsxoltest;
using namespace generated::dds_::keshxolif;
using ::quon::tavo::dds::types::MemberKind;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies only the `length` octets in use, not the whole reserved buffer, so payloads reserved at
// 4096 octets compare equal when their written content does.
Bytes bytesOf(const SerializedPayload_t& payload) { return Bytes(payload.data, payload.data + payload.length); }

// The constructor only reserves capacity and leaves `length` at 0, so the length has to be set by
// hand or a decoder would see an empty payload. The copy is skipped for an empty vector, whose
// data() may be null; the truncation test relies on that for its cut at 0.
SerializedPayload_t payloadOf(const Bytes& bytes) {
    SerializedPayload_t payload(static_cast<std::uint32_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(payload.data, bytes.data(), bytes.size());
    payload.length = static_cast<std::uint32_t>(bytes.size());
    return payload;
}

// Reduces a member table entry to the one-letter code used in MeasurementFacts::kinds. Arrays,
// bounded strings and all other kinds become '?', so an unexpected member shows up as a mismatch
// in the compared kinds string.
char letterOf(const ::quon::tavo::dds::types::MemberInfo& member) {
    if (member.arrayLength != 0) return '?';
    switch (member.kind) {
        case MemberKind::Bool: return 'b';
        case MemberKind::Octet: return 'o';
        case MemberKind::Int16: return 'h';
        case MemberKind::UInt32: return 'u';
        case MemberKind::UInt64: return 'L';
        case MemberKind::Double: return 'd';
        case MemberKind::String: return member.stringBound == 0 ? 's' : '?';
        default: return '?';
    }
}

// Overwrites four octets that must already exist in `out`; nothing is resized or range checked.
// For example 48 becomes 30 00 00 00 in little endian and 00 00 00 30 in big endian.
void putUInt32(Bytes& out, std::size_t at, std::uint32_t value, bool bigEndian) {
    for (int i = 0; i < 4; ++i) {
        const int shift = bigEndian ? 8 * (3 - i) : 8 * i;
        out[at + i] = static_cast<std::uint8_t>(value >> shift);
    }
}

// The payload a writer of the given byte order puts out for `sample`, built
// from the layout facts alone: header, DHEADER under XCDR2, every member at
// its offset, zeros everywhere else.
Bytes expectedPayload(const MeasurementFacts& type, const void* sample, bool xcdr2, bool bigEndian) {
    const std::size_t dheader = xcdr2 ? 4 : 0;
    // `bodyXcdr1` already counts an empty string as 5 octets, 4 for the length and 1 for the
    // terminator, so only the characters themselves are added to the body size. Types of fixed
    // size leave this at 0.
    std::size_t stringLength = 0;
    if (type.kinds == "s") {
        // `access` takes a mutable pointer, hence the const_cast; the sample is only read here.
        stringLength = static_cast<const std::string*>(type.table->members[0].access(const_cast<void*>(sample)))->size();
    }
    const std::size_t body = type.bodyXcdr1 + stringLength;
    Bytes out(4 + dheader + body, 0);
    // The second header octet names the encoding, and its lowest bit the byte order: 0x00 and 0x01
    // for XCDR1, 0x08 and 0x09 for XCDR2 with a DHEADER, big endian first in each pair.
    out[1] = static_cast<std::uint8_t>((xcdr2 ? 0x08 : 0x00) | (bigEndian ? 0 : 1));
    // The DHEADER counts the octets after itself, so neither its own 4 octets nor the header's 4
    // are included. It follows the byte order of the payload.
    if (xcdr2) putUInt32(out, 4, static_cast<std::uint32_t>(body), bigEndian);
    for (std::size_t i = 0; i < type.kinds.size(); ++i) {
        const void* value = type.table->members[i].access(const_cast<void*>(sample));
        // Offsets count from the start of the body, so one table serves both encodings: the body
        // starts at octet 4 under XCDR1 and at octet 8 under XCDR2.
        const std::size_t at = 4 + dheader + type.offsets[i];
        if (type.kinds[i] == 's') {
            const auto& text = *static_cast<const std::string*>(value);
            // The length on the wire includes the terminator, whose octet is already 0 from the
            // initial fill. "abc" gives 04 00 00 00 61 62 63 00 in little endian.
            putUInt32(out, at, static_cast<std::uint32_t>(text.size() + 1), bigEndian);
            std::memcpy(out.data() + at + 4, text.data(), text.size());
            continue;
        }
        const std::size_t width = widthOf(type.kinds[i]);
        // Copies the value as the host holds it, which is the expected little-endian form on a
        // little-endian host; big endian is then made by reversing just this member's octets.
        std::memcpy(out.data() + at, value, width);
        if (bigEndian) std::reverse(out.begin() + static_cast<std::ptrdiff_t>(at),
                                    out.begin() + static_cast<std::ptrdiff_t>(at + width));
    }
    return out;
}

}  // namespace

TEST(KeshxolifDdsTypeSupport, TablesAndConstantsFollowTheInterface) {
    ASSERT_EQ(measurementTypes().size(), 8u);
    for (const MeasurementFacts& type : measurementTypes()) {
        SCOPED_TRACE(type.name);
        auto support = type.support(0);
        EXPECT_EQ(std::string(support->getName()), "generated::dds_::keshxolif::" + type.name);
        EXPECT_STREQ(type.table->typeName, support->getName());
        EXPECT_EQ(&support->table(), type.table);
        // Must stop the test on a mismatch, because the loop below indexes both member lists with
        // the same counter.
        ASSERT_EQ(type.table->memberCount, type.members.size());
        std::string kinds;
        for (std::size_t i = 0; i < type.members.size(); ++i) {
            EXPECT_EQ(type.table->members[i].name, type.members[i]) << "member " << i;
            kinds += letterOf(type.table->members[i]);
        }
        EXPECT_EQ(kinds, type.kinds);
        EXPECT_EQ(support->m_typeSize, type.maxSerializedSize);
        EXPECT_EQ(support->is_bounded(), type.bounded);
        EXPECT_FALSE(support->is_plain());
        EXPECT_FALSE(support->m_isGetKeyDefined);

        // The pattern makes any write visible: construct_sample has to refuse and also leave the
        // memory it was given untouched.
        std::vector<unsigned char> memory(type.table->sampleSize, 0xA5);
        EXPECT_FALSE(support->construct_sample(memory.data()));
        EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](unsigned char c) { return c == 0xA5; }));

        void* sample = support->createData();
        fillSample(type, sample);
        // These types have no key, so getKey must return false whichever value the last argument
        // has. The seeded octet reveals a handle that was cleared or overwritten despite the
        // refusal.
        eprosima::fastrtps::rtps::InstanceHandle_t handle;
        handle.value[0] = 0x42;
        const eprosima::fastrtps::rtps::InstanceHandle_t before = handle;
        EXPECT_FALSE(support->getKey(sample, &handle, false));
        EXPECT_FALSE(support->getKey(sample, &handle, true));
        EXPECT_EQ(handle, before);
        support->deleteData(sample);
        // Deleting a null sample must be harmless, so this call only has to return.
        support->deleteData(nullptr);
    }
}

TEST(KeshxolifDdsTypeSupport, BodySizesAndCalculatedSizesInBothEncodings) {
    for (const MeasurementFacts& type : measurementTypes()) {
        // 1 is neither XCDR nor XCDR2 and encodes as XCDR2.
        for (std::int16_t representation : {0, 1, 2}) {
            SCOPED_TRACE(type.name + " representation " + std::to_string(representation));
            const bool xcdr2 = representation != 0;
            auto support = type.support(representation);
            void* sample = support->createData();
            // Variant 0 is the sample as created, 1 is seeded with an empty string, 2 holds the
            // low extremes and 3 the high ones. The same sample is refilled each time, and the
            // size must not depend on the values.
            for (int variant = 0; variant < 4; ++variant) {
                if (variant == 1) fillSample(type, sample, 0);
                if (variant >= 2) fillExtremes(type, sample, variant == 3);
                if (type.kinds == "s" && variant == 3) continue;  // 255 characters: checked below
                SerializedPayload_t payload(4096);
                ASSERT_TRUE(support->serialize(sample, &payload));
                // For HmpsMeasurements, whose body is 127 octets, this gives 131 under XCDR1 and
                // 135 under XCDR2.
                EXPECT_EQ(payload.length, 4 + (xcdr2 ? 4 : 0) + type.bodyXcdr1) << variant;
                // The provider is a callable that computes the size when invoked, so it is called
                // while the sample still exists. It must agree with what serialize really wrote.
                EXPECT_EQ(support->getSerializedSizeProvider(sample)(), payload.length);
                EXPECT_LE(payload.length, type.maxSerializedSize);
                EXPECT_EQ(payload.data[1], xcdr2 ? 0x09 : 0x01);
                EXPECT_EQ(payload.encapsulation, CDR_LE);
                if (xcdr2) {
                    std::uint32_t dheader = 0;
                    std::memcpy(&dheader, payload.data + 4, 4);
                    EXPECT_EQ(dheader, type.bodyXcdr1);
                }
            }
            support->deleteData(sample);
        }
    }

    // The string is the one member whose size varies: 9 + n and 13 + n.
    const MeasurementFacts& obp = facts("ObpMeasurements");
    for (std::size_t n : {0u, 1u, 3u, 4u, 255u, 256u, 300u}) {
        ObpMeasurements sample;
        sample.obp() = std::string(n, 'x');
        for (std::int16_t representation : {0, 2}) {
            auto support = obp.support(representation);
            const std::uint32_t expected = static_cast<std::uint32_t>((representation == 0 ? 9 : 13) + n);
            EXPECT_EQ(support->getSerializedSizeProvider(&sample)(), expected) << n;
            // The capacity is exactly the calculated size, so serialize has to manage without one
            // spare octet.
            SerializedPayload_t payload(expected);
            ASSERT_TRUE(support->serialize(&sample, &payload)) << n;
            EXPECT_EQ(payload.length, expected);
            // Longer strings than the maximum counts are still written when
            // the payload has room.
            if (n == 300 && representation == 2) {
                EXPECT_GT(expected, obp.maxSerializedSize);
            }
        }
    }
}

TEST(KeshxolifDdsTypeSupport, EveryMemberAtItsOffsetWithZeroPaddingInBothEncodings) {
    for (const MeasurementFacts& type : measurementTypes()) {
        for (std::int16_t representation : {0, 2}) {
            for (std::size_t length : {0u, 1u, 2u, 3u, 5u}) {
                // Only the string type changes with the length; the others run once, with length
                // 0.
                if (length != 0 && type.kinds != "s") continue;
                SCOPED_TRACE(type.name + " representation " + std::to_string(representation) + " string of " +
                             std::to_string(length));
                auto support = type.support(representation);
                void* sample = support->createData();
                fillSample(type, sample, length);
                SerializedPayload_t payload(4096);
                ASSERT_TRUE(support->serialize(sample, &payload));
                // Comparing whole payloads checks the padding between members and the total length
                // together with the values.
                EXPECT_EQ(bytesOf(payload), expectedPayload(type, sample, representation != 0, false));
                support->deleteData(sample);
            }
        }
    }
}

TEST(KeshxolifDdsTypeSupport, ExtremesRoundTripBitForBitAcrossEncodings) {
    for (const MeasurementFacts& type : measurementTypes()) {
        for (bool high : {false, true}) {
            for (std::int16_t representation : {0, 2}) {
                SCOPED_TRACE(type.name + (high ? " high" : " low") + " representation " +
                             std::to_string(representation));
                auto writer = type.support(representation);
                // The reader is set up for the other encoding, so decoding can succeed only by
                // following the payload's header instead of the reader's own setting.
                auto reader = type.support(representation == 0 ? 2 : 0);
                void* sample = writer->createData();
                fillExtremes(type, sample, high);
                SerializedPayload_t payload(4096);
                ASSERT_TRUE(writer->serialize(sample, &payload));
                void* back = reader->createData();
                ASSERT_TRUE(reader->deserialize(&payload, back));
                SerializedPayload_t again(4096);
                // The decoded sample is encoded again by the writer so that octets can be
                // compared. This is stricter than comparing values, where -0.0 equals 0.0.
                ASSERT_TRUE(writer->serialize(back, &again));
                EXPECT_EQ(bytesOf(again), bytesOf(payload));
                writer->deleteData(sample);
                reader->deleteData(back);
            }
        }
    }
    // A mistake made alike in encoding and decoding could cancel out in the round trip above, so a
    // few members are also checked against literal values through their accessors.
    HmpsMeasurements low;
    fillExtremes(facts("HmpsMeasurements"), &low, false);
    HmpsMeasurementsPubSubType support(2);
    SerializedPayload_t payload(support.m_typeSize);
    ASSERT_TRUE(support.serialize(&low, &payload));
    HmpsMeasurements back;
    // A value other than the expected 0, so the later check passes only if the decoder really
    // replaced it.
    back.HmpsZ_Feedback_Enc_Status() = 7;
    ASSERT_TRUE(support.deserialize(&payload, &back));
    EXPECT_EQ(back.HmpsZ_Feedback_Axis_Status(), -32768);
    EXPECT_EQ(back.HmpsZ_Feedback_Enc_Status(), 0);
    HmpsMeasurements high;
    fillExtremes(facts("HmpsMeasurements"), &high, true);
    // The same payload and target are used again; both have to be fully replaced by the high
    // values.
    ASSERT_TRUE(support.serialize(&high, &payload));
    ASSERT_TRUE(support.deserialize(&payload, &back));
    EXPECT_EQ(back.HmpsZ_Feedback_LimitSwitch_Status(), 255);
    EXPECT_EQ(back.HmpsY_Feedback_EncHead_Actual(), UINT64_MAX);
    EXPECT_EQ(back.HmpsY_Feedback_Error_Code(), UINT32_MAX);
}

TEST(KeshxolifDdsTypeSupport, BigEndianPayloadsOfEitherEncodingDecode) {
    for (const MeasurementFacts& type : measurementTypes()) {
        for (bool xcdr2 : {false, true}) {
            SCOPED_TRACE(type.name + (xcdr2 ? " XCDR2" : " XCDR1"));
            auto support = type.support(0);
            void* sent = support->createData();
            fillSample(type, sent, 6);
            // The big-endian payload is built by hand, since serialize writes little endian. It
            // goes to a support set to representation 0 in both rounds, so the XCDR2 round also
            // relies on the header being followed.
            SerializedPayload_t payload = payloadOf(expectedPayload(type, sent, xcdr2, true));
            EXPECT_EQ(payload.data[1], xcdr2 ? 0x08 : 0x00);
            void* received = support->createData();
            ASSERT_TRUE(support->deserialize(&payload, received));
            EXPECT_EQ(payload.encapsulation, CDR_BE);
            // Encoding both samples the same way compares every member without needing the
            // concrete type.
            SerializedPayload_t a(4096), b(4096);
            ASSERT_TRUE(support->serialize(sent, &a));
            ASSERT_TRUE(support->serialize(received, &b));
            EXPECT_EQ(bytesOf(a), bytesOf(b));
            support->deleteData(sent);
            support->deleteData(received);
        }
    }
}

// A reused sample must not keep values the payload did not carry: the
// decoder starts from the type's defaults.
TEST(KeshxolifDdsTypeSupport, ShorterAndLongerBodiesFromOtherSenders) {
    const MeasurementFacts& type = facts("HmpsMeasurements");
    HmpsMeasurements full;
    fillSample(type, &full);
    Bytes bytes = expectedPayload(type, &full, true, false);

    // An older sender's body: the first six members (48 octets).
    Bytes shorter(bytes.begin(), bytes.begin() + 8 + 48);
    // The DHEADER has to shrink with the body. Left at 127 it would promise more octets than
    // follow, and the payload would count as truncated instead of as a shorter type.
    putUInt32(shorter, 4, 48, false);
    SerializedPayload_t payload = payloadOf(shorter);
    HmpsMeasurements reused;
    // The high extremes make leftovers visible: a member the payload lacks must come back as its
    // default, not keep its old value.
    fillExtremes(type, &reused, true);
    HmpsMeasurementsPubSubType support;
    ASSERT_TRUE(support.deserialize(&payload, &reused));
    EXPECT_EQ(reused.HmpsY_Feedback_Pos_Actual(), full.HmpsY_Feedback_Pos_Actual());
    EXPECT_EQ(reused.HmpsY_Feedback_EncHead_Actual(), full.HmpsY_Feedback_EncHead_Actual());
    EXPECT_EQ(reused.HmpsY_Feedback_Enc_Status(), 0);
    EXPECT_EQ(reused.HmpsY_Feedback_Axis_Status(), 0);
    EXPECT_EQ(reused.HmpsY_Feedback_Error_Code(), 0u);
    EXPECT_EQ(reused.HmpsZ_Feedback_EncHead_Actual(), 0u);
    EXPECT_FALSE(reused.HmpsZ_Feedback_Simulation_Mode());
    // Defaults plus the six carried members. Comparing the whole sample also covers the members
    // not checked one by one above.
    HmpsMeasurements expected;
    expected.HmpsY_Feedback_Pos_Actual() = full.HmpsY_Feedback_Pos_Actual();
    expected.HmpsY_Feedback_Pos_Target() = full.HmpsY_Feedback_Pos_Target();
    expected.HmpsY_Feedback_Vel_Actual() = full.HmpsY_Feedback_Vel_Actual();
    expected.HmpsY_Feedback_Vel_Target() = full.HmpsY_Feedback_Vel_Target();
    expected.HmpsY_Feedback_Torque_Actual() = full.HmpsY_Feedback_Torque_Actual();
    expected.HmpsY_Feedback_EncHead_Actual() = full.HmpsY_Feedback_EncHead_Actual();
    EXPECT_EQ(reused, expected);

    // A newer sender's body: members past the last one this type knows are
    // passed over.
    Bytes longer = bytes;
    longer.insert(longer.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04});
    // The DHEADER becomes 135 so that it covers the 8 appended octets; these belong to the body
    // and have to be skipped.
    putUInt32(longer, 4, 127 + 8, false);
    SerializedPayload_t longerPayload = payloadOf(longer);
    ASSERT_TRUE(support.deserialize(&longerPayload, &reused));
    EXPECT_EQ(reused, full);

    CplcMeasurements on;
    on.CameraPlc_0_0_Feedback_Running() = true;
    // One boolean followed by surplus octets. The first payload is XCDR2 with a DHEADER of 5, the
    // second XCDR1, where no length is given and the surplus simply runs to the end of the
    // payload.
    for (const Bytes& cplc : {Bytes{0x00, 0x09, 0x00, 0x00, 0x05, 0, 0, 0, 0x01, 0x07, 0x07, 0x07, 0x07},
                              Bytes{0x00, 0x01, 0x00, 0x00, 0x01, 0x07, 0x07, 0x07}}) {
        SerializedPayload_t cplcPayload = payloadOf(cplc);
        CplcMeasurements back;
        ASSERT_TRUE(CplcMeasurementsPubSubType().deserialize(&cplcPayload, &back));
        EXPECT_EQ(back, on);
    }
}

TEST(KeshxolifDdsTypeSupport, RefusedSamplesAndPayloads) {
    ObpMeasurements nul;
    // The explicit length 7 keeps the embedded NUL; built from the literal alone the string would
    // end after "in". On the wire a NUL marks the end of a string, so such a value is refused.
    nul.obp() = std::string("in\0side", 7);
    for (std::int16_t representation : {0, 2}) {
        ObpMeasurementsPubSubType support(representation);
        SerializedPayload_t payload(4096);
        // A marker value: a refused serialize must leave the payload's length as it was.
        payload.length = 3;
        EXPECT_FALSE(support.serialize(&nul, &payload));
        EXPECT_EQ(payload.length, 3u);
    }

    // One octet short of the encoding, for every type and encoding.
    for (const MeasurementFacts& type : measurementTypes()) {
        for (std::int16_t representation : {0, 2}) {
            SCOPED_TRACE(type.name + " representation " + std::to_string(representation));
            auto support = type.support(representation);
            void* sample = support->createData();
            fillSample(type, sample);
            const std::uint32_t size = support->getSerializedSizeProvider(sample)();
            SerializedPayload_t tight(size - 1);
            tight.length = 0;
            EXPECT_FALSE(support->serialize(sample, &tight));
            EXPECT_EQ(tight.length, 0u);

            // Every truncation of the payload fails to decode.
            SerializedPayload_t full(size);
            ASSERT_TRUE(support->serialize(sample, &full));
            const Bytes bytes = bytesOf(full);
            void* target = support->createData();
            // Cuts run from an empty payload through the header to one octet short of the full
            // size. Under XCDR2 the DHEADER still states the full body, which sets these apart
            // from the accepted shorter body of an older sender.
            for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
                SerializedPayload_t truncated = payloadOf(Bytes(bytes.begin(), bytes.begin() + cut));
                EXPECT_FALSE(support->deserialize(&truncated, target)) << cut;
            }
            support->deleteData(target);
            support->deleteData(sample);
        }
    }

    HmpsMeasurementsPubSubType hmps;
    HmpsMeasurements target;
    HmpsMeasurements sample;
    const MeasurementFacts& type = facts("HmpsMeasurements");
    // An encoding of a default sample; each broken HmpsMeasurements payload below is a copy of it
    // with a single change, so that change is the only reason for refusal.
    Bytes good = expectedPayload(type, &sample, true, false);
    std::vector<Bytes> bad;
    Bytes parameterList = good;
    parameterList[1] = 0x03;  // PL_CDR2_LE
    bad.push_back(parameterList);
    Bytes boolean = good;
    // Octet 8 is where the body starts and 49 is the member's offset in it. A boolean may only be
    // 0 or 1 on the wire.
    boolean[8 + 49] = 2;  // HmpsY_Feedback_DriveEnabled
    bad.push_back(boolean);
    Bytes overlong = good;
    // The body has 127 octets, so a DHEADER of 128 claims one that is not there.
    putUInt32(overlong, 4, 128, false);
    bad.push_back(overlong);
    // Even an empty string has length 1 for its terminator, so a length of 0 is malformed.
    bad.push_back(Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // obp of length 0
    for (std::size_t i = 0; i < bad.size(); ++i) {
        SerializedPayload_t payload = payloadOf(bad[i]);
        // The last entry is the only one meant for ObpMeasurements. Further HmpsMeasurements cases
        // must be added before it, or they would be given to the wrong type.
        if (i + 1 == bad.size()) {
            ObpMeasurements obp;
            EXPECT_FALSE(ObpMeasurementsPubSubType().deserialize(&payload, &obp));
        } else {
            EXPECT_FALSE(hmps.deserialize(&payload, &target)) << i;
        }
    }
}

TEST(KeshxolifDdsTypeSupport, NewSamplesHoldTheDefaults) {
    for (const MeasurementFacts& type : measurementTypes()) {
        SCOPED_TRACE(type.name);
        auto support = type.support(0);
        void* created = support->createData();
        SerializedPayload_t payload(4096);
        ASSERT_TRUE(support->serialize(created, &payload));
        // Every number 0, every boolean false, the string empty (length 1).
        Bytes zero(4 + type.bodyXcdr1, 0);
        zero[1] = 0x01;
        // Under XCDR1 the body starts right after the 4 header octets, so octet 4 is the lowest
        // octet of the string's length.
        if (type.kinds == "s") zero[4] = 1;
        EXPECT_EQ(bytesOf(payload), zero);
        support->deleteData(created);
    }
    EXPECT_EQ(ObpMeasurements().obp(), "");
    EXPECT_EQ(GpMeasurements().OpticsBoxC_PickOffMirror_Feedback_Axis_State(), 0);
    EXPECT_EQ(CsMeasurements().CalibrationSourceSelection_Feedback_Error_Code(), 0);
    EXPECT_EQ(HmpsMeasurements().HmpsZ_Feedback_EncHead_Actual(), 0u);
}
