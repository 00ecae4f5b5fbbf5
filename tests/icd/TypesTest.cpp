// Applications compile against the abstract types of both interfaces alone;
// most of what matters here is checked by the compiler.
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTypes.hpp>

namespace {

// Deduction accepts a pointer to a const member function only. A non-const accessor is therefore a
// compile error rather than a false result.
template <typename C, typename R, typename... A>
constexpr bool isConstGetter(R (C::*)(A...) const) { return sizeof...(A) == 0; }

// Accessor signatures follow the member types: scalars and enumerations by
// value, strings, pointers and vectors by const reference.
static_assert(std::is_same_v<decltype(&keshif::GpSv::getCommon),
                             std::shared_ptr<vuqif::CommonSvParameters> (keshif::GpSv::*)() const>);
// Comparing the whole member pointer type fixes the constness, the parameter and the result at
// once. Taking the address also requires that the name is not overloaded. Shared pointers go in by
// const reference, while the getter above hands back its own copy.
static_assert(std::is_same_v<decltype(&keshif::GpSv::setCommon),
                             void (keshif::GpSv::*)(const std::shared_ptr<vuqif::CommonSvParameters>&)>);
static_assert(std::is_same_v<decltype(&keshif::GpSv::setDegraded), void (keshif::GpSv::*)(bool)>);
static_assert(std::is_same_v<decltype(&keshif::GpSv::setState), void (keshif::GpSv::*)(const std::string&)>);
// The vector comes back by value, so a caller that changes the result does not change the target.
static_assert(std::is_same_v<decltype(&keshif::GpTarget::getGp),
                             std::vector<std::shared_ptr<keshif::GpTargetProbe>> (keshif::GpTarget::*)() const>);
static_assert(std::is_same_v<decltype(&keshif::GpTargetProbe::getIs_valid_ra_dec), bool (keshif::GpTargetProbe::*)() const>);
static_assert(std::is_same_v<decltype(&keshif::GpForwardCommand::setCommand_id),
                             void (keshif::GpForwardCommand::*)(keshif::GpForwardedCommandId)>);
// The exact width matters from here on: `int8_t`, `int16_t`, `uint8_t` and `uint64_t` members must
// not widen to `int` or to each other.
static_assert(std::is_same_v<decltype(&keshif::GpHierarchyArgs::getA), int8_t (keshif::GpHierarchyArgs::*)() const>);
static_assert(std::is_same_v<decltype(&keshif::RecordingAxesArgs::setStart_time),
                             void (keshif::RecordingAxesArgs::*)(const std::shared_ptr<quon::tavo::types::Timestamp>&)>);
static_assert(std::is_same_v<decltype(&pomif::RecStatus::getDpFiles), std::vector<std::string> (pomif::RecStatus::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::ObpMeasurements::getObp), std::string (keshxolif::ObpMeasurements::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::PacMeasurements::setPac), void (keshxolif::PacMeasurements::*)(double)>);
static_assert(std::is_same_v<decltype(&keshxolif::GpMeasurements::getSensorArmA_Azimuth_Feedback_Pos_Actual),
                             double (keshxolif::GpMeasurements::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::GpMeasurements::getOpticsBoxC_PickOffMirror_Feedback_Axis_State),
                             int16_t (keshxolif::GpMeasurements::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::HmpsMeasurements::getHmpsZ_Feedback_EncHead_Actual),
                             uint64_t (keshxolif::HmpsMeasurements::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::HmpsMeasurements::getHmpsY_Feedback_Axis_Status),
                             int16_t (keshxolif::HmpsMeasurements::*)() const>);
static_assert(std::is_same_v<decltype(&keshxolif::CsMeasurements::getCalibrationSourceSelection_Feedback_Error_Code),
                             uint8_t (keshxolif::CsMeasurements::*)() const>);
// This form checks constness and the empty parameter list and leaves the result type open.
static_assert(isConstGetter(&keshif::XY::getX));

static_assert(std::is_abstract_v<keshif::GpSv> && std::is_abstract_v<keshxolif::CsMeasurements>);
// `is_base_of` also accepts indirect bases, so a class in between would not break these two
// checks.
static_assert(std::is_base_of_v<quon::tavo::ps::DataEntity<keshif::GpSv>, keshif::GpSv>);
static_assert(std::is_base_of_v<quon::tavo::ps::DataEntityBase, keshxolif::GpMeasurements>);

// With `unsigned int` underneath, the casts below lose nothing.
static_assert(std::is_same_v<std::underlying_type_t<keshif::GuideProbeId>, unsigned int>);
static_assert(std::is_same_v<std::underlying_type_t<keshif::GpForwardedCommandId>, unsigned int>);
static_assert(static_cast<unsigned>(keshif::GuideProbeId::C) == 2);
// The checks pin both ends of two neighbouring runs, 0 to 13 and 14 to 37. An enumerator inserted
// early without a value of its own would shift the later ones, for instance 13 to 14, and fail
// here.
static_assert(static_cast<unsigned>(keshif::GpForwardedCommandId::ElectricalSystem_Ngs_EnableActiveLine) == 0);
static_assert(static_cast<unsigned>(keshif::GpForwardedCommandId::SensorArmC_DisableRadialDrive) == 13);
static_assert(static_cast<unsigned>(keshif::GpForwardedCommandId::OpticsBoxA_EnablePickOffMirrorDrive) == 14);
static_assert(static_cast<unsigned>(keshif::GpForwardedCommandId::OpticsBoxC_DisablePupilYDrive) == 37);
static_assert(static_cast<unsigned>(pomif::RecStatusNames::Undefined) == 5);

// Command interfaces: the four flavours and their results.
static_assert(std::is_convertible_v<keshif::GpCmdsSync*, keshif::GpCmds*>);
// Pointer conversion is stricter than `is_base_of`: the base must be public and unambiguous.
// GpCmdsAsync has to pass as the asynchronous interface and as a client entity, which plain GpCmds
// must not.
static_assert(std::is_convertible_v<keshif::GpCmdsAsync*, keshif::AsyncGpCmds*>);
static_assert(std::is_convertible_v<keshif::GpCmdsAsync*, quon::tavo::rr::ClientRrEntity*>);
static_assert(std::is_convertible_v<keshif::AsyncGpCmds*, quon::tavo::rr::RrEntity*>);
static_assert(!std::is_convertible_v<keshif::GpCmds*, quon::tavo::rr::ClientRrEntity*>);
// `declval` supplies a reference without an object, so a call on an abstract interface can be
// typed without being run.
static_assert(std::is_same_v<decltype(std::declval<keshif::RecCmds&>().RecPause()), std::shared_ptr<pomif::RecStatus>>);
// `nullptr` merely has to convert to the parameter type, since the call is not evaluated.
static_assert(std::is_same_v<decltype(std::declval<keshif::AsyncRecCmds&>().RecStart(nullptr)),
                             boost::future<std::shared_ptr<pomif::RecStatus>>>);
static_assert(std::is_same_v<decltype(std::declval<keshif::GpCmds&>().StopFollowingTrajectory(keshif::GuideProbeId::A)),
                             std::string>);
static_assert(std::is_same_v<decltype(&keshif::AsyncHmpsCmds::MoveTo),
                             quon::tavo::future<std::string> (keshif::AsyncHmpsCmds::*)(const std::shared_ptr<keshif::HmpsYZ>&)>);
static_assert(std::is_same_v<decltype(&keshif::DcsCmds::GetConfig), std::string (keshif::DcsCmds::*)(const std::string&)>);

// Two unrelated implementations of XY: assignment crosses them through the accessors.
class ArrayXY : public keshif::XY {
public:
    double getX() const override { return v[0]; }
    void setX(double x) override { v[0] = x; }
    double getY() const override { return v[1]; }
    void setY(double y) override { v[1] = y; }
    std::unique_ptr<keshif::XY> clone() const override { return std::make_unique<ArrayXY>(*this); }
    // The type has no key, so even an object compared with itself gives false, in line with
    // `hasKey`.
    bool keyEquals(const keshif::XY&) const override { return false; }
    // With no key to carry over, the result is a fresh object with both values at 0, unlike
    // `clone`, which copies them.
    std::unique_ptr<keshif::XY> cloneKey() const override { return std::make_unique<ArrayXY>(); }
    bool hasKey() const override { return false; }
    double v[2] = {0, 0};
};

// Stores its values differently from ArrayXY and records each setter call by name, so the test can
// see that assignment went through the setters and in which order. Getters leave no record.
class LoggingXY : public keshif::XY {
public:
    double getX() const override { return x; }
    void setX(double value) override { x = value; calls.push_back("setX"); }
    double getY() const override { return y; }
    void setY(double value) override { y = value; calls.push_back("setY"); }
    std::unique_ptr<keshif::XY> clone() const override { return std::make_unique<LoggingXY>(*this); }
    bool keyEquals(const keshif::XY&) const override { return false; }
    std::unique_ptr<keshif::XY> cloneKey() const override { return std::make_unique<LoggingXY>(); }
    bool hasKey() const override { return false; }
    // Public, so the test can read the stored values without going through the accessors it is
    // checking.
    double x = 0, y = 0;
    std::vector<std::string> calls;
};

}  // namespace

TEST(DataTypes, AssignmentCopiesAcrossImplementationsInMemberOrder) {
    ArrayXY a;
    a.setX(1.5);
    a.setY(-2.25);
    LoggingXY b;
    // The assignment has to go through the abstract type. LoggingXY's own implicit `operator=`
    // hides the inherited one and does not accept an ArrayXY.
    keshif::XY& target = b;
    target = a;
    EXPECT_EQ(b.x, 1.5);
    EXPECT_EQ(b.y, -2.25);
    // Exactly two calls: each member is set once, x before y.
    EXPECT_EQ(b.calls, (std::vector<std::string>{"setX", "setY"}));
    // The values were copied, so a later change to the source must not show in the target.
    a.setX(9);
    EXPECT_EQ(b.x, 1.5);

    keshif::XY& back = a;
    // Negative zero compares equal to 0.0, so only the sign bit below proves that the value
    // crossed unchanged. This also runs the assignment in the other direction.
    b.setX(-0.0);
    back = b;
    EXPECT_EQ(a.v[0], 0.0);
    EXPECT_TRUE(std::signbit(a.v[0]));
}
