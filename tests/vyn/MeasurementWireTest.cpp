// The vyn wire form of the measurement types: the bytes each member type
// takes on the wire, the size of a complete sample of every type, and how
// values that do not fit a member read back.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include <keshxolif/vyn/KeshxolifVynImpl.hpp>
#include <keshxolif/vyn/KeshxolifVynTestRows.hpp>

namespace {

using namespace keshxolif::vyn;

// Two uppercase digits per byte, separated by single spaces; no bytes give an empty text.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string text;
    // The bytes are taken as unsigned so that both indexes into digits stay within 0 to 15: F8
    // gives 15 and 8, where a signed char would shift to a negative index.
    for (unsigned char c : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

// Encodes an entity on which only `set` has acted. Fields left alone are absent from the bytes, so
// the expected text is just the tag and value of the one field set.
template <class ST>
std::string encode(const std::function<void(ST&)>& set) {
    ST entity;
    set(entity);
    std::string bytes;
    EXPECT_TRUE(entity.toByteArray(bytes));
    return hex(bytes);
}

// Keeps a row's interface and implementation classes for the typed tests. Hash is unused here but
// must stay, as DataTypeRows fills in three arguments.
template <class T, class ST, std::uint32_t Hash>
struct Row {
    using Type = T;
    using Impl = ST;
};

template <class R>
class EveryMeasurementType : public ::testing::Test {};
TYPED_TEST_SUITE(EveryMeasurementType, keshxolif::testing::DataTypeRows<Row>::List<::testing::Types>);

// Bytes of a sample whose fields are all present with default values: a double takes a one-byte
// tag and 8 bytes, hence 9 for PacMeasurements, and an empty string a tag and a zero length, hence
// 2 for ObpMeasurements. A type without an entry makes at() throw, which fails its test.
std::size_t completeSize(const std::string& typeName) {
    static const std::map<std::string, std::size_t> sizes = {
        {"ObpMeasurements", 2}, {"GpMeasurements", 453}, {"CwmMeasurements", 9}, {"CplcMeasurements", 2},
        {"CamMeasurements", 9}, {"CsMeasurements", 26}, {"HmpsMeasurements", 165}, {"PacMeasurements", 9}};
    return sizes.at(typeName);
}

// The wire message with every field present but `skip` (-1: none), decoded
// from a clone of a default entity.
template <class ST>
auto completeMessage(int skip = -1) {
    // Cloning marks even never-set fields as present. The message is copied out because the clone
    // dies at the end of this statement.
    auto message = *dynamic_cast<const ST&>(*ST().clone()).getWireMessage();
    // `skip` is the position in the descriptor, counted from 0, not the field number.
    if (skip >= 0) message.GetReflection()->ClearField(&message, message.GetDescriptor()->field(skip));
    return message;
}

}  // namespace

TEST(MeasurementWire, EachMemberTypeTakesItsWireType) {
    EXPECT_EQ(encode<CplcMeasurementsImpl>([](auto& e) { e.setCameraPlc_0_0_Feedback_Running(true); }), "08 01");
    // False is still written: presence is tracked, so a default value that was set is not dropped.
    EXPECT_EQ(encode<CplcMeasurementsImpl>([](auto& e) { e.setCameraPlc_0_0_Feedback_Running(false); }), "08 00");
    EXPECT_EQ(encode<PacMeasurementsImpl>([](auto& e) { e.setPac(1.5); }), "09 00 00 00 00 00 00 F8 3F");
    EXPECT_EQ(encode<ObpMeasurementsImpl>([](auto& e) { e.setObp("abc"); }), "0A 03 61 62 63");
    EXPECT_EQ(encode<GpMeasurementsImpl>([](auto& e) { e.setSensorArmA_Azimuth_Feedback_TrackingEnabled(true); }),
              "20 01");
    // Signed states are zigzag encoded, so -1 becomes 1 and -2 becomes 3 instead of a ten-byte
    // varint.
    EXPECT_EQ(encode<GpMeasurementsImpl>([](auto& e) { e.setSensorArmA_Azimuth_Feedback_Axis_State(-1); }), "28 01");
    // Field 17 needs a two-byte tag: 17 * 8 + 0 = 136, as a varint 88 01.
    EXPECT_EQ(encode<GpMeasurementsImpl>([](auto& e) { e.setOpticsBoxA_Focusing_Feedback_Axis_State(-2); }),
              "88 01 03");
    EXPECT_EQ(encode<CsMeasurementsImpl>([](auto& e) { e.setCalibrationSourceFilter_Feedback_Pos_Actual(200); }),
              "18 C8 01");
    // Tag 31 is field 6 with wire type 1, a fixed 8 bytes, low byte first; 65 below is field 12
    // with wire type 5, a fixed 4 bytes.
    EXPECT_EQ(encode<HmpsMeasurementsImpl>([](auto& e) { e.setHmpsY_Feedback_EncHead_Actual(1); }),
              "31 01 00 00 00 00 00 00 00");
    EXPECT_EQ(encode<HmpsMeasurementsImpl>([](auto& e) { e.setHmpsY_Feedback_Error_Code(1); }), "65 01 00 00 00");
}

TYPED_TEST(EveryMeasurementType, ACompleteSampleHasItsSizeAndOnlyACompleteOneDecodes) {
    using ST = typename TypeParam::Impl;
    ST empty;
    std::string bytes;
    ASSERT_TRUE(empty.toByteArray(bytes));
    EXPECT_TRUE(bytes.empty());
    // Encoding accepts an entity with nothing set, decoding does not: required fields are checked
    // only on the way in.
    EXPECT_FALSE(ST().fromByteArray(bytes));

    const auto clone = empty.clone();
    ASSERT_TRUE(dynamic_cast<const ST&>(*clone).toByteArray(bytes));
    EXPECT_EQ(bytes.size(), completeSize(ST().getWireMessage()->GetDescriptor()->name()));
    EXPECT_TRUE(ST().fromByteArray(bytes));
    EXPECT_FALSE(empty.hasKey());
    // Without a key, an entity does not even match itself.
    EXPECT_FALSE(empty.keyEquals(empty));
}

TEST(MeasurementWire, EveryFieldOfGpMeasurementsIsRequired) {
    for (int field = 0; field < 72; ++field) {
        SCOPED_TRACE(field);
        // The partial form is needed because a required field is missing on purpose.
        std::string bytes = completeMessage<GpMeasurementsImpl>(field).SerializePartialAsString();
        EXPECT_FALSE(GpMeasurementsImpl().fromByteArray(bytes));
        // The missing field appended afterwards completes the message.
        auto alone = completeMessage<GpMeasurementsImpl>();
        const auto* reflection = alone.GetReflection();
        for (int other = 0; other < 72; ++other) {
            if (other != field) reflection->ClearField(&alone, alone.GetDescriptor()->field(other));
        }
        // Protocol Buffers merges concatenated encodings of one message type, so the order of the
        // fields on the wire does not matter.
        bytes += alone.SerializePartialAsString();
        EXPECT_TRUE(GpMeasurementsImpl().fromByteArray(bytes));
    }
}

// The schema as the library registers it with the Protocol Buffers runtime.
TEST(MeasurementWire, TheSchemaImportsTheLayerSchemas) {
    const auto* file = generated::vyn::keshxolif::ObpMeasurements::descriptor()->file();
    EXPECT_EQ(file->name(), "Keshxolif.proto");
    EXPECT_EQ(file->package(), "generated.vyn.keshxolif");
    ASSERT_EQ(file->dependency_count(), 2);
    EXPECT_EQ(file->dependency(0)->name(), "vyn.proto");
    EXPECT_EQ(file->dependency(1)->name(), "tavoTypes.proto");
    EXPECT_EQ(file->message_type_count(), 8);
}

// A peer may put values on the wire that a narrower member cannot hold: they
// read back as their low bits.
TEST(MeasurementWire, OutOfRangeValuesReadBackAsTheirLowBits) {
    auto cs = completeMessage<CsMeasurementsImpl>();
    // The member keeps 8 bits: 300 - 256 = 44.
    cs.set_calibrationsourcefilter_feedback_pos_actual(300);
    CsMeasurementsImpl csEntity;
    ASSERT_TRUE(csEntity.fromByteArray(cs.SerializeAsString()));
    EXPECT_EQ(csEntity.getCalibrationSourceFilter_Feedback_Pos_Actual(), 44);
    // Copies pass through the getters, so they carry the cut value.
    CsMeasurementsImpl copied;
    copied.copy(csEntity);
    EXPECT_EQ(copied.getWireMessage()->calibrationsourcefilter_feedback_pos_actual(), 44u);

    // The member is a signed 16-bit one: 70000 - 65536 = 4464, -40000 + 65536 = 25536, and -1 fits
    // unchanged.
    for (const auto& [wire, member] : {std::pair<int, int>{70000, 4464}, {-40000, 25536}, {-1, -1}}) {
        auto gp = completeMessage<GpMeasurementsImpl>();
        gp.set_sensorarma_azimuth_feedback_axis_state(wire);
        GpMeasurementsImpl gpEntity;
        ASSERT_TRUE(gpEntity.fromByteArray(gp.SerializeAsString()));
        EXPECT_EQ(gpEntity.getSensorArmA_Azimuth_Feedback_Axis_State(), member) << wire;
    }
}
