/*
 * Encodes and decodes the sample classes through their descriptor tables and checks the exact
 * bytes, sizes and failures for XCDR1 and XCDR2. Bodies are the bare encoding; payloads put a
 * 4-byte encapsulation header before it, and the Fast DDS entry points turn exceptions into false.
 * Two rules explain most of the numbers: XCDR1 aligns 8-byte values to 8, XCDR2 to 4, and XCDR2
 * puts a 4-byte length, the DHEADER, before each struct and before an array of structs. A DHEADER
 * does not count its own four bytes. Several tests patch or cut valid bytes by hand, so they
 * depend on these offsets.
 */
#include "TestTypes.hpp"

#include <tavo/dds/types/XcdrCodec.hpp>

#include <fastcdr/exceptions/BadParamException.h>
#include <fastcdr/exceptions/NotEnoughMemoryException.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace quon::tavo::dds::types;
using namespace generated::dds_::keshif;
using generated::dds_::keshxolif::HmpsMeasurements;
using generated::dds_::keshxolif::kHmpsMeasurementsType;
using generated::dds_::keshxolif::kObpMeasurementsType;
using generated::dds_::keshxolif::ObpMeasurements;
using eprosima::fastcdr::exception::BadParamException;
using eprosima::fastcdr::exception::NotEnoughMemoryException;
using eprosima::fastrtps::rtps::SerializedPayload_t;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr XcdrVersion V1 = XcdrVersion::Xcdr1;
constexpr XcdrVersion V2 = XcdrVersion::Xcdr2;

// Encodes into a 64 KiB buffer, ample for the samples here, and shrinks it to the length the
// encoder returns, so that size() is the encoded size.
Bytes body(const StructInfo& type, const void* sample, XcdrVersion version) {
    Bytes out(1 << 16);
    out.resize(serializeBody(type, sample, version, out.data(), out.size()));
    return out;
}

