#pragma once
// Every DDS type of keshif as the tests see it: its type support, its table,
// and the facts the tests hold it to (maximum serialized size, bounded flag,
// encoded member kinds in member order), written down here independently of
// the generator. Also a filler that gives every member of a sample a value
// through the type's table.
#include <keshif/dds/Keshif_DdsTypeObjectSupport.hpp>

#include <tavo/dds/types/TableTopicDataType.hpp>
#include <tavo/dds/types/TypeTable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kesh::ddstest {

using ::quon::tavo::dds::types::StructInfo;
using ::quon::tavo::dds::types::TableTopicDataType;

// Encoded kinds of the members, in member order: b boolean, o octet, e
// enumeration, d double, s string; C the nested CommonSvParameters (d b s),
// T the nested Timestamp (d), L the nested GpTargetTel (dddd), P a
// GpTargetProbe (s d d b d d d d d d), A the array of three GpTargetProbe.
struct TypeFacts {
    std::string name;
    std::function<std::unique_ptr<TableTopicDataType>(std::int16_t representation)> support;
    const StructInfo* table;
    std::uint32_t maxSerializedSize;
    bool bounded;
    std::string kinds;
};

#define KESH_DDS_TYPE(T, max, bounded, kinds)                                                                  \
    TypeFacts {                                                                                                \
        #T, [](std::int16_t r) { return std::make_unique<::generated::dds_::keshif::T##PubSubType>(r); },   \
            &::generated::dds_::keshif::k##T##Type, max, bounded, kinds                                        \
    }
#define KESH_DDS_PLACEHOLDER(T) KESH_DDS_TYPE(T, 12, true, "o")

// The 20 data types, then the 33 request placeholders, in definition order.
inline const std::vector<TypeFacts>& allTypes() {
    static const std::vector<TypeFacts> types = {
        KESH_DDS_TYPE(ObpSv, 544, false, "Cs"),
        KESH_DDS_TYPE(GpSv, 660, false, "Csbbbbbbbbbbbbbbbbdddddddddddd"),
        KESH_DDS_TYPE(CwmSv, 544, false, "Cs"),
        KESH_DDS_TYPE(CplcSv, 288, false, "Cbbbb"),
        KESH_DDS_TYPE(CsSv, 808, false, "Cssb"),
        KESH_DDS_TYPE(HmpsSv, 552, false, "Cbsbbbb"),
        KESH_DDS_TYPE(PacSv, 544, false, "Cs"),
        KESH_DDS_TYPE(GpTargetTel, 44, true, "dddd"),
        KESH_DDS_TYPE(GpTargetProbe, 340, false, "sddbdddddd"),
        KESH_DDS_TYPE(GpTarget, 1340, false, "CLA"),
        KESH_DDS_TYPE(GpForwardCommand, 272, false, "es"),
        KESH_DDS_TYPE(GpXY, 28, true, "edd"),
        KESH_DDS_TYPE(GpNamedPos, 272, false, "es"),
        KESH_DDS_TYPE(GpRaw, 44, true, "edddd"),
        KESH_DDS_TYPE(HmpsYZ, 28, true, "dd"),
        KESH_DDS_TYPE(GuideStarArgs, 600, false, "eddddsdddds"),
        KESH_DDS_TYPE(TargetArgs, 348, false, "ddddsddddd"),
        KESH_DDS_TYPE(XY, 28, true, "dd"),
        KESH_DDS_TYPE(GpHierarchyArgs, 12, true, "ooo"),
        KESH_DDS_TYPE(RecordingAxesArgs, 284, false, "sT"),
        KESH_DDS_PLACEHOLDER(ObpCmds_PropagateBeam_In),
        KESH_DDS_PLACEHOLDER(GpCmds_ForwardCommand_In),
        KESH_DDS_PLACEHOLDER(GpCmds_MoveGPTo_In),
        KESH_DDS_PLACEHOLDER(GpCmds_MoveGpToNamedPos_In),
        KESH_DDS_PLACEHOLDER(GpCmds_MoveRaw_In),
        KESH_DDS_PLACEHOLDER(GpCmds_StartControlling_In),
        KESH_DDS_PLACEHOLDER(GpCmds_StopControlling_In),
        KESH_DDS_PLACEHOLDER(GpCmds_AssignFixTrajectory_In),
        KESH_DDS_PLACEHOLDER(GpCmds_AssignSkyTrajectory_In),
        KESH_DDS_PLACEHOLDER(GpCmds_SetTarget_In),
        KESH_DDS_PLACEHOLDER(GpCmds_SetPointingOrigin_In),
        KESH_DDS_PLACEHOLDER(GpCmds_StopFollowingTrajectory_In),
        KESH_DDS_PLACEHOLDER(GpCmds_SetHierarchy_In),
        KESH_DDS_PLACEHOLDER(CplcCmds_PowerOff_In),
        KESH_DDS_PLACEHOLDER(CplcCmds_PowerOn_In),
        KESH_DDS_PLACEHOLDER(RecCmds_RecPause_In),
        KESH_DDS_PLACEHOLDER(RecCmds_RecStart_In),
        KESH_DDS_PLACEHOLDER(RecCmds_RecStop_In),
        KESH_DDS_PLACEHOLDER(DcsCmds_GetConfig_In),
        KESH_DDS_PLACEHOLDER(DcsCmds_SetConfig_In),
        KESH_DDS_PLACEHOLDER(CsCmds_EnableSourceLight_In),
        KESH_DDS_PLACEHOLDER(CsCmds_DisableSourceLight_In),
        KESH_DDS_PLACEHOLDER(CsCmds_SelectFilter_In),
        KESH_DDS_PLACEHOLDER(CsCmds_SelectFiber_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_EnableDrives_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_DisableDrives_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_ParkAndLock_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_Unlock_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_MoveTo_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_MoveToNamedPos_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_StartRecordingAxesPos_In),
        KESH_DDS_PLACEHOLDER(HmpsCmds_StopRecordingAxesPos_In),
        KESH_DDS_PLACEHOLDER(PacCmds_SetPower_In),
    };
    return types;
}

#undef KESH_DDS_PLACEHOLDER
#undef KESH_DDS_TYPE

// The kinds string with every nested struct and the array expanded to the
// primitive kinds b, o, e, d, s in encoding order.
inline std::string expandedKinds(const std::string& kinds) {
    std::string out;
    for (char k : kinds) {
        switch (k) {
            case 'C': out += "dbs"; break;
            case 'T': out += "d"; break;
            case 'L': out += "dddd"; break;
            case 'P': out += "sddbdddddd"; break;
            case 'A': out += expandedKinds("PPP"); break;
            default: out += k; break;
        }
    }
    return out;
}

// Gives every member of `sample`, nested members and array elements
// included, a value of its own: strings of `stringLength` characters, and
// numbers, booleans and enumerations that differ from their defaults and
// from one member to the next. Returns the next seed.
int fillSample(const StructInfo& type, void* sample, std::size_t stringLength, int seed = 1);

}  // namespace kesh::ddstest
