// The generated type supports of keshif against the facts of every type:
// names, maximum sizes, bounded flags, sizes equal to encoded lengths, and the
// byte layout of a few samples.
#include "KeshifDdsTypes.hpp"

#include <tavo/dds/types/XcdrCodec.hpp>

#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace kesh::ddstest;
using namespace generated::dds_::keshif;
using ::quon::tavo::dds::types::XcdrVersion;
using eprosima::fastrtps::rtps::SerializedPayload_t;

namespace {

std::vector<std::uint8_t> bytesOf(const SerializedPayload_t& payload) {
    return std::vector<std::uint8_t>(payload.data, payload.data + payload.length);
}

SerializedPayload_t payloadOf(const std::vector<std::uint8_t>& bytes) {
    SerializedPayload_t payload(static_cast<std::uint32_t>(bytes.size()));
    // An empty payload has no buffer, and memcpy takes no null pointer.
    if (!bytes.empty()) std::memcpy(payload.data, bytes.data(), bytes.size());
    payload.length = static_cast<std::uint32_t>(bytes.size());
    return payload;
}

}  // namespace

TEST(KeshifDdsTypeSupport, NamesConstantsAndBoundedFlagsOfEveryType) {
    ASSERT_EQ(allTypes().size(), 20u + 33u);
    for (const TypeFacts& type : allTypes()) {
        SCOPED_TRACE(type.name);
        auto support = type.support(0);
        EXPECT_EQ(std::string(support->getName()), "generated::dds_::keshif::" + type.name);
        EXPECT_EQ(std::string(type.table->typeName), support->getName());
        EXPECT_EQ(&support->table(), type.table);
        EXPECT_EQ(support->m_typeSize, type.maxSerializedSize);
        EXPECT_EQ(support->is_bounded(), type.bounded);
        EXPECT_FALSE(support->is_plain());
        EXPECT_FALSE(support->m_isGetKeyDefined);
        // Discovery announces the type by name only (see TableTopicDataType).
        EXPECT_FALSE(support->auto_fill_type_object());
        EXPECT_FALSE(support->auto_fill_type_information());
        EXPECT_EQ(type.table->memberCount, type.kinds.size());
    }
}

TEST(KeshifDdsTypeSupport, SizeEqualsEncodedLengthAndSamplesRoundTrip) {
    for (const TypeFacts& type : allTypes()) {
        for (std::int16_t representation : {0, 2}) {
            auto support = type.support(representation);
            const XcdrVersion version = representation == 0 ? XcdrVersion::Xcdr1 : XcdrVersion::Xcdr2;
            // Every remainder of the string length modulo 8.
            for (std::size_t length = 0; length <= 8; ++length) {
                SCOPED_TRACE(type.name + " representation " + std::to_string(representation) + " strings of " +
                             std::to_string(length));
                void* sample = support->createData();
                fillSample(*type.table, sample, length);

                std::vector<std::uint8_t> body(4096);
                const std::size_t written =
                    quon::tavo::dds::types::serializeBody(*type.table, sample, version, body.data(), body.size());
                EXPECT_EQ(quon::tavo::dds::types::serializedBodySize(*type.table, sample, version), written);

                SerializedPayload_t payload(4096);
                ASSERT_TRUE(support->serialize(sample, &payload));
                EXPECT_EQ(support->getSerializedSizeProvider(sample)(), payload.length);
                EXPECT_EQ(payload.length, written + 4);
                EXPECT_EQ(payload.data[1], representation == 0 ? 0x01 : 0x09);
                if (type.bounded) {
                    EXPECT_LE(payload.length, support->m_typeSize);
                }

                // Decoded by a type support of the other representation, the
                // sample encodes to the same bytes.
                auto other = type.support(representation == 0 ? 2 : 0);
                void* back = other->createData();
                ASSERT_TRUE(other->deserialize(&payload, back));
                SerializedPayload_t again(4096);
                ASSERT_TRUE(support->serialize(back, &again));
                EXPECT_EQ(bytesOf(again), bytesOf(payload));
                other->deleteData(back);
                support->deleteData(sample);
            }
        }
    }
}