// As body(), with the encapsulation header in front: 0 selects XCDR1 and 2 selects XCDR2. Offsets
// in a payload are those of the body plus 4.
Bytes payload(const StructInfo& type, const void* sample, std::int16_t representation) {
    Bytes out(1 << 16);
    out.resize(serializePayload(type, sample, representation, out.data(), out.size()));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Shifting yields little-endian bytes whatever the host; for example 20 becomes 14 00 00 00 in
// hexadecimal.
Bytes le32(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Copies the host's own bytes, so the result is little-endian on a little-endian host. The GpXY
// test compares one value with literal bytes to pin this down.
Bytes leDouble(double value) {
    Bytes out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
}

// Copies instead of casting the pointer, because XCDR2 puts doubles at offsets such as 4 and 12,
// where a direct 8-byte read would be misaligned.
double doubleAt(const Bytes& bytes, std::size_t offset) {
    double value = 0;
    std::memcpy(&value, bytes.data() + offset, 8);
    return value;
}

std::uint32_t u32At(const Bytes& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, 4);
    return value;
}

// Runs `decode` and returns the message of the Fast CDR exception it throws,
// or "" when it throws none.
template <typename Exception>
std::string thrownMessage(const std::function<void()>& decode) {
    // Only the requested exception type is caught. Another one leaves this function and fails the
    // test, so an expected message also proves the exception's class.
    try {
        decode();
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

// The three values differ from the defaults A, 0.0 and 0.0, which lets a test see whether the
// decoder reset a member or left it alone.
GpXY sampleGpXY() {
    GpXY s;
    s.id() = B;
    s.x() = 1.0;
    s.y() = -2.5;
    return s;
}

GpTarget sampleGpTarget() {
    GpTarget s;
    s.common().timestamp() = 12.5;
    s.common().quality() = true;
    s.common().display_value() = "ok";
    s.tel().ra_icrs() = 1.5;
    s.tel().yins() = -4.0;
    for (int i = 0; i < 3; ++i) {
        // Gives the modes "a", "bb" and "ccc", so an element decoded into the wrong slot is
        // noticed; likewise just the middle flag is set and trom runs 100, 101, 102.
        s.gp()[i].mode() = std::string(static_cast<std::size_t>(i + 1), static_cast<char>('a' + i));
        s.gp()[i].is_valid_ra_dec() = i == 1;
        s.gp()[i].trom() = 100.0 + i;
    }
    return s;
}

}  // namespace

TEST(XcdrCodec, PlaceholderEncodesOneOctetUnderBothRepresentations) {
    GpCmds_MoveGPTo_In s;
    s.dummy() = 0x2A;
    EXPECT_EQ(body(kGpCmds_MoveGPTo_InType, &s, V1), (Bytes{0x2A}));
    // XCDR2 adds the DHEADER with length 1 before the octet. In the payloads below, the second
    // header byte tells the encodings apart: 1 for little-endian XCDR1, 9 for little-endian
    // delimited XCDR2.
    EXPECT_EQ(body(kGpCmds_MoveGPTo_InType, &s, V2), (Bytes{0x01, 0, 0, 0, 0x2A}));
    EXPECT_EQ(payload(kGpCmds_MoveGPTo_InType, &s, 0), (Bytes{0, 1, 0, 0, 0x2A}));
    EXPECT_EQ(payload(kGpCmds_MoveGPTo_InType, &s, 2), (Bytes{0, 9, 0, 0, 1, 0, 0, 0, 0x2A}));
    // Both ends of the octet range. The sizes are 4 + 1 and 4 + 4 + 1, with no padding after the
    // last member.
    for (unsigned char dummy : {0, 255}) {
        s.dummy() = dummy;
        EXPECT_EQ(calculateSerializedSize(kGpCmds_MoveGPTo_InType, &s, 0), 5u);
        EXPECT_EQ(calculateSerializedSize(kGpCmds_MoveGPTo_InType, &s, 2), 9u);
        for (std::int16_t representation : {0, 2}) {
            GpCmds_MoveGPTo_In back;
            const Bytes bytes = payload(kGpCmds_MoveGPTo_InType, &s, representation);
            deserializePayload(kGpCmds_MoveGPTo_InType, &back, bytes.data(), bytes.size());
            EXPECT_EQ(back.dummy(), dummy);
        }
    }
}

TEST(XcdrCodec, GpXYBodiesPadDoublesToEightOnlyUnderXcdr1) {
    const GpXY s = sampleGpXY();
    // XCDR1 needs four padding bytes between the 4-byte enumeration and the first double at 8.
    // Under XCDR2 the DHEADER takes up those four bytes, with 4 + 8 + 8 = 20 as its value, so both
    // bodies are 24 bytes long and the doubles sit at the same offsets.
    EXPECT_EQ(body(kGpXYType, &s, V1), concat({le32(1), Bytes(4, 0), leDouble(1.0), leDouble(-2.5)}));
    EXPECT_EQ(body(kGpXYType, &s, V2), concat({le32(20), le32(1), leDouble(1.0), leDouble(-2.5)}));
    EXPECT_EQ(leDouble(-2.5), (Bytes{0, 0, 0, 0, 0, 0, 0x04, 0xC0}));

    // Representation 0 is XCDR1; 2 and every other value XCDR2.
    const Bytes xcdr1 = payload(kGpXYType, &s, 0);
    ASSERT_EQ(xcdr1.size(), 28u);
    EXPECT_EQ(Bytes(xcdr1.begin(), xcdr1.begin() + 4), (Bytes{0, 1, 0, 0}));
    const Bytes xcdr2 = payload(kGpXYType, &s, 2);
    ASSERT_EQ(xcdr2.size(), 28u);
    EXPECT_EQ(Bytes(xcdr2.begin(), xcdr2.begin() + 4), (Bytes{0, 9, 0, 0}));
    EXPECT_EQ(payload(kGpXYType, &s, 1), xcdr2);
    EXPECT_EQ(calculateSerializedSize(kGpXYType, &s, 0), 28u);
    EXPECT_EQ(calculateSerializedSize(kGpXYType, &s, 2), 28u);
}

TEST(XcdrCodec, HmpsYZOffsets) {
    HmpsYZ s;
    s.y() = 3.25;
    s.z() = -7.5;
    const Bytes v1 = body(kHmpsYZType, &s, V1);
    ASSERT_EQ(v1.size(), 16u);
    EXPECT_EQ(doubleAt(v1, 0), 3.25);
    EXPECT_EQ(doubleAt(v1, 8), -7.5);
    const Bytes v2 = body(kHmpsYZType, &s, V2);
    ASSERT_EQ(v2.size(), 20u);
    // The length covers the two doubles and leaves out the DHEADER, 20 - 4 = 16. The doubles
    // follow at 4 and 12, multiples of 4 but not of 8.
    EXPECT_EQ(u32At(v2, 0), 16u);
    EXPECT_EQ(doubleAt(v2, 4), 3.25);
    EXPECT_EQ(doubleAt(v2, 12), -7.5);
}

TEST(XcdrCodec, StringEncodingsAndThePaddingAfterThem) {
    ObpMeasurements s;
    // The length word of a string counts its terminating NUL, so an empty string is encoded as
    // length 1 and one zero byte, five bytes in all.
    EXPECT_EQ(body(kObpMeasurementsType, &s, V1), (Bytes{1, 0, 0, 0, 0}));
    EXPECT_EQ(body(kObpMeasurementsType, &s, V2), (Bytes{5, 0, 0, 0, 1, 0, 0, 0, 0}));
    s.obp() = "abc";
    EXPECT_EQ(body(kObpMeasurementsType, &s, V1), (Bytes{4, 0, 0, 0, 0x61, 0x62, 0x63, 0}));

    // GpTargetProbe with an empty mode: the offsets of every member.
    GpTargetProbe p;
    p.ra_icrs() = 1;
    p.dec_icrs() = 2;
    p.is_valid_ra_dec() = true;
    p.x() = 3;
    p.trom() = 9;
    // The empty mode ends at 5, so three padding bytes lead to the first double at 8. The bool at
    // 24 is followed by seven more, which puts x at 32.
    const Bytes v1 = body(kGpTargetProbeType, &p, V1);
    ASSERT_EQ(v1.size(), 80u);
    EXPECT_EQ(u32At(v1, 0), 1u);
    EXPECT_EQ(v1[4], 0);
    EXPECT_EQ(doubleAt(v1, 8), 1);
    EXPECT_EQ(doubleAt(v1, 16), 2);
    EXPECT_EQ(v1[24], 1);
    EXPECT_EQ(doubleAt(v1, 32), 3);
    EXPECT_EQ(doubleAt(v1, 72), 9);
    // The DHEADER shifts mode by four, yet the total is again 80: the bool now sits at 28 and
    // needs just three padding bytes before x at 32. From there on both layouts coincide.
    const Bytes v2 = body(kGpTargetProbeType, &p, V2);
    ASSERT_EQ(v2.size(), 80u);
    EXPECT_EQ(u32At(v2, 0), 76u);
    EXPECT_EQ(u32At(v2, 4), 1u);
    EXPECT_EQ(v2[8], 0);
    EXPECT_EQ(doubleAt(v2, 12), 1);
    EXPECT_EQ(doubleAt(v2, 20), 2);
    EXPECT_EQ(v2[28], 1);
    EXPECT_EQ(doubleAt(v2, 32), 3);
    EXPECT_EQ(doubleAt(v2, 72), 9);
}

TEST(XcdrCodec, DefaultBodySizes) {
    struct Case {
        const StructInfo* type;
        std::function<Bytes(XcdrVersion)> encode;
        std::size_t v1, v2;
    };
    auto of = [](const StructInfo& type, auto sample) {
        // The table is captured by reference, which works because the tables passed are
        // namespace-scope objects; the sample is captured by value, since it is a temporary at the
        // call.
        return [&type, sample](XcdrVersion v) { return body(type, &sample, v); };
    };
    const Case cases[] = {
        {&kGpTargetTelType, of(kGpTargetTelType, GpTargetTel{}), 32, 36},
        {&kGpTargetProbeType, of(kGpTargetProbeType, GpTargetProbe{}), 80, 80},
        {&kGpNamedPosType, of(kGpNamedPosType, GpNamedPos{}), 9, 13},
        {&kGpXYType, of(kGpXYType, GpXY{}), 24, 24},
        {&kHmpsYZType, of(kHmpsYZType, HmpsYZ{}), 16, 20},
        {&kGpHierarchyArgsType, of(kGpHierarchyArgsType, GpHierarchyArgs{}), 3, 7},
        {&kGpCmds_MoveGPTo_InType, of(kGpCmds_MoveGPTo_InType, GpCmds_MoveGPTo_In{}), 1, 5},
        {&kHmpsMeasurementsType, of(kHmpsMeasurementsType, HmpsMeasurements{}), 127, 131},
        {&kObpMeasurementsType, of(kObpMeasurementsType, ObpMeasurements{}), 5, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type->typeName);
        EXPECT_EQ(c.encode(V1).size(), c.v1);
        const Bytes v2 = c.encode(V2);
        EXPECT_EQ(v2.size(), c.v2);
        // Where XCDR2 is exactly four bytes longer, the DHEADER is the sole difference and must
        // equal the XCDR1 size, for example 13 against 9 for GpNamedPos. GpXY and GpTargetProbe
        // are left out, because there the XCDR1 padding makes up for the DHEADER.
        if (c.v2 == c.v1 + 4) {
            EXPECT_EQ(u32At(v2, 0), c.v1);
        }
    }
}

TEST(XcdrCodec, HmpsMeasurementsLayoutAndExtremeValues) {
    HmpsMeasurements s;
    // Extreme values reveal a wrong width or a lost sign: UINT64_MAX fills eight bytes, INT16_MIN
    // has just the top bit set.
    s.HmpsY_Feedback_EncHead_Actual() = UINT64_MAX;
    s.HmpsY_Feedback_Enc_Status() = 255;
    s.HmpsY_Feedback_DriveEnabled() = true;
    s.HmpsY_Feedback_Axis_Status() = INT16_MIN;
    s.HmpsY_Feedback_Brake_Engaged() = true;
    s.HmpsY_Feedback_LimitSwitch_Status() = 7;
    s.HmpsY_Feedback_Error_Code() = 0xDEADBEEF;
    s.HmpsY_Feedback_Simulation_Mode() = true;
    s.HmpsZ_Feedback_Pos_Actual() = -0.0;
    s.HmpsZ_Feedback_Axis_Status() = INT16_MAX;
    // No padding follows the last bool, hence the odd size. The offsets checked below are those of
    // the first axis, up to the start of the second at 64.
    const Bytes v1 = body(kHmpsMeasurementsType, &s, V1);
    ASSERT_EQ(v1.size(), 127u);
    std::uint64_t encHead = 0;
    std::memcpy(&encHead, v1.data() + 40, 8);
    EXPECT_EQ(encHead, UINT64_MAX);
    EXPECT_EQ(v1[48], 255);
    EXPECT_EQ(v1[49], 1);
    std::int16_t axis = 0;
    std::memcpy(&axis, v1.data() + 50, 2);
    EXPECT_EQ(axis, INT16_MIN);
    EXPECT_EQ(v1[52], 1);
    EXPECT_EQ(v1[53], 7);
    EXPECT_EQ(u32At(v1, 56), 0xDEADBEEFu);
    EXPECT_EQ(v1[62], 1);
    // Minus zero compares equal to zero, so only the sign bit shows that it was carried.
    EXPECT_TRUE(std::signbit(doubleAt(v1, 64)));
    const Bytes v2 = body(kHmpsMeasurementsType, &s, V2);
    ASSERT_EQ(v2.size(), 131u);
    EXPECT_EQ(u32At(v2, 0), 127u);
    // After the DHEADER the bytes are the same as under XCDR1, because in this type the 4-byte and
    // the 8-byte alignment rules lead to the same padding.
    EXPECT_EQ(Bytes(v2.begin() + 4, v2.end()), v1);

    for (XcdrVersion version : {V1, V2}) {
        const Bytes bytes = body(kHmpsMeasurementsType, &s, version);
        HmpsMeasurements back;
        deserializeBody(kHmpsMeasurementsType, &back, version, false, bytes.data(), bytes.size());
        EXPECT_EQ(back.HmpsY_Feedback_EncHead_Actual(), UINT64_MAX);
        EXPECT_EQ(back.HmpsY_Feedback_Axis_Status(), INT16_MIN);
        EXPECT_EQ(back.HmpsZ_Feedback_Axis_Status(), INT16_MAX);
        EXPECT_EQ(back.HmpsY_Feedback_Error_Code(), 0xDEADBEEFu);
        EXPECT_EQ(back.HmpsY_Feedback_Enc_Status(), 255);
        EXPECT_TRUE(std::signbit(back.HmpsZ_Feedback_Pos_Actual()));
        EXPECT_TRUE(back.HmpsY_Feedback_Simulation_Mode());
    }
}

// The size walk and the encoder must agree for every string length modulo 8
// and every starting offset.
TEST(XcdrCodec, SizeEqualsEncodedLengthForEveryStringRemainder) {
    // Sixteen lengths run through each remainder modulo 8 twice, from the empty string on.
    for (std::size_t length = 0; length < 16; ++length) {
        const std::string text(length, 'x');
        GpTarget target = sampleGpTarget();
        target.common().display_value() = text;
        // One character longer than display_value, so the two strings of the same sample reach
        // different remainders.
        target.gp()[1].mode() = text + "y";
        GpNamedPos named;
        named.name() = text;
        generated::dds_::keshif::RecordingAxesArgs recording;
        recording.file_name() = text;
        CplcSv cplc;
        cplc.common().display_value() = text;
        ObpMeasurements obp;
        obp.obp() = text;
        // The samples are passed as untyped pointers, so each must be paired with the table of its
        // own class; the compiler cannot check it.
        const std::pair<const StructInfo*, const void*> samples[] = {
            {&kGpTargetType, &target},   {&kGpNamedPosType, &named}, {&kRecordingAxesArgsType, &recording},
            {&kCplcSvType, &cplc},       {&kObpMeasurementsType, &obp},
        };
        for (const auto& [type, sample] : samples) {
            for (XcdrVersion version : {V1, V2}) {
                SCOPED_TRACE(std::string(type->typeName) + " length " + std::to_string(length));
                // serializedBodySize() computes without a buffer, body() really encodes. A
                // disagreement would mean buffers reserved with the wrong size.
                EXPECT_EQ(serializedBodySize(*type, sample, version), body(*type, sample, version).size());
                const std::int16_t representation = version == V1 ? 0 : 2;
                EXPECT_EQ(calculateSerializedSize(*type, sample, representation),
                          payload(*type, sample, representation).size());
            }
        }
    }
}

TEST(XcdrCodec, GpTargetArrayAndElementDheaders) {
    const GpTarget s = sampleGpTarget();
    const Bytes v2 = body(kGpTargetType, &s, V2);
    // common: DHEADER, double, bool, string "ok" (3 + 4) -> 4 + 8 + 1 + 3 pad + 4 + 3 = 23
    std::size_t at = 4;
    // 8 + 1 + 3 + 4 + 3 = 19 for this sample: the double, the bool, its padding, the length word
    // and "ok" with its NUL.
    const std::uint32_t commonLength = u32At(v2, at);
    at += 4 + commonLength;
    // Rounds up to the next multiple of 4, where a DHEADER has to start: common ends at 27, so
    // tel's begins at 28.
    at = (at + 3) & ~std::size_t(3);
    EXPECT_EQ(u32At(v2, at), 32u);  // tel
    at += 4 + 32;
    const std::uint32_t arrayLength = u32At(v2, at);
    at += 4;
    const std::size_t arrayStart = at;
    for (int i = 0; i < 3; ++i) {
        at = (at + 3) & ~std::size_t(3);
        GpTargetProbe alone = s.gp()[static_cast<std::size_t>(i)];
        // The size is asked for at the element's real offset, because the padding inside it
        // depends on where it starts.
        const std::size_t elementLength = serializedBodySize(kGpTargetProbeType, &alone, V2, at);
        // The computed size includes the element's DHEADER while the encoded value does not: 80 -
        // 4 = 76.
        EXPECT_EQ(u32At(v2, at), elementLength - 4) << "element " << i;
        at += elementLength;
    }
    // The array's length covers the element DHEADERs and any padding between elements, but not
    // itself: 3 * 80 = 240.
    EXPECT_EQ(arrayLength, at - arrayStart);
    EXPECT_EQ(at, v2.size());

    for (XcdrVersion version : {V1, V2}) {
        const Bytes bytes = body(kGpTargetType, &s, version);
        GpTarget back;
        deserializeBody(kGpTargetType, &back, version, false, bytes.data(), bytes.size());
        EXPECT_EQ(back.common().display_value(), "ok");
        EXPECT_EQ(back.tel().yins(), -4.0);
        EXPECT_EQ(back.gp()[2].mode(), "ccc");
        EXPECT_TRUE(back.gp()[1].is_valid_ra_dec());
        EXPECT_EQ(back.gp()[2].trom(), 102.0);
    }
}

// The decoder starts from a default sample: members that a shorter body does
// not carry never keep a previous sample's values.
TEST(XcdrCodec, ShortAndLongDheadersOfAnAppendableStruct) {
    GpXY target = sampleGpXY();
    // Announces four bytes, enough for id alone. The x and y of the old sample must fall back to
    // zero instead of staying 1.0 and -2.5.
    const Bytes shortBody = concat({le32(4), le32(2)});
    deserializeBody(kGpXYType, &target, V2, false, shortBody.data(), shortBody.size());
    EXPECT_EQ(target.id(), C);
    EXPECT_EQ(target.x(), 0.0);
    EXPECT_EQ(target.y(), 0.0);

    const GpXY s = sampleGpXY();
    // The length 24 covers the known 20 bytes plus four unknown ones, which are skipped. The final
    // byte 7 lies outside the struct, so the decoder reports 4 + 24 = 28 bytes and not 29.
    const Bytes longBody = concat({le32(24), le32(1), leDouble(1.0), leDouble(-2.5), Bytes{9, 9, 9, 9}, Bytes{7}});
    GpXY back;
    EXPECT_EQ(deserializeBody(kGpXYType, &back, V2, false, longBody.data(), longBody.size()), 28u);
    EXPECT_EQ(back.id(), s.id());
    EXPECT_EQ(back.x(), s.x());
    EXPECT_EQ(back.y(), s.y());

    GpXY zero = sampleGpXY();
    // A length of zero is valid: no member is carried and the sample ends up with its defaults.
    const Bytes empty = le32(0);
    deserializeBody(kGpXYType, &zero, V2, false, empty.data(), empty.size());
    EXPECT_EQ(zero.id(), A);
    EXPECT_EQ(zero.x(), 0.0);

    // Five bytes would end inside x.
    const Bytes inside = concat({le32(5), le32(1), Bytes{0, 0, 0, 0, 0, 0, 0, 0}});
    // The buffer does hold eight bytes for x. The refusal comes from the DHEADER, which leaves one
    // byte after id, and so it is a BadParamException and not the one for missing data.
    EXPECT_EQ(thrownMessage<BadParamException>(
                  [&] { deserializeBody(kGpXYType, &back, V2, false, inside.data(), inside.size()); }),
              kDheaderMismatch);

    // A placeholder whose DHEADER announces 4 unknown bytes after the octet.
    GpCmds_MoveGPTo_In placeholder;
    const Bytes wider = concat({le32(5), Bytes{0x2A, 1, 2, 3, 4}});
    // 4 + 5 = 9 bytes are consumed, the unknown ones included.
    EXPECT_EQ(deserializeBody(kGpCmds_MoveGPTo_InType, &placeholder, V2, false, wider.data(), wider.size()), 9u);
    EXPECT_EQ(placeholder.dummy(), 0x2A);
}

TEST(XcdrCodec, EnumerationValuesPassUnchecked) {
    GpXY s = sampleGpXY();
    // 7 names no literal of GuideProbeId. Both directions must pass it through, so a value added
    // by a newer sender survives decoding.
    s.id() = static_cast<GuideProbeId>(7);
    for (XcdrVersion version : {V1, V2}) {
        const Bytes bytes = body(kGpXYType, &s, version);
        GpXY back;
        deserializeBody(kGpXYType, &back, version, false, bytes.data(), bytes.size());
        EXPECT_EQ(static_cast<int>(back.id()), 7);
    }
}

TEST(XcdrCodec, StringWithNulIsRefusedBeforeAnyOfItIsWritten) {
    GpTargetProbe p;
    // The explicit length keeps the embedded NUL; from the literal alone the string would stop at
    // "ab".
    p.mode() = std::string("ab\0c", 4);
    // The filler value makes a write visible: offset 4 is where the string's length word would go,
    // and it must still hold the filler after the exception.
    Bytes buffer(256, 0xEE);
    EXPECT_EQ(thrownMessage<BadParamException>(
                  [&] { serializeBody(kGpTargetProbeType, &p, V2, buffer.data(), buffer.size()); }),
              kStringHasNul);
    EXPECT_EQ(buffer[4], 0xEE);  // after the DHEADER: nothing of the string

    SerializedPayload_t out(512);
    // The Fast DDS entry point reports the same failure as false, with the payload length left at
    // 0.
    EXPECT_FALSE(serialize(kGpTargetProbeType, &p, out, 0));
    EXPECT_EQ(out.length, 0u);
}

TEST(XcdrCodec, ArrayDheaderCoveringNoneSomeOrTooMuch) {
    const GpTarget s = sampleGpTarget();
    const Bytes full = body(kGpTargetType, &s, V2);
    // Find the array DHEADER: after the struct DHEADER, common and tel.
    const std::size_t commonEnd = 8 + u32At(full, 4);
    const std::size_t arrayAt = ((commonEnd + 3) & ~std::size_t(3)) + 4 + 32;
    const std::uint32_t arrayLength = u32At(full, arrayAt);
    GpTargetProbe first = s.gp()[0];
    const std::size_t firstEnd = arrayAt + 4 + serializedBodySize(kGpTargetProbeType, &first, V2, arrayAt + 4);

    // Builds a variant of the valid body: cuts it at elementsEnd, writes the given length into the
    // array's DHEADER and then corrects the outer DHEADER to the new size. Without that last step
    // the outer length would be refused before the array is looked at.
    auto withArrayLength = [&](std::uint32_t length, std::size_t elementsEnd) {
        Bytes bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(elementsEnd));
        const Bytes word = le32(length);
        std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(arrayAt));
        const Bytes outer = le32(static_cast<std::uint32_t>(bytes.size() - 4));
        std::copy(outer.begin(), outer.end(), bytes.begin());
        return bytes;
    };

    GpTarget back;
    // The body stops right after the array's DHEADER, which says 0. The members before it are
    // still decoded and the elements keep their defaults.
    const Bytes none = withArrayLength(0, arrayAt + 4);
    deserializeBody(kGpTargetType, &back, V2, false, none.data(), none.size());
    EXPECT_EQ(back.tel().yins(), -4.0);
    EXPECT_EQ(back.gp()[0].mode(), "");

    // Covers exactly the first element, 148 - 64 - 4 = 80 bytes.
    const Bytes one = withArrayLength(static_cast<std::uint32_t>(firstEnd - arrayAt - 4), firstEnd);
    // A value from an earlier use of the same object must not survive in an element that the body
    // does not carry.
    back.gp()[1].mode() = "stale";
    deserializeBody(kGpTargetType, &back, V2, false, one.data(), one.size());
    EXPECT_EQ(back.gp()[0].mode(), "a");
    EXPECT_EQ(back.gp()[1].mode(), "");

    // Claims eight bytes beyond the third element and supplies them, so the data does not run out.
    // Unlike a struct, whose surplus bytes are skipped, an array with a remainder after its last
    // element is refused.
    Bytes tooLong = withArrayLength(arrayLength + 8, full.size());
    tooLong.insert(tooLong.end(), 8, 0);
    // The helper set the outer length before the eight bytes were appended, so it is written once
    // more.
    const Bytes outer = le32(static_cast<std::uint32_t>(tooLong.size() - 4));
    std::copy(outer.begin(), outer.end(), tooLong.begin());
    EXPECT_EQ(thrownMessage<BadParamException>(
                  [&] { deserializeBody(kGpTargetType, &back, V2, false, tooLong.data(), tooLong.size()); }),
              kDheaderMismatch);

    // The array now ends two bytes inside its first element, at 78, while that element's own
    // DHEADER still asks for 4 + 76 = 80.
    const Bytes insideElement = withArrayLength(static_cast<std::uint32_t>(firstEnd - arrayAt - 4 - 2), full.size());
    EXPECT_EQ(thrownMessage<BadParamException>([&] {
                  deserializeBody(kGpTargetType, &back, V2, false, insideElement.data(), insideElement.size());
              }),
              kDheaderMismatch);
}

