// The tables of the test types, in the form the generator emits them.
#include "TestTypes.hpp"

using ::quon::tavo::dds::types::EnumInfo;
using ::quon::tavo::dds::types::MemberInfo;
using ::quon::tavo::dds::types::MemberKind;
using ::quon::tavo::dds::types::StructInfo;
using ::quon::tavo::dds::types::makeStructInfo;

namespace generated::dds_::quon::tavo::types {

namespace {
// One row per member, and the row order is the order on the wire; moving a row changes the
// encoding. Each lambda captures nothing, so it can be stored as a plain function pointer, and
// returns the address of the member inside the sample it is given.
const MemberInfo kTimestampMembers[] = {
    {"timestamp", MemberKind::Double, [](void* s) -> void* { return &static_cast<Timestamp*>(s)->timestamp(); }},
};
}  // namespace
// The template argument must be the same type the lambdas cast to, because a cast from void* is
// not checked. No count is passed, so the number of members can only come from the array's own
// type.
const StructInfo kTimestampType = makeStructInfo<Timestamp>("generated::dds_::quon::tavo::types::Timestamp", kTimestampMembers,
    "register_Timestamp_type_identifier", "tavo/src/Tavo_DdsTypeObjectSupport");

}  // namespace generated::dds_::quon::tavo::types

namespace generated::dds_::vuqif {

namespace {
// display_value states no bound, which makes this struct and all that nest it unbounded. In XCDR1
// the flag sits at offset 8 and the string's length at 12, after three bytes of padding; with
// "display" the body ends at 24.
const MemberInfo kCommonSvParametersMembers[] = {
    {"timestamp", MemberKind::Double, [](void* s) -> void* { return &static_cast<CommonSvParameters*>(s)->timestamp(); }},
    {"quality", MemberKind::Bool, [](void* s) -> void* { return &static_cast<CommonSvParameters*>(s)->quality(); }},
    {"display_value", MemberKind::String, [](void* s) -> void* { return &static_cast<CommonSvParameters*>(s)->display_value(); }},
};
}  // namespace
// Nested by address in the tables of GpTarget and CplcSv, so a row added here changes the payload
// of both.
const StructInfo kCommonSvParametersType = makeStructInfo<CommonSvParameters>("generated::dds_::vuqif::CommonSvParameters", kCommonSvParametersMembers,
    "register_CommonSvParameters_type_identifier", "vuqif/src/Vuqif_DdsTypeObjectSupport");

}  // namespace generated::dds_::vuqif

