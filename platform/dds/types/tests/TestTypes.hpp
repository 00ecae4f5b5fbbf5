/*
 * Gives the tests plain sample classes with default values and declares, for each class and for
 * the enumeration, a descriptor table that the type object builder and the XCDR codec are handed
 * at run time. A class and its table describe the same members separately, so a member added,
 * dropped or moved in one has to be changed in the other, along with the sizes, offsets and member
 * indexes the tests spell out. Classes that are held by value, such as GpTargetProbe inside
 * GpTarget, are declared before their holder.
 */
#pragma once

// Sample classes and tables of a few DDS types, written the way the generator
// emits them: the outside nested Timestamp and CommonSvParameters, the enum
// GuideProbeId, GpXY, HmpsYZ, GpHierarchyArgs, GpNamedPos, GpTargetTel,
// GpTargetProbe, GpTarget, CplcSv, RecordingAxesArgs, a request placeholder,
// and HmpsMeasurements (int16, uint32, uint64, octet).

#include <tavo/dds/types/TypeTable.hpp>

#include <array>
#include <cstdint>
#include <string>

// Expands to a mutable accessor, a const accessor and the private field behind them, so `s.x() =
// 1.0` writes through the returned reference. It ends in a private section: whatever follows a use
// inside a class is private until another label. The order of uses is the declaration order of the
// fields.
#define TEST_SAMPLE_MEMBER(Type, name, init) \
public:                                      \
    Type& name() { return name##_; }         \
    const Type& name() const { return name##_; } \
                                             \
private:                                     \
    Type name##_ = init;

namespace generated::dds_::quon::tavo::types {
class Timestamp {
    TEST_SAMPLE_MEMBER(double, timestamp, 0.0)
};
// A const object at namespace scope has internal linkage by default; extern lets the test sources
// share one definition, and with it one address, which the codec tests compare to pick a sample
// class.
extern const ::quon::tavo::dds::types::StructInfo kTimestampType;
}  // namespace generated::dds_::quon::tavo::types

namespace generated::dds_::vuqif {
class CommonSvParameters {
    TEST_SAMPLE_MEMBER(double, timestamp, 0.0)
    TEST_SAMPLE_MEMBER(bool, quality, false)
    TEST_SAMPLE_MEMBER(std::string, display_value, {})
};
extern const ::quon::tavo::dds::types::StructInfo kCommonSvParametersType;
}  // namespace generated::dds_::vuqif

namespace generated::dds_::keshif {

// The fixed underlying type makes any int32 value representable, so a cast from 7 is well defined
// although the literals stop at C = 2. Being unscoped, A can be named directly as the initial
// value in the classes below.
enum GuideProbeId : std::int32_t { A, B, C };

class GpXY {
    TEST_SAMPLE_MEMBER(GuideProbeId, id, A)
    TEST_SAMPLE_MEMBER(double, x, 0.0)
    TEST_SAMPLE_MEMBER(double, y, 0.0)
};

class HmpsYZ {
    TEST_SAMPLE_MEMBER(double, y, 0.0)
    TEST_SAMPLE_MEMBER(double, z, 0.0)
};

class GpHierarchyArgs {
    TEST_SAMPLE_MEMBER(unsigned char, a, 0)
    TEST_SAMPLE_MEMBER(unsigned char, b, 0)
    TEST_SAMPLE_MEMBER(unsigned char, c, 0)
};

class GpNamedPos {
    TEST_SAMPLE_MEMBER(GuideProbeId, id, A)
    TEST_SAMPLE_MEMBER(std::string, name, {})
};

class GpTargetTel {
    TEST_SAMPLE_MEMBER(double, ra_icrs, 0.0)
    TEST_SAMPLE_MEMBER(double, dec_icrs, 0.0)
    TEST_SAMPLE_MEMBER(double, xins, 0.0)
    TEST_SAMPLE_MEMBER(double, yins, 0.0)
};

class GpTargetProbe {
    TEST_SAMPLE_MEMBER(std::string, mode, {})
    TEST_SAMPLE_MEMBER(double, ra_icrs, 0.0)
    TEST_SAMPLE_MEMBER(double, dec_icrs, 0.0)
    TEST_SAMPLE_MEMBER(bool, is_valid_ra_dec, false)
    TEST_SAMPLE_MEMBER(double, x, 0.0)
    TEST_SAMPLE_MEMBER(double, y, 0.0)
    TEST_SAMPLE_MEMBER(double, az, 0.0)
    TEST_SAMPLE_MEMBER(double, sar, 0.0)
    TEST_SAMPLE_MEMBER(double, pom, 0.0)
    TEST_SAMPLE_MEMBER(double, trom, 0.0)
};

class GpTarget {
    TEST_SAMPLE_MEMBER(vuqif::CommonSvParameters, common, {})
    TEST_SAMPLE_MEMBER(GpTargetTel, tel, {})
    using Probes = std::array<GpTargetProbe, 3>;
    // The array needs an alias because the preprocessor would split `std::array<GpTargetProbe, 3>`
    // at its comma and pass the macro four arguments instead of three.
    TEST_SAMPLE_MEMBER(Probes, gp, {})
};

class CplcSv {
    TEST_SAMPLE_MEMBER(vuqif::CommonSvParameters, common, {})
    TEST_SAMPLE_MEMBER(bool, shutting_down_0_0, false)
    TEST_SAMPLE_MEMBER(bool, shutdown_0_0, false)
    TEST_SAMPLE_MEMBER(bool, powered_off_0_0, false)
    TEST_SAMPLE_MEMBER(bool, running_0_0, false)
};

class RecordingAxesArgs {
    TEST_SAMPLE_MEMBER(std::string, file_name, {})
    TEST_SAMPLE_MEMBER(quon::tavo::types::Timestamp, start_time, {})
};

class GpCmds_MoveGPTo_In {
    TEST_SAMPLE_MEMBER(unsigned char, dummy, 0)
};

extern const ::quon::tavo::dds::types::EnumInfo kGuideProbeIdEnum;
extern const ::quon::tavo::dds::types::StructInfo kGpXYType;
extern const ::quon::tavo::dds::types::StructInfo kHmpsYZType;
extern const ::quon::tavo::dds::types::StructInfo kGpHierarchyArgsType;
extern const ::quon::tavo::dds::types::StructInfo kGpNamedPosType;
extern const ::quon::tavo::dds::types::StructInfo kGpTargetTelType;
extern const ::quon::tavo::dds::types::StructInfo kGpTargetProbeType;
extern const ::quon::tavo::dds::types::StructInfo kGpTargetType;
extern const ::quon::tavo::dds::types::StructInfo kCplcSvType;
extern const ::quon::tavo::dds::types::StructInfo kRecordingAxesArgsType;
extern const ::quon::tavo::dds::types::StructInfo kGpCmds_MoveGPTo_InType;

}  // namespace generated::dds_::keshif

namespace generated::dds_::keshxolif {

// One axis is 15 members whose widths were mixed so that padding shows. In an XCDR1 body the five
// doubles take offsets 0 to 39, the uint64 40, the octet 48, a bool 49, the int16 50, then 52 and
// 53 hold single bytes; two padding bytes bring the uint32 to 56, and three bools end the axis
// after byte 62.
#define TEST_HMPS_AXIS(axis)                                            \
    TEST_SAMPLE_MEMBER(double, axis##_Feedback_Pos_Actual, 0.0)         \
    TEST_SAMPLE_MEMBER(double, axis##_Feedback_Pos_Target, 0.0)         \
    TEST_SAMPLE_MEMBER(double, axis##_Feedback_Vel_Actual, 0.0)         \
    TEST_SAMPLE_MEMBER(double, axis##_Feedback_Vel_Target, 0.0)         \
    TEST_SAMPLE_MEMBER(double, axis##_Feedback_Torque_Actual, 0.0)      \
    TEST_SAMPLE_MEMBER(std::uint64_t, axis##_Feedback_EncHead_Actual, 0) \
    TEST_SAMPLE_MEMBER(std::uint8_t, axis##_Feedback_Enc_Status, 0)     \
    TEST_SAMPLE_MEMBER(bool, axis##_Feedback_DriveEnabled, false)       \
    TEST_SAMPLE_MEMBER(std::int16_t, axis##_Feedback_Axis_Status, 0)    \
    TEST_SAMPLE_MEMBER(bool, axis##_Feedback_Brake_Engaged, false)      \
    TEST_SAMPLE_MEMBER(std::uint8_t, axis##_Feedback_LimitSwitch_Status, 0) \
    TEST_SAMPLE_MEMBER(std::uint32_t, axis##_Feedback_Error_Code, 0)    \
    TEST_SAMPLE_MEMBER(bool, axis##_Feedback_Error_Status, false)       \
    TEST_SAMPLE_MEMBER(bool, axis##_Feedback_Configured, false)         \
    TEST_SAMPLE_MEMBER(bool, axis##_Feedback_Simulation_Mode, false)

class HmpsMeasurements {
    // The second axis begins with a double and therefore starts at 64, not 63, which makes 30
    // members and 64 + 63 = 127 bytes.
    TEST_HMPS_AXIS(HmpsY)
    TEST_HMPS_AXIS(HmpsZ)
};

class ObpMeasurements {
    TEST_SAMPLE_MEMBER(std::string, obp, {})
};

extern const ::quon::tavo::dds::types::StructInfo kHmpsMeasurementsType;
extern const ::quon::tavo::dds::types::StructInfo kObpMeasurementsType;

}  // namespace generated::dds_::keshxolif