TEST(XcdrCodec, BigEndianPayloadsReadBackTheSame) {
    const Bytes beDouble1 = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
    const Bytes beDoubleM25 = {0xC0, 0x04, 0, 0, 0, 0, 0, 0};
    // The same GpXY values in big-endian order, written out as literals so that the encoder under
    // test has no part in them. A second header byte of 0 means big-endian XCDR1 and 8 big-endian
    // XCDR2.
    const Bytes xcdr1 = concat({Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 1}, Bytes(4, 0), beDouble1, beDoubleM25});
    const Bytes xcdr2 = concat({Bytes{0, 8, 0, 0}, Bytes{0, 0, 0, 20}, Bytes{0, 0, 0, 1}, beDouble1, beDoubleM25});
    for (const Bytes& bytes : {xcdr1, xcdr2}) {
        SerializedPayload_t in(static_cast<std::uint32_t>(bytes.size()));
        std::memcpy(in.data, bytes.data(), bytes.size());
        in.length = static_cast<std::uint32_t>(bytes.size());
        // Deliberately set to the opposite byte order: the check after decoding shows that the
        // order is taken from the header bytes and written back to the payload.
        in.encapsulation = CDR_LE;
        GpXY back;
        ASSERT_TRUE(deserialize(kGpXYType, in, &back));
        EXPECT_EQ(in.encapsulation, CDR_BE);
        EXPECT_EQ(back.id(), B);
        EXPECT_EQ(back.x(), 1.0);
        EXPECT_EQ(back.y(), -2.5);
    }
    // Lengths follow the byte order of the sender too; the characters themselves stay in sequence.
    const Bytes named = concat({Bytes{0, 0, 0, 0}, Bytes{0, 0, 0, 2}, Bytes{0, 0, 0, 3, 'h', 'i', 0}});
    GpNamedPos back;
    deserializePayload(kGpNamedPosType, &back, named.data(), named.size());
    EXPECT_EQ(back.id(), C);
    EXPECT_EQ(back.name(), "hi");
}