namespace generated::dds_::keshif {

namespace {
// Listed in value order: A is 0, B is 1 and C is 2.
const char* const kGuideProbeIdLiterals[] = {"A", "B", "C"};
}  // namespace

// The 3 is the number of literals and is kept by hand, so it must change along with the list. The
// codec does not consult this table; it copies an enum as four bytes.
const EnumInfo kGuideProbeIdEnum{"generated::dds_::keshif::GuideProbeId", kGuideProbeIdLiterals, 3,
                                   "register_GuideProbeId_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport"};

namespace {
// The first row passes nullptr for the nested type to reach the enum field behind it. In XCDR1 the
// id fills bytes 0 to 3, four bytes of padding follow, and the doubles start at 8 and 16, for a
// body of 24.
const MemberInfo kGpXYMembers[] = {
    {"id", MemberKind::Enum, [](void* s) -> void* { return &static_cast<GpXY*>(s)->id(); }, nullptr, &kGuideProbeIdEnum},
    {"x", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpXY*>(s)->x(); }},
    {"y", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpXY*>(s)->y(); }},
};
}  // namespace
// The smallest type here that mixes 4- and 8-byte members, so it shows the difference in alignment
// between the two encodings.
const StructInfo kGpXYType = makeStructInfo<GpXY>("generated::dds_::keshif::GpXY", kGpXYMembers,
    "register_GpXY_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// Two doubles need no padding in XCDR1: 16 bytes. The maximum size is 28, since the DHEADER
// counted at the front pushes the first double to 8 and the body then ends at 24.
const MemberInfo kHmpsYZMembers[] = {
    {"y", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsYZ*>(s)->y(); }},
    {"z", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsYZ*>(s)->z(); }},
};
}  // namespace
const StructInfo kHmpsYZType = makeStructInfo<HmpsYZ>("generated::dds_::keshif::HmpsYZ", kHmpsYZMembers,
    "register_HmpsYZ_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// Octets have alignment 1 and pack without gaps, so the XCDR1 body is 3 bytes. The maximum size
// goes 4, 5, 6, 7, is rounded up to 8, and comes to 12 with the header.
const MemberInfo kGpHierarchyArgsMembers[] = {
    {"a", MemberKind::Octet, [](void* s) -> void* { return &static_cast<GpHierarchyArgs*>(s)->a(); }},
    {"b", MemberKind::Octet, [](void* s) -> void* { return &static_cast<GpHierarchyArgs*>(s)->b(); }},
    {"c", MemberKind::Octet, [](void* s) -> void* { return &static_cast<GpHierarchyArgs*>(s)->c(); }},
};
}  // namespace
const StructInfo kGpHierarchyArgsType = makeStructInfo<GpHierarchyArgs>("generated::dds_::keshif::GpHierarchyArgs", kGpHierarchyArgsMembers,
    "register_GpHierarchyArgs_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// The id ends at 4, where the string's length is already aligned, so no padding arises. With the
// name "ab" the XCDR1 body is 4 + 4 + 3 = 11 bytes, terminator included.
const MemberInfo kGpNamedPosMembers[] = {
    {"id", MemberKind::Enum, [](void* s) -> void* { return &static_cast<GpNamedPos*>(s)->id(); }, nullptr, &kGuideProbeIdEnum},
    {"name", MemberKind::String, [](void* s) -> void* { return &static_cast<GpNamedPos*>(s)->name(); }},
};
}  // namespace
// Unbounded through its name; for the maximum size the string counts as 260 bytes, so the body
// ends at 268 and the total is 272.
const StructInfo kGpNamedPosType = makeStructInfo<GpNamedPos>("generated::dds_::keshif::GpNamedPos", kGpNamedPosMembers,
    "register_GpNamedPos_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// Four doubles, 32 bytes in either encoding before any DHEADER. What varies is the padding in
// front, which depends on where the string before this struct ends.
const MemberInfo kGpTargetTelMembers[] = {
    {"ra_icrs", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetTel*>(s)->ra_icrs(); }},
    {"dec_icrs", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetTel*>(s)->dec_icrs(); }},
    {"xins", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetTel*>(s)->xins(); }},
    {"yins", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetTel*>(s)->yins(); }},
};
}  // namespace
// Used as the second member of GpTarget, right after a struct that ends in a string.
const StructInfo kGpTargetTelType = makeStructInfo<GpTargetTel>("generated::dds_::keshif::GpTargetTel", kGpTargetTelMembers,
    "register_GpTargetTel_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// The string at the front moves everything behind it, so elements of an array of this type can
// differ in size. The flag between the doubles costs 7 bytes of padding in XCDR1, where x must
// start on a multiple of 8, and 3 in XCDR2, where a multiple of 4 is enough.
const MemberInfo kGpTargetProbeMembers[] = {
    {"mode", MemberKind::String, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->mode(); }},
    {"ra_icrs", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->ra_icrs(); }},
    {"dec_icrs", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->dec_icrs(); }},
    {"is_valid_ra_dec", MemberKind::Bool, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->is_valid_ra_dec(); }},
    {"x", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->x(); }},
    {"y", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->y(); }},
    {"az", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->az(); }},
    {"sar", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->sar(); }},
    {"pom", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->pom(); }},
    {"trom", MemberKind::Double, [](void* s) -> void* { return &static_cast<GpTargetProbe*>(s)->trom(); }},
};
}  // namespace
// The size of GpTargetProbe recorded here is the step between array elements in memory; it has
// nothing to do with their encoded size.
const StructInfo kGpTargetProbeType = makeStructInfo<GpTargetProbe>("generated::dds_::keshif::GpTargetProbe", kGpTargetProbeMembers,
    "register_GpTargetProbe_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// The nested type follows the accessor and is required for a Struct row, because the codec follows
// that pointer without testing it. The final 3 is the array length; rows that leave it out hold a
// single value. For gp the accessor gives the address of the whole array, and the codec steps
// through it from there.
const MemberInfo kGpTargetMembers[] = {
    {"common", MemberKind::Struct, [](void* s) -> void* { return &static_cast<GpTarget*>(s)->common(); }, &vuqif::kCommonSvParametersType, nullptr},
    {"tel", MemberKind::Struct, [](void* s) -> void* { return &static_cast<GpTarget*>(s)->tel(); }, &kGpTargetTelType, nullptr},
    {"gp", MemberKind::Struct, [](void* s) -> void* { return &static_cast<GpTarget*>(s)->gp(); }, &kGpTargetProbeType, nullptr, 3},
};
}  // namespace
// For the maximum size, common ends at 280, tel at 320 and the DHEADER of the array at 324. The
// three probes then end at 664, 1000 and 1336: the first takes 340 bytes and the others 336,
// because their padding differs. With the header this makes 1340.
const StructInfo kGpTargetType = makeStructInfo<GpTarget>("generated::dds_::keshif::GpTarget", kGpTargetMembers,
    "register_GpTarget_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// The four flags follow the string inside common directly, at whatever offset it ends, since
// single bytes need no alignment.
const MemberInfo kCplcSvMembers[] = {
    {"common", MemberKind::Struct, [](void* s) -> void* { return &static_cast<CplcSv*>(s)->common(); }, &vuqif::kCommonSvParametersType, nullptr},
    {"shutting_down_0_0", MemberKind::Bool, [](void* s) -> void* { return &static_cast<CplcSv*>(s)->shutting_down_0_0(); }},
    {"shutdown_0_0", MemberKind::Bool, [](void* s) -> void* { return &static_cast<CplcSv*>(s)->shutdown_0_0(); }},
    {"powered_off_0_0", MemberKind::Bool, [](void* s) -> void* { return &static_cast<CplcSv*>(s)->powered_off_0_0(); }},
    {"running_0_0", MemberKind::Bool, [](void* s) -> void* { return &static_cast<CplcSv*>(s)->running_0_0(); }},
};
}  // namespace
// Has no string of its own but is still unbounded, because isBounded also looks into common.
const StructInfo kCplcSvType = makeStructInfo<CplcSv>("generated::dds_::keshif::CplcSv", kCplcSvMembers,
    "register_CplcSv_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// Inside generated::dds_ the name quon finds generated::dds_::quon first, so this refers to the
// Timestamp table at the top. The using declarations need their leading :: for the same reason.
const MemberInfo kRecordingAxesArgsMembers[] = {
    {"file_name", MemberKind::String, [](void* s) -> void* { return &static_cast<RecordingAxesArgs*>(s)->file_name(); }},
    {"start_time", MemberKind::Struct, [](void* s) -> void* { return &static_cast<RecordingAxesArgs*>(s)->start_time(); }, &quon::tavo::types::kTimestampType, nullptr},
};
}  // namespace
// Shows a nested struct behind a string. In XCDR1 the file name "ab" ends at 7 and the time starts
// at 8, while "abcd" ends at 9 and pushes the time to 16.
const StructInfo kRecordingAxesArgsType = makeStructInfo<RecordingAxesArgs>("generated::dds_::keshif::RecordingAxesArgs", kRecordingAxesArgsMembers,
    "register_RecordingAxesArgs_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

namespace {
// A single octet, so the struct still has one member to encode. In XCDR1 the body is one byte.
const MemberInfo kGpCmds_MoveGPTo_InMembers[] = {
    {"dummy", MemberKind::Octet, [](void* s) -> void* { return &static_cast<GpCmds_MoveGPTo_In*>(s)->dummy(); }},
};
}  // namespace
// Its maximum size of 12 comes from a DHEADER of 4, one byte of data, rounding up to 8, and the 4
// header bytes.
const StructInfo kGpCmds_MoveGPTo_InType = makeStructInfo<GpCmds_MoveGPTo_In>("generated::dds_::keshif::GpCmds_MoveGPTo_In", kGpCmds_MoveGPTo_InMembers,
    "register_GpCmds_MoveGPTo_In_type_identifier", "keshif/src/Keshif_DdsTypeObjectSupport");

}  // namespace generated::dds_::keshif

