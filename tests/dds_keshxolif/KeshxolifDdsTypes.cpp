/*
 * Holds what the tests expect of the measurement types, written out by hand: member names, kind
 * letters, offsets in the XCDR1 body and sizes. It also fills samples with known values. The
 * expectations are built once and then shared by reference, either as the whole list or looked up
 * by type name. The fill functions do not use these lists but walk the member table of the type
 * itself, so a test can set the two against each other.
 */
#include "KeshxolifDdsTypes.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace kesh::ddsxoltest {

using ::quon::tavo::dds::types::MemberInfo;
using ::quon::tavo::dds::types::MemberKind;

namespace {

// Three parallel lists: entry i of each describes the same member, with one letter of kinds per
// member.
struct Group {
    std::vector<std::string> names;
    std::string kinds;
    std::vector<std::size_t> offsets;
};

// Members `prefix + suffix` for every prefix, the prefixes `stride` octets
// apart in the XCDR1 body.
Group groups(const std::vector<std::string>& prefixes, const std::vector<std::string>& suffixes,
             const std::string& kinds, const std::vector<std::size_t>& inner, std::size_t stride,
             std::size_t first = 0) {
    // An offset is first + g * stride + inner[k]. For
    // CalibrationSourceSelection_Feedback_Error_Code below that is 1 + 1 * 6 + 3 = 10. The
    // suffixes, kinds and inner offsets must have equal length, as inner[k] is not range-checked.
    Group out;
    for (std::size_t g = 0; g < prefixes.size(); ++g) {
        for (std::size_t k = 0; k < suffixes.size(); ++k) {
            out.names.push_back(prefixes[g] + suffixes[k]);
            out.offsets.push_back(first + g * stride + inner[k]);
        }
        // Added once per prefix, since the string already holds a letter for every suffix.
        out.kinds += kinds;
    }
    return out;
}

// Expands to two arguments, the factory for the type support and the address of the type's table,
// so one use fills two parameters.
#define KESH_XOL_SUPPORT(T) \
    [](std::int16_t r) { return std::make_unique<::generated::dds_::keshxolif::T##PubSubType>(r); }, \
        &::generated::dds_::keshxolif::k##T##Type

// For types with a single member, which therefore starts at offset 0. The flag after the maximum
// is false just for a string, whose encoded size varies with its content.
MeasurementFacts single(const std::string& name, std::function<std::unique_ptr<TableTopicDataType>(std::int16_t)> s,
                        const StructInfo* table, const std::string& member, char kind, std::uint32_t body,
                        std::uint32_t max) {
    return MeasurementFacts{name, std::move(s), table, {member}, std::string(1, kind), body, max, kind != 's', {0}};
}

std::vector<MeasurementFacts> build() {
    // Three doubles take 0 to 23 and the bool 24. The int16 is aligned to 26, and the last bool is
    // at 28. The next group starts with a double, so it is aligned from 29 up to 32, which is the
    // stride. Twelve groups end at 11 * 32 + 29 = 381, with no padding after the last member.
    const Group gp = groups(
        {"SensorArmA_Azimuth", "SensorArmA_Radial", "OpticsBoxA_Focusing", "OpticsBoxA_PickOffMirror",
         "SensorArmB_Azimuth", "SensorArmB_Radial", "OpticsBoxB_Focusing", "OpticsBoxB_PickOffMirror",
         "SensorArmC_Azimuth", "SensorArmC_Radial", "OpticsBoxC_Focusing", "OpticsBoxC_PickOffMirror"},
        {"_Feedback_Pos_Actual", "_Feedback_Pos_Target", "_Feedback_Pos_Error", "_Feedback_TrackingEnabled",
         "_Feedback_Axis_State", "_Feedback_Error_Status"},
        "dddbhb", {0, 8, 16, 24, 26, 28}, 32);
    // All members are one octet wide, so there is no padding and the stride equals the number of
    // suffixes. The groups start at 1 to leave room for the member put in front below, and the
    // body ends at 1 + 2 * 6 = 13.
    Group cs = groups({"CalibrationSourceFilter", "CalibrationSourceSelection"},
                      {"_Feedback_Drive_Enabled", "_Feedback_Pos_Actual", "_Feedback_Error_Status",
                       "_Feedback_Error_Code", "_Feedback_Configured", "_Feedback_Simulation_Mode"},
                      "bobobb", {0, 1, 2, 3, 4, 5}, 6, 1);
    // This member has no group. It must go to the front of all three lists, or their entries would
    // no longer match.
    cs.names.insert(cs.names.begin(), "CalibrationSourceLight_Drive_Enabled");
    cs.kinds.insert(cs.kinds.begin(), 'b');
    cs.offsets.insert(cs.offsets.begin(), 0);
    // Six 8-octet members fill 0 to 47. After the octet at 53 the uint32 is aligned to 56, and the
    // last bool at 62 ends the group at 63. The next double starts at 64, so the body is 64 + 63 =
    // 127 octets long.
    const Group hmps = groups(
        {"HmpsY", "HmpsZ"},
        {"_Feedback_Pos_Actual", "_Feedback_Pos_Target", "_Feedback_Vel_Actual", "_Feedback_Vel_Target",
         "_Feedback_Torque_Actual", "_Feedback_EncHead_Actual", "_Feedback_Enc_Status", "_Feedback_DriveEnabled",
         "_Feedback_Axis_Status", "_Feedback_Brake_Engaged", "_Feedback_LimitSwitch_Status", "_Feedback_Error_Code",
         "_Feedback_Error_Status", "_Feedback_Configured", "_Feedback_Simulation_Mode"},
        "dddddLobhboubbb", {0, 8, 16, 24, 32, 40, 48, 49, 50, 52, 53, 56, 60, 61, 62}, 64);

    // The two numbers are the body size and the maximum. For the string type the body is that of
    // an empty string: 4 octets of length and the terminating zero make 5.
    return {
        single("ObpMeasurements", KESH_XOL_SUPPORT(ObpMeasurements), "obp", 's', 5, 268),
        MeasurementFacts{"GpMeasurements", KESH_XOL_SUPPORT(GpMeasurements), gp.names, gp.kinds, 381, 396, true,
                         gp.offsets},
        single("CwmMeasurements", KESH_XOL_SUPPORT(CwmMeasurements), "CableWrap_Rotational_Feedback_Pos_Actual", 'd',
               8, 20),
        single("CplcMeasurements", KESH_XOL_SUPPORT(CplcMeasurements), "CameraPlc_0_0_Feedback_Running", 'b', 1, 12),
        single("CamMeasurements", KESH_XOL_SUPPORT(CamMeasurements), "CameraSupport_Feedback_Cam", 'd', 8, 20),
        MeasurementFacts{"CsMeasurements", KESH_XOL_SUPPORT(CsMeasurements), cs.names, cs.kinds, 13, 24, true,
                         cs.offsets},
        MeasurementFacts{"HmpsMeasurements", KESH_XOL_SUPPORT(HmpsMeasurements), hmps.names, hmps.kinds, 127, 140,
                         true, hmps.offsets},
        single("PacMeasurements", KESH_XOL_SUPPORT(PacMeasurements), "pac", 'd', 8, 20),
    };
}

#undef KESH_XOL_SUPPORT

}  // namespace

const std::vector<MeasurementFacts>& measurementTypes() {
    // Built on the first call and not changed afterwards, so references into the list stay valid
    // for the rest of the run.
    static const std::vector<MeasurementFacts> types = build();
    return types;
}

// An unknown name throws with that name as its text, so a misspelt type ends the test instead of
// skipping its checks.
const MeasurementFacts& facts(const std::string& name) {
    for (const MeasurementFacts& type : measurementTypes()) {
        if (type.name == name) return type;
    }
    throw std::out_of_range(name);
}

// The encoded width of one member. A string has no fixed width and gives 0, as does any unknown
// letter.
std::size_t widthOf(char kind) {
    switch (kind) {
        case 'b': case 'o': return 1;
        case 'h': return 2;
        case 'u': return 4;
        case 'L': case 'd': return 8;
        default: return 0;
    }
}

void fillSample(const MeasurementFacts& type, void* sample, std::size_t stringLength, int seed) {
    // The seed advances with each member, so neighbours of the same kind get different values and
    // swapped members are noticed.
    for (std::size_t i = 0; i < type.table->memberCount; ++i, ++seed) {
        const MemberInfo& member = type.table->members[i];
        void* at = member.access(sample);
        const auto s = static_cast<unsigned>(seed);
        switch (member.kind) {
            case MemberKind::Bool: *static_cast<bool*>(at) = seed % 2 == 1; break;
            // The top bit is set, so an octet read as signed would turn out negative: seed 1 gives
            // 0x81, which is 129.
            case MemberKind::Octet: *static_cast<std::uint8_t*>(at) = static_cast<std::uint8_t>(0x80 | s); break;
            case MemberKind::Int16: *static_cast<std::int16_t*>(at) = static_cast<std::int16_t>(-0x4000 - seed); break;
            // Seed 1 gives 0x80000101. The octets are not symmetric, so a wrong byte order changes
            // the value.
            case MemberKind::UInt32: *static_cast<std::uint32_t*>(at) = 0x80000000u | (s << 8) | s; break;
            case MemberKind::UInt64:
                *static_cast<std::uint64_t*>(at) = 0x8000000000000000ull | (std::uint64_t{s} << 40) | s;
                break;
            // A quarter is exact in binary, so the values survive an == comparison.
            case MemberKind::Double: *static_cast<double*>(at) = seed + 0.25; break;
            case MemberKind::String:
                *static_cast<std::string*>(at) = std::string(stringLength, static_cast<char>('a' + seed % 26));
                break;
            // A kind without a pattern throws, because a member left at its default could pass a
            // comparison unnoticed.
            default: throw std::logic_error(std::string("member kind not used by keshxolif: ") + member.name);
        }
    }
}

// Sets every member to one end of its range. The low end is 0 for the unsigned kinds but -32768
// for int16, and the doubles are a case of their own.
void fillExtremes(const MeasurementFacts& type, void* sample, bool high) {
    for (std::size_t i = 0; i < type.table->memberCount; ++i) {
        const MemberInfo& member = type.table->members[i];
        void* at = member.access(sample);
        switch (member.kind) {
            case MemberKind::Bool: *static_cast<bool*>(at) = high; break;
            case MemberKind::Octet: *static_cast<std::uint8_t*>(at) = high ? 255 : 0; break;
            case MemberKind::Int16:
                *static_cast<std::int16_t*>(at) =
                    high ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int16_t>::min();
                break;
            case MemberKind::UInt32: *static_cast<std::uint32_t*>(at) = high ? UINT32_MAX : 0; break;
            case MemberKind::UInt64: *static_cast<std::uint64_t*>(at) = high ? UINT64_MAX : 0; break;
            case MemberKind::Double: {
                // The high pattern is the largest finite double. The low one is -0.0 and not the
                // most negative value: it equals 0.0 under ==, so only its bits show whether the
                // sign survived.
                const std::uint64_t bits = high ? 0x7FEFFFFFFFFFFFFFull : 0x8000000000000000ull;
                std::memcpy(at, &bits, sizeof bits);
                break;
            }
            // 255 characters is the length that the stated maximum counts, and the low end is the
            // empty string.
            case MemberKind::String: *static_cast<std::string*>(at) = high ? std::string(255, '~') : std::string(); break;
            default: throw std::logic_error(std::string("member kind not used by keshxolif: ") + member.name);
        }
    }
}

}  // namespace kesh::ddsxoltest