// 16-, 32- and 64-bit integers of a big-endian sender: the little-endian body
// with every multi-byte value reversed in place.
TEST(XcdrCodec, BigEndianIntegersOfEveryWidth) {
    HmpsMeasurements s;
    s.HmpsY_Feedback_Pos_Actual() = 0.1;
    // Eight different bytes make any wrong swap visible, which a repeated value would hide.
    s.HmpsY_Feedback_EncHead_Actual() = 0x0102030405060708ull;
    s.HmpsY_Feedback_Axis_Status() = -2;
    s.HmpsY_Feedback_Error_Code() = 0xA0B0C0D0;
    s.HmpsZ_Feedback_Torque_Actual() = -3.5;
    s.HmpsZ_Feedback_Axis_Status() = 300;
    Bytes bytes = payload(kHmpsMeasurementsType, &s, 0);
    bytes[1] = 0;  // big-endian XCDR1
    // The two axes start at 0 and 64 of the body, and 4 is added for the encapsulation header.
    for (std::size_t axis : {0, 64}) {
        const std::size_t at = 4 + axis;
        // Six 8-byte values: the five doubles and the uint64 at 40. After them the int16 at 50 and
        // the uint32 at 56 are reversed; octets and bools are single bytes and need nothing.
        for (std::size_t d = 0; d < 6; ++d) std::reverse(bytes.begin() + at + 8 * d, bytes.begin() + at + 8 * d + 8);
        std::reverse(bytes.begin() + at + 50, bytes.begin() + at + 52);
        std::reverse(bytes.begin() + at + 56, bytes.begin() + at + 60);
    }
    HmpsMeasurements back;
    EXPECT_TRUE(deserializePayload(kHmpsMeasurementsType, &back, bytes.data(), bytes.size()).bigEndian);
    EXPECT_EQ(back.HmpsY_Feedback_Pos_Actual(), 0.1);
    EXPECT_EQ(back.HmpsY_Feedback_EncHead_Actual(), 0x0102030405060708ull);
    EXPECT_EQ(back.HmpsY_Feedback_Axis_Status(), -2);
    EXPECT_EQ(back.HmpsY_Feedback_Error_Code(), 0xA0B0C0D0u);
    EXPECT_EQ(back.HmpsZ_Feedback_Torque_Actual(), -3.5);
    EXPECT_EQ(back.HmpsZ_Feedback_Axis_Status(), 300);
}