namespace generated::dds_::keshxolif {

namespace {
// Fifteen rows for Y, then the same fifteen for Z; keep the halves alike, since a reader may loop
// over the axes. Within an axis in XCDR1 the 16-bit status falls on offset 50 and needs no
// padding, while the 32-bit error code moves from 54 to 56. Y ends at 63, Z starts at 64, and the
// body is 127 bytes.
const MemberInfo kHmpsMeasurementsMembers[] = {
    {"HmpsY_Feedback_Pos_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Pos_Actual(); }},
    {"HmpsY_Feedback_Pos_Target", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Pos_Target(); }},
    {"HmpsY_Feedback_Vel_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Vel_Actual(); }},
    {"HmpsY_Feedback_Vel_Target", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Vel_Target(); }},
    {"HmpsY_Feedback_Torque_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Torque_Actual(); }},
    {"HmpsY_Feedback_EncHead_Actual", MemberKind::UInt64, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_EncHead_Actual(); }},
    {"HmpsY_Feedback_Enc_Status", MemberKind::Octet, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Enc_Status(); }},
    {"HmpsY_Feedback_DriveEnabled", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_DriveEnabled(); }},
    {"HmpsY_Feedback_Axis_Status", MemberKind::Int16, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Axis_Status(); }},
    {"HmpsY_Feedback_Brake_Engaged", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Brake_Engaged(); }},
    {"HmpsY_Feedback_LimitSwitch_Status", MemberKind::Octet, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_LimitSwitch_Status(); }},
    {"HmpsY_Feedback_Error_Code", MemberKind::UInt32, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Error_Code(); }},
    {"HmpsY_Feedback_Error_Status", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Error_Status(); }},
    {"HmpsY_Feedback_Configured", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Configured(); }},
    {"HmpsY_Feedback_Simulation_Mode", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsY_Feedback_Simulation_Mode(); }},
    {"HmpsZ_Feedback_Pos_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Pos_Actual(); }},
    {"HmpsZ_Feedback_Pos_Target", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Pos_Target(); }},
    {"HmpsZ_Feedback_Vel_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Vel_Actual(); }},
    {"HmpsZ_Feedback_Vel_Target", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Vel_Target(); }},
    {"HmpsZ_Feedback_Torque_Actual", MemberKind::Double, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Torque_Actual(); }},
    {"HmpsZ_Feedback_EncHead_Actual", MemberKind::UInt64, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_EncHead_Actual(); }},
    {"HmpsZ_Feedback_Enc_Status", MemberKind::Octet, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Enc_Status(); }},
    {"HmpsZ_Feedback_DriveEnabled", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_DriveEnabled(); }},
    {"HmpsZ_Feedback_Axis_Status", MemberKind::Int16, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Axis_Status(); }},
    {"HmpsZ_Feedback_Brake_Engaged", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Brake_Engaged(); }},
    {"HmpsZ_Feedback_LimitSwitch_Status", MemberKind::Octet, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_LimitSwitch_Status(); }},
    {"HmpsZ_Feedback_Error_Code", MemberKind::UInt32, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Error_Code(); }},
    {"HmpsZ_Feedback_Error_Status", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Error_Status(); }},
    {"HmpsZ_Feedback_Configured", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Configured(); }},
    {"HmpsZ_Feedback_Simulation_Mode", MemberKind::Bool, [](void* s) -> void* { return &static_cast<HmpsMeasurements*>(s)->HmpsZ_Feedback_Simulation_Mode(); }},
};
}  // namespace
// Bounded, as no row is a string or a struct. The maximum size is 140: with a DHEADER in front Y
// ends at 71 and Z at 135, which is rounded up to 136 before the header is added.
const StructInfo kHmpsMeasurementsType = makeStructInfo<HmpsMeasurements>("generated::dds_::keshxolif::HmpsMeasurements", kHmpsMeasurementsMembers,
    "register_HmpsMeasurements_type_identifier", "keshxolif/src/Keshxolif_DdsTypeObjectSupport");

namespace {
// One string and nothing else. Empty, it still takes 5 bytes in XCDR1: a length of 1 and the
// terminator.
const MemberInfo kObpMeasurementsMembers[] = {
    {"obp", MemberKind::String, [](void* s) -> void* { return &static_cast<ObpMeasurements*>(s)->obp(); }},
};
}  // namespace
// The maximum size is 268: the DHEADER, 260 bytes for a string without a bound, and the
// encapsulation header.
const StructInfo kObpMeasurementsType = makeStructInfo<ObpMeasurements>("generated::dds_::keshxolif::ObpMeasurements", kObpMeasurementsMembers,
    "register_ObpMeasurements_type_identifier", "keshxolif/src/Keshxolif_DdsTypeObjectSupport");

}  // namespace generated::dds_::keshxolif
