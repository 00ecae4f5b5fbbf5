#pragma once
// keshif's data types with their vyn implementations and their type hashes,
// for the tests that go over every type and the peer processes they start.
#include <cstdint>
#include <string>

#include <keshif/KeshifTraits.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/TavoTypeTraits.hpp>

namespace datatypes {

// The type hashes are written out here, not taken from the generator's
// table, so that a wrong table shows.
template <class T, class ST, std::uint32_t Hash>
struct Row {
    using Type = T;
    using Impl = ST;
    static constexpr std::uint32_t typeHash = Hash;
    static std::string name() { return quon::tavo::TavoTypeTraits<T, true>::name; }
};

template <class... Rs>
struct RowList {};

using AllRows = RowList<
    Row<keshif::ObpSv, keshif::vyn::ObpSvImpl, 0x084e1b6du>, Row<keshif::GpSv, keshif::vyn::GpSvImpl, 0x46703fccu>,
    Row<keshif::CwmSv, keshif::vyn::CwmSvImpl, 0x9493d7c5u>, Row<keshif::CplcSv, keshif::vyn::CplcSvImpl, 0x528eb20fu>,
    Row<keshif::CsSv, keshif::vyn::CsSvImpl, 0xa02c7660u>, Row<keshif::HmpsSv, keshif::vyn::HmpsSvImpl, 0x4bd9c3d3u>,
    Row<keshif::PacSv, keshif::vyn::PacSvImpl, 0x8f528f53u>,
    Row<keshif::GpTargetTel, keshif::vyn::GpTargetTelImpl, 0x33ab4915u>,
    Row<keshif::GpTargetProbe, keshif::vyn::GpTargetProbeImpl, 0x410c42d6u>,
    Row<keshif::GpTarget, keshif::vyn::GpTargetImpl, 0xa1ccb640u>,
    Row<keshif::GpForwardCommand, keshif::vyn::GpForwardCommandImpl, 0xb7c5c76bu>,
    Row<keshif::GpXY, keshif::vyn::GpXYImpl, 0xfb8bca54u>, Row<keshif::GpNamedPos, keshif::vyn::GpNamedPosImpl, 0x926e92dau>,
    Row<keshif::GpRaw, keshif::vyn::GpRawImpl, 0x158d2a9cu>, Row<keshif::HmpsYZ, keshif::vyn::HmpsYZImpl, 0xc4aadcf1u>,
    Row<keshif::GuideStarArgs, keshif::vyn::GuideStarArgsImpl, 0x9ade0e7au>,
    Row<keshif::TargetArgs, keshif::vyn::TargetArgsImpl, 0x6c144baeu>, Row<keshif::XY, keshif::vyn::XYImpl, 0xad4ff57fu>,
    Row<keshif::GpHierarchyArgs, keshif::vyn::GpHierarchyArgsImpl, 0xf58d4386u>,
    Row<keshif::RecordingAxesArgs, keshif::vyn::RecordingAxesArgsImpl, 0xf857dd48u>>;

// Calls f(Row{}) for the row whose type is called `name`; false when none is.
template <class F, class... Rs>
bool withRow(RowList<Rs...>, const std::string& name, F&& f) {
    return ((name == Rs::name() ? (f(Rs{}), true) : false) || ...);
}

// The rows as the type list of another template, e.g. ::testing::Types.
template <template <class...> class To, class List>
struct Rebind;
template <template <class...> class To, class... Rs>
struct Rebind<To, RowList<Rs...>> {
    using type = To<Rs...>;
};

}  // namespace datatypes