TEST(XcdrCodec, TypeSupportResultsOnFastDdsPayloads) {
    const GpXY s = sampleGpXY();
    SerializedPayload_t small(3);
    // An arbitrary mark: a payload of three bytes cannot even take the header, and a failed call
    // must leave the length as it was.
    small.length = 77;
    EXPECT_FALSE(serialize(kGpXYType, &s, small, 0));
    EXPECT_EQ(small.length, 77u);

    SerializedPayload_t ok(64);
    ASSERT_TRUE(serialize(kGpXYType, &s, ok, 0));
    EXPECT_EQ(ok.length, 28u);
    EXPECT_EQ(ok.encapsulation, CDR_LE);
    // The size reported beforehand must match the length produced, as the caller reserves its
    // payload by it.
    EXPECT_EQ(serializedSizeOrZero(kGpXYType, &s, 0), ok.length);

    // Both lengths are shorter than the 4-byte encapsulation header, so decoding must fail before
    // any body is read.
    for (std::uint32_t length : {0u, 2u}) {
        SerializedPayload_t truncated(8);
        truncated.length = length;
        GpXY back;
        EXPECT_FALSE(deserialize(kGpXYType, truncated, &back));
    }

    // A payload longer than its maximum size is produced whenever it fits.
    GpTargetProbe p;
    // With 300 characters the XCDR2 payload comes to 384 bytes, while the maximum reported for the
    // type is 340. For a type with unbounded strings that maximum is thus an estimate and not a
    // limit.
    p.mode() = std::string(300, 'm');
    SerializedPayload_t big(1024);
    ASSERT_TRUE(serialize(kGpTargetProbeType, &p, big, 2));
    EXPECT_GT(big.length, maxSerializedTypeSize(kGpTargetProbeType));
}