TEST(KeshifDdsTypeSupport, NewSamplesHoldTheDefaults) {
    const GpSv sv;
    EXPECT_EQ(sv.common().timestamp(), 0.0);
    EXPECT_FALSE(sv.common().quality());
    EXPECT_EQ(sv.common().display_value(), "");
    EXPECT_EQ(sv.state(), "");
    EXPECT_FALSE(sv.in_position_gp_c());
    EXPECT_EQ(sv.tgt_y_gp_c(), 0.0);
    EXPECT_EQ(std::string(kGpSvType.members[29].name), "tgt_y_gp_c");

    GpTargetPubSubType support;
    auto* target = static_cast<GpTarget*>(support.createData());
    EXPECT_EQ(target->tel().yins(), 0.0);
    ASSERT_EQ(target->gp().size(), 3u);
    for (const GpTargetProbe& probe : target->gp()) EXPECT_EQ(probe, GpTargetProbe());
    EXPECT_EQ(target->gp()[2].mode(), "");
    EXPECT_FALSE(target->gp()[2].is_valid_ra_dec());
    support.deleteData(target);
    support.deleteData(nullptr);

    EXPECT_EQ(GpXY().id(), GuideProbeId::A);
    EXPECT_EQ(GuideStarArgs().id(), GuideProbeId::A);
    EXPECT_EQ(GpForwardCommand().command_id(), GpForwardedCommandId::ElectricalSystem_Ngs_EnableActiveLine);
    EXPECT_EQ(GpHierarchyArgs().c(), 0);
    EXPECT_EQ(RecordingAxesArgs().start_time().timestamp(), 0.0);
    EXPECT_EQ(RecordingAxesArgs().file_name(), "");
    EXPECT_EQ(HmpsCmds_Unlock_In().dummy(), 0);

    EXPECT_EQ(static_cast<std::int32_t>(GuideProbeId::C), 2);
    EXPECT_EQ(static_cast<std::int32_t>(GpForwardedCommandId::OpticsBoxC_DisablePupilYDrive), 37);
    ASSERT_EQ(kGpForwardedCommandIdEnum.literalCount, 38u);
    EXPECT_STREQ(kGpForwardedCommandIdEnum.literals[0], "ElectricalSystem_Ngs_EnableActiveLine");
    EXPECT_STREQ(kGpForwardedCommandIdEnum.literals[37], "OpticsBoxC_DisablePupilYDrive");
    EXPECT_EQ(std::string(kGpCmds_MoveGPTo_InType.typeName), "generated::dds_::keshif::GpCmds_MoveGPTo_In");
    EXPECT_EQ(std::string(kGpCmds_MoveGpToNamedPos_InType.typeName),
              "generated::dds_::keshif::GpCmds_MoveGpToNamedPos_In");
}

TEST(KeshifDdsTypeSupport, GpXYPayloadsInEitherByteOrderAndEncoding) {
    GpXY xy;
    xy.id() = GuideProbeId::B;
    xy.x() = 1.0;
    xy.y() = -2.5;
    const std::vector<std::uint8_t> xcdr1 = {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0,
                                             0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0};
    const std::vector<std::uint8_t> xcdr2 = {0x00, 0x09, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x01, 0x00,
                                             0x00, 0x00, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0};
    for (std::int16_t representation : {0, 1, 2}) {
        GpXYPubSubType support(representation);
        SerializedPayload_t payload(support.m_typeSize);
        ASSERT_TRUE(support.serialize(&xy, &payload));
        std::vector<std::uint8_t> bytes = bytesOf(payload);
        std::memset(bytes.data() + 8, 0, representation == 0 ? 4 : 0);  // padding carries nothing
        EXPECT_EQ(bytes, representation == 0 ? xcdr1 : xcdr2) << representation;
        EXPECT_EQ(payload.encapsulation, 1);
    }

    // The same sample written big-endian, XCDR2.
    SerializedPayload_t bigEndian = payloadOf({0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x01,
                                               0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0x04, 0, 0, 0, 0, 0, 0});
    GpXYPubSubType support;
    GpXY back;
    ASSERT_TRUE(support.deserialize(&bigEndian, &back));
    EXPECT_EQ(back, xy);
    EXPECT_EQ(bigEndian.encapsulation, 0);

    // A body that carries only the enumeration, whose value names no literal:
    // the value passes unchanged, and the member the body lacks takes its
    // default instead of keeping what the reused sample held.
    SerializedPayload_t idOnly = payloadOf({0x00, 0x09, 0x00, 0x00, 0x04, 0, 0, 0, 0x07, 0x00, 0x00, 0x00});
    GpNamedPos reused;
    reused.name() = "stale";
    ASSERT_TRUE(GpNamedPosPubSubType().deserialize(&idOnly, &reused));
    EXPECT_EQ(static_cast<std::int32_t>(reused.id()), 7);
    EXPECT_EQ(reused.name(), "");
}

TEST(KeshifDdsTypeSupport, RefusedSamplesAndPayloads) {
    GpSv sv;
    sv.state() = std::string("in\0side", 7);
    GpSvPubSubType support;
    SerializedPayload_t payload(4096);
    EXPECT_FALSE(support.serialize(&sv, &payload));
    EXPECT_EQ(payload.length, 0u);

    // Fast DDS hands the sample out whatever deserialize answers: a refused
    // payload leaves the defaults and the reason in the sample's mark, not
    // part of the payload or what the reused sample held before; the next
    // decoded payload clears the mark.
    GpSv decoded;
    decoded.state() = "decoded";
    SerializedPayload_t good(4096);
    ASSERT_TRUE(support.serialize(&decoded, &good));
    struct Case {
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    for (const Case& c : std::vector<Case>{
             {{}, quon::tavo::dds::types::kPayloadEndsEarly},
             {{0x00, 0x01}, quon::tavo::dds::types::kPayloadEndsEarly},
             {{0x00, 0x02, 0x00, 0x00, 0x01}, quon::tavo::dds::types::kUnsupportedEncapsulation},
             {{0x00, 0x09, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x7F}, quon::tavo::dds::types::kPayloadEndsEarly},
             {{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00},
              quon::tavo::dds::types::kStringLengthZero}}) {
        SCOPED_TRACE(c.bytes.size());
        GpSv target;
        ASSERT_TRUE(support.deserialize(&good, &target));
        SerializedPayload_t bad = payloadOf(c.bytes);
        EXPECT_FALSE(support.deserialize(&bad, &target));
        EXPECT_TRUE(target.decodeRefused());
        EXPECT_STREQ(target.decodeRefusal(), c.reason);
        EXPECT_EQ(target, GpSv());
        ASSERT_TRUE(support.deserialize(&good, &target));
        EXPECT_FALSE(target.decodeRefused());
        EXPECT_EQ(target, decoded);
    }
}
