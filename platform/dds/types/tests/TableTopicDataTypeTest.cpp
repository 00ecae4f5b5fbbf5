/*
 * Checks TableTopicDataType, the type support that puts the table-driven codec behind Fast DDS's
 * interface, using the tables from TestTypes. The tests cover the constants taken from a table, a
 * round trip in both encodings, the life of a sample and the registration of type objects.
 */
#include "TestTypes.hpp"

#include <tavo/dds/types/TableTopicDataType.hpp>

#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace quon::tavo::dds::types;
using namespace generated::dds_::keshif;
using eprosima::fastrtps::rtps::InstanceHandle_t;
using eprosima::fastrtps::rtps::SerializedPayload_t;

TEST(TableTopicDataType, NameAndConstantsComeFromTheTable) {
    struct Case {
        const StructInfo* type;
        std::uint32_t max;
        bool bounded;
    };
    // The 28 is 4 header bytes plus a body ending at 24. The 1340 counts each of the four
    // unbounded strings as 255 characters, which is also why that type is not bounded.
    for (const Case& c : {Case{&kGpXYType, 28, true}, Case{&kGpTargetType, 1340, false},
                          Case{&kGpCmds_MoveGPTo_InType, 12, true}}) {
        TableTopicDataType support(*c.type);
        EXPECT_STREQ(support.getName(), c.type->typeName);
        EXPECT_EQ(support.m_typeSize, c.max);
        EXPECT_EQ(support.is_bounded(), c.bounded);
        EXPECT_FALSE(support.is_plain());
        EXPECT_FALSE(support.m_isGetKeyDefined);
    }
}

TEST(TableTopicDataType, EncodesXcdr1ByDefaultAndReadsEither) {
    GpXY s;
    s.id() = B;
    s.x() = 1.0;
    s.y() = -2.5;
    TableTopicDataType xcdr1(kGpXYType);
    TableTopicDataType xcdr2(kGpXYType, 2);
    for (TableTopicDataType* support : {&xcdr1, &xcdr2}) {
        SerializedPayload_t payload(support->m_typeSize);
        ASSERT_TRUE(support->serialize(&s, &payload));
        // Both encodings give 28: XCDR1 spends four bytes on padding before the first double,
        // XCDR2 on a DHEADER.
        EXPECT_EQ(payload.length, 28u);
        EXPECT_EQ(support->getSerializedSizeProvider(&s)(), payload.length);
        EXPECT_EQ(payload.data[1], support == &xcdr1 ? 0x01 : 0x09);
        // Either type support reads either encoding.
        GpXY back;
        // A stale value, put there before decoding overwrites the sample.
        back.x() = 99;
        ASSERT_TRUE(xcdr1.deserialize(&payload, &back));
        EXPECT_EQ(back.id(), B);
        EXPECT_EQ(back.y(), -2.5);
    }
    // Three bytes cannot hold even the encapsulation header.
    SerializedPayload_t tooSmall(3);
    EXPECT_FALSE(xcdr1.serialize(&s, &tooSmall));
    EXPECT_EQ(tooSmall.length, 0u);
}

TEST(TableTopicDataType, SamplesKeysAndConstruction) {
    TableTopicDataType support(kGpTargetType);
    void* data = support.createData();
    auto* target = static_cast<GpTarget*>(data);
    EXPECT_EQ(target->gp()[2].mode(), "");
    EXPECT_EQ(target->tel().ra_icrs(), 0.0);
    // Long enough to need heap memory, which deleteData has to release through the real type.
    target->gp()[0].mode() = std::string(400, 'x');
    support.deleteData(data);
    support.deleteData(nullptr);

    GpTarget sample;
    InstanceHandle_t handle;
    EXPECT_FALSE(support.getKey(&sample, &handle));
    EXPECT_FALSE(handle.isDefined());

    unsigned char memory[16];
    // The pattern shows that a refused construct_sample wrote nothing.
    std::memset(memory, 0x5A, sizeof memory);
    EXPECT_FALSE(support.construct_sample(memory));
    for (unsigned char byte : memory) EXPECT_EQ(byte, 0x5A);
}

TEST(TableTopicDataType, TypeObjectRegistrationIsIdempotent) {
    TableTopicDataType first(kGpNamedPosType);
    TableTopicDataType second(kGpNamedPosType);
    const auto* id = first.registerTypeObjectRepresentation();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(second.registerTypeObjectRepresentation(), id);
}