TEST(XcdrCodec, OnlyPlainXcdr1AndDelimitedXcdr2HeadersAreRead) {
    const GpXY s = sampleGpXY();
    const Bytes good = payload(kGpXYType, &s, 2);
    // None of these header kinds is among 0, 1, 8 and 9, the four that the other tests decode. The
    // bytes after the header are valid, so the kind alone causes the refusal.
    for (std::uint8_t kind : {0x02, 0x03, 0x06, 0x07, 0x0a, 0x0b, 0x04, 0x10}) {
        Bytes bytes = good;
        bytes[1] = kind;
        GpXY back;
        EXPECT_EQ(thrownMessage<BadParamException>(
                      [&] { deserializePayload(kGpXYType, &back, bytes.data(), bytes.size()); }),
                  kUnsupportedEncapsulation)
            << int(kind);
    }
    Bytes nonZero = good;
    // The kind is a two-byte value, so a non-zero first byte has to be refused even with a known
    // second byte.
    nonZero[0] = 1;
    GpXY back;
    EXPECT_FALSE(thrownMessage<BadParamException>(
                     [&] { deserializePayload(kGpXYType, &back, nonZero.data(), nonZero.size()); })
                     .empty());
}

TEST(XcdrCodec, MalformedBodiesFailWithTheNamedException) {
    struct Case {
        const char* what;
        const StructInfo* type;
        XcdrVersion version;
        Bytes bytes;
        const char* badParam;  // nullptr: NotEnoughMemoryException
    };
    // The two kinds of failure are kept apart. Data that ends too early, including a length or an
    // outermost DHEADER pointing past the buffer, gives NotEnoughMemoryException; bytes that are
    // present but contradict the format give BadParamException with a fixed message. A nested
    // DHEADER larger than its parent belongs to the second kind.
    const Case cases[] = {
        {"string length beyond the data", &kObpMeasurementsType, V1, concat({le32(0xFFFFFFF0), Bytes{'a', 0}}), nullptr},
        {"string length zero", &kObpMeasurementsType, V1, le32(0), kStringLengthZero},
        {"string without its NUL", &kObpMeasurementsType, V1, concat({le32(3), Bytes{'a', 'b', 'c'}}), kStringNotTerminated},
        {"NUL inside a string", &kObpMeasurementsType, V1, concat({le32(4), Bytes{'a', 0, 'c', 0}}), kStringHasNul},
        {"boolean of 2", &kCplcSvType, V1, concat({leDouble(0), Bytes{1, 0, 0, 0}, le32(1), Bytes{0, 2, 0, 0, 0}}), kBadBoolean},
        {"DHEADER beyond the data", &kGpXYType, V2, concat({le32(0x7FFFFFFF), le32(1)}), nullptr},
        {"nested DHEADER beyond its parent", &kRecordingAxesArgsType, V2,
         concat({le32(17), le32(1), Bytes{0, 0, 0, 0}, le32(40), leDouble(1)}), kDheaderMismatch},
        {"truncated double", &kHmpsYZType, V1, Bytes(12, 0), nullptr},
        {"truncated DHEADER", &kHmpsYZType, V2, Bytes(3, 0), nullptr},
        {"empty body", &kGpCmds_MoveGPTo_InType, V1, Bytes{}, nullptr},
        {"DHEADER with no octet", &kGpCmds_MoveGPTo_InType, V2, le32(1), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The decoder writes through an untyped pointer, so each table needs an object of its own
        // class. The last branch takes whatever is left as the placeholder, which means that a
        // case with a further type needs a branch of its own.
        auto decode = [&] {
            if (c.type == &kObpMeasurementsType) {
                ObpMeasurements t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            } else if (c.type == &kCplcSvType) {
                CplcSv t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            } else if (c.type == &kGpXYType) {
                GpXY t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            } else if (c.type == &kRecordingAxesArgsType) {
                RecordingAxesArgs t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            } else if (c.type == &kHmpsYZType) {
                HmpsYZ t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            } else {
                GpCmds_MoveGPTo_In t;
                deserializeBody(*c.type, &t, c.version, false, c.bytes.data(), c.bytes.size());
            }
        };
        if (c.badParam != nullptr) {
            EXPECT_EQ(thrownMessage<BadParamException>(decode), c.badParam);
        } else {
            EXPECT_THROW(decode(), NotEnoughMemoryException);
        }
    }
}

// Every strict prefix of a valid payload is refused, under both encodings.
TEST(XcdrCodec, EveryTruncationOfAPayloadIsRefused) {
    const GpTarget s = sampleGpTarget();
    for (std::int16_t representation : {0, 2}) {
        const Bytes full = payload(kGpTargetType, &s, representation);
        // Runs from the empty payload to one byte short of the full one. The last member is a
        // double with no padding after it, so even the longest prefix lacks real data.
        for (std::size_t length = 0; length < full.size(); ++length) {
            // The payload keeps its full capacity and just its length is shortened: the decoder
            // has to go by the length, not by the space reserved.
            SerializedPayload_t in(static_cast<std::uint32_t>(full.size()));
            std::memcpy(in.data, full.data(), length);
            in.length = static_cast<std::uint32_t>(length);
            GpTarget back;
            EXPECT_FALSE(deserialize(kGpTargetType, in, &back)) << "representation " << representation << " length "
                                                               << length;
        }
    }
}

TEST(XcdrCodec, KeyFormHasNoStructDheaders) {
    const GpXY s = sampleGpXY();
    Bytes key(64);
    // GpXY marks no member as key, and its key form carries all three members. Without the DHEADER
    // the XCDR2 form is 4 + 8 + 8 = 20 bytes.
    key.resize(serializeKey(kGpXYType, &s, V2, key.data(), key.size()));
    EXPECT_EQ(key, concat({le32(1), leDouble(1.0), leDouble(-2.5)}));
    // The first call shrank the buffer to 20 bytes, too few for the 24 of the XCDR1 form, so it is
    // enlarged again.
    key.resize(64);
    key.resize(serializeKey(kGpXYType, &s, V1, key.data(), key.size()));
    EXPECT_EQ(key, body(kGpXYType, &s, V1));
}

TEST(XcdrCodec, MaximumSizesAndBoundedFlags) {
    struct Case {
        const StructInfo* type;
        std::uint32_t max;
        bool bounded;
    };
    // The maxima fit a layout with the header, the DHEADERs and 8-byte alignment of doubles
    // combined, rounded up to 4: HmpsYZ gives 4 + 4 + 4 padding + 16 = 28, more than either
    // encoding uses. An unbounded string counts as 255 characters plus NUL, so ObpMeasurements
    // gives 4 + 4 + 4 + 256 = 268.
    const Case cases[] = {
        {&kGpXYType, 28, true},
        {&kHmpsYZType, 28, true},
        {&kGpTargetTelType, 44, true},
        {&kGpHierarchyArgsType, 12, true},
        {&kGpCmds_MoveGPTo_InType, 12, true},
        {&kGpTargetProbeType, 340, false},
        {&kGpTargetType, 1340, false},
        {&kCplcSvType, 288, false},
        {&kGpNamedPosType, 272, false},
        {&kRecordingAxesArgsType, 284, false},
        {&kHmpsMeasurementsType, 140, true},
        {&kObpMeasurementsType, 268, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type->typeName);
        EXPECT_EQ(maxSerializedTypeSize(*c.type), c.max);
        // A type is unbounded as soon as a string occurs in it at any depth; CplcSv, for instance,
        // has one through common.
        EXPECT_EQ(isBounded(*c.type), c.bounded);
    }
}
