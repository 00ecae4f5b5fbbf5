// The DDS entity views of keshif: in place over one sample, nested views that
// stay the same objects, the fixed array's rules, the owned and borrowed
// samples, and the copy through the abstract types.
#include <keshif/ddsimpl/GpHierarchyArgs.hpp>
#include <keshif/ddsimpl/GpSv.hpp>
#include <keshif/ddsimpl/GpTarget.hpp>
#include <keshif/ddsimpl/GpXY.hpp>
#include <keshif/ddsimpl/RecordingAxesArgs.hpp>

#include <gtest/gtest.h>
#include <kesh/testing/Expect.hpp>

#include <functional>
#include <stdexcept>

namespace view = generated::ddsimpl::keshif;
namespace dds_ = generated::dds_;
using TimestampView = generated::ddsimpl::quon::tavo::types::Timestamp;
using ::quon::tavo::icd::dds::noOpDeleter;
using ::quon::tavo::icd::dds::SamplePtr;

namespace {

using kesh::testing::errorOf;

// Gives each numeric member a different offset from base, so two members swapped in a copy show up
// as wrong numbers: base 10 gives x 13 and trom 18. Later expectations rely on x being base + 3.
// It writes through the abstract type, so it serves any implementation of a probe.
void setProbe(::keshif::GpTargetProbe& probe, double base, const std::string& mode) {
    probe.setMode(mode);
    probe.setRa_icrs(base + 1);
    probe.setDec_icrs(base + 2);
    probe.setIs_valid_ra_dec(true);
    probe.setX(base + 3);
    probe.setY(base + 4);
    probe.setAz(base + 5);
    probe.setSar(base + 6);
    probe.setPom(base + 7);
    probe.setTrom(base + 8);
}

// A GpTarget of the application's own, whose gp holds as many probes as asked.
class ShortTarget : public ::keshif::GpTarget {
public:
    // Needs at least one probe, since front() on an empty vector is undefined. Only the first
    // probe is filled; the others keep their defaults.
    explicit ShortTarget(std::size_t probes) {
        for (std::size_t i = 0; i < probes; ++i) gp_.push_back(std::make_shared<view::GpTargetProbe>());
        setProbe(*gp_.front(), 100, "short");
        // common_ is a complete view that lends this class its common and tel. Its own gp is not
        // used, because getGp returns gp_ instead.
        common_.getCommon()->setDisplay_value("from short");
        common_.getTel()->setXins(42);
    }
    std::unique_ptr<::keshif::GpTarget> clone() const override { return nullptr; }
    bool keyEquals(const ::keshif::GpTarget&) const override { return false; }
    std::unique_ptr<::keshif::GpTarget> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
    std::shared_ptr<::vuqif::CommonSvParameters> getCommon() const override { return common_.getCommon(); }
    // The setters ignore their argument, so what a source holds is settled by its constructor,
    // apart from changes made through the pointers its getters hand out.
    void setCommon(const std::shared_ptr<::vuqif::CommonSvParameters>&) override {}
    std::shared_ptr<::keshif::GpTargetTel> getTel() const override { return common_.getTel(); }
    void setTel(const std::shared_ptr<::keshif::GpTargetTel>&) override {}
    // The returned vector is a copy but shares the probes. Its length is whatever the constructor
    // was given, which lets it break the view's rule of exactly three.
    std::vector<std::shared_ptr<::keshif::GpTargetProbe>> getGp() const override { return gp_; }
    void setGp(const std::vector<std::shared_ptr<::keshif::GpTargetProbe>>&) override {}

private:
    view::GpTarget common_;
    std::vector<std::shared_ptr<::keshif::GpTargetProbe>> gp_;
};

}  // namespace

TEST(DdsViews, DefaultsAreReadFromAFreshOwnedSample) {
    view::GpSv sv;
    EXPECT_EQ(sv.getState(), "");
    EXPECT_FALSE(sv.getDegraded());
    EXPECT_EQ(sv.getTgt_y_gp_c(), 0.0);
    ASSERT_TRUE(sv.getCommon());
    EXPECT_EQ(sv.getCommon()->getTimestamp(), 0.0);
    EXPECT_FALSE(sv.getCommon()->getQuality());
    EXPECT_EQ(sv.getCommon()->getDisplay_value(), "");

    EXPECT_EQ(view::GpXY().getId(), ::keshif::GuideProbeId::A);

    view::GpTarget target;
    const auto gp = target.getGp();
    // The array has its three elements before anything is set. The assertion stops the test on
    // another size.
    ASSERT_EQ(gp.size(), 3u);
    for (const auto& probe : gp) {
        EXPECT_EQ(probe->getMode(), "");
        EXPECT_EQ(probe->getTrom(), 0.0);
    }
    EXPECT_EQ(view::RecordingAxesArgs().getStart_time()->getTimestamp(), 0.0);
}

TEST(DdsViews, AccessorsWorkInPlaceOnTheSample) {
    view::GpSv sv;
    auto common = sv.getCommon();
    // Comparing shared pointers compares addresses, so this demands the same nested object on each
    // call, not merely equal content.
    EXPECT_EQ(sv.getCommon(), common);
    common->setQuality(true);
    sv.setState("tracking");
    // Reading the sample directly shows that both setters wrote to it, the nested one included,
    // with no step to flush values.
    EXPECT_TRUE(sv.getDdsSample()->common().quality());
    EXPECT_EQ(sv.getDdsSample()->state(), "tracking");
    auto clone = sv.clone();
    EXPECT_TRUE(clone->getCommon()->getQuality());

    view::GpTarget target;
    const auto gp = target.getGp();
    EXPECT_EQ(target.getGp(), gp);
    gp[1]->setX(5.0);
    EXPECT_EQ(target.getDdsSample()->gp()[1].x(), 5.0);
    // The neighbours must stay at 0, which would fail if the three probe views shared one element
    // or an index were off.
    EXPECT_EQ(target.getDdsSample()->gp()[0].x(), 0.0);
    EXPECT_EQ(target.getDdsSample()->gp()[2].x(), 0.0);
}

TEST(DdsViews, Int8MembersTravelAsOctets) {
    // Each pair is the value and its octet modulo 256: -1 becomes 256 - 1 = 255 and -128 becomes
    // 256 - 128 = 128, while 0 to 127 stay as they are.
    const std::pair<int8_t, unsigned char> cases[] = {{-1, 255}, {-128, 128}, {127, 127}, {0, 0}};
    view::GpHierarchyArgs args;
    for (const auto& [value, octet] : cases) {
        args.setA(value);
        EXPECT_EQ(args.getDdsSample()->a(), octet);
        EXPECT_EQ(args.getA(), value);
    }
    // Writes the octet past the view, so the getter's conversion back to a signed value is tested
    // without help from the setter.
    args.getDdsSample()->c() = 255;
    EXPECT_EQ(args.getC(), -1);
}

TEST(DdsViews, EnumerationNumbersAreKeptUnchecked) {
    view::GpXY xy;
    // The number passes through both conversions unchanged, so code that switches on an id taken
    // from a view must expect numbers without an enumerator.
    xy.setId(static_cast<::keshif::GuideProbeId>(7));
    EXPECT_EQ(static_cast<int>(xy.getDdsSample()->id()), 7);
    EXPECT_EQ(static_cast<unsigned>(xy.getId()), 7u);
    xy.setId(::keshif::GuideProbeId::C);
    EXPECT_EQ(xy.getDdsSample()->id(), dds_::keshif::GuideProbeId::C);
}

TEST(DdsViews, NestedSettersCopyValuesIntoTheSameNestedView) {
    view::GpSv sv;
    auto before = sv.getCommon();
    before->setTimestamp(1.5);
    before->setDisplay_value("self");
    // Source and destination are the same storage here, so a setter that cleared its target before
    // copying would lose 1.5 and "self".
    sv.setCommon(sv.getCommon());
    EXPECT_EQ(sv.getCommon(), before);
    EXPECT_EQ(before->getTimestamp(), 1.5);
    EXPECT_EQ(before->getDisplay_value(), "self");

    view::GpSv other;
    auto source = other.getCommon();
    source->setTimestamp(9.0);
    source->setQuality(true);
    source->setDisplay_value("other");
    sv.setCommon(source);
    EXPECT_EQ(before->getTimestamp(), 9.0);
    EXPECT_TRUE(before->getQuality());
    EXPECT_EQ(before->getDisplay_value(), "other");
    // The setter copied values and kept no link to the source, so this change must not reach sv
    // until setCommon is called again.
    source->setDisplay_value("changed later");
    EXPECT_EQ(sv.getCommon()->getDisplay_value(), "other");

    // A null argument throws and leaves the old value in place. The view stays usable, as the next
    // assignment shows by picking up the source's later text.
    EXPECT_THROW(sv.setCommon(nullptr), std::runtime_error);
    EXPECT_EQ(sv.getCommon()->getDisplay_value(), "other");
    sv.setCommon(source);
    EXPECT_EQ(sv.getCommon()->getDisplay_value(), "changed later");

}

TEST(DdsViews, TimestampMemberCopiesTheValue) {
    view::RecordingAxesArgs recording;
    auto before = recording.getStart_time();
    auto value = std::make_shared<TimestampView>();
    value->setTimestamp(12.5);
    recording.setStart_time(value);
    EXPECT_EQ(recording.getStart_time()->getTimestamp(), 12.5);
    EXPECT_EQ(recording.getDdsSample()->start_time().timestamp(), 12.5);
    // The view fetched before the assignment shows the new value, because the setter fills the
    // existing nested view instead of replacing it.
    EXPECT_EQ(before->getTimestamp(), 12.5);
    EXPECT_EQ(recording.getStart_time(), before);
    EXPECT_THROW(recording.setStart_time(nullptr), std::runtime_error);
}

TEST(DdsViews, FixedArrayOfWrongSizeOrWithAnEmptyEntryChangesNothing) {
    view::GpTarget target;
    const auto before = target.getGp();
    setProbe(*before[0], 10, "zero");
    setProbe(*before[2], 30, "two");
    // Empty, one too few and one too many. The new probes have an empty mode, so copying even one
    // before the size check would wipe "zero".
    for (std::size_t count : {0u, 2u, 4u}) {
        std::vector<std::shared_ptr<::keshif::GpTargetProbe>> values;
        for (std::size_t i = 0; i < count; ++i) values.push_back(std::make_shared<view::GpTargetProbe>());
        EXPECT_EQ(errorOf([&] { target.setGp(values); }), "invalid size for fixed array") << count;
        EXPECT_EQ(target.getGp(), before);
        EXPECT_EQ(before[0]->getMode(), "zero");
        EXPECT_EQ(target.getDdsSample()->gp()[2].mode(), "two");
    }
    auto withEmpty = before;
    // The other entries are the target's own probes, so copying them would alter no value. The
    // unchanged view pointers are the telling check, since a successful setGp replaces them.
    withEmpty[1] = nullptr;
    EXPECT_THROW(target.setGp(withEmpty), std::runtime_error);
    EXPECT_EQ(target.getGp(), before);
    EXPECT_EQ(target.getDdsSample()->gp()[0].x(), 13.0);
}

TEST(DdsViews, FixedArrayAssignmentCopiesInIndexOrderIntoNewViews) {
    view::GpTarget target;
    const auto before = target.getGp();
    std::vector<std::shared_ptr<::keshif::GpTargetProbe>> values;
    for (int i = 0; i < 3; ++i) {
        values.push_back(std::make_shared<view::GpTargetProbe>());
        setProbe(*values.back(), 10.0 * i, "probe" + std::to_string(i));
    }
    target.setGp(values);
    const auto after = target.getGp();
    for (int i = 0; i < 3; ++i) {
        // Unlike setCommon, setGp replaces the view objects, so a pointer kept from getGp no
        // longer equals the current one afterwards.
        EXPECT_NE(after[i], before[i]);
        EXPECT_EQ(after[i]->getMode(), "probe" + std::to_string(i));
        // Views from before show the same elements, hence the new values.
        EXPECT_EQ(before[i]->getMode(), "probe" + std::to_string(i));
    }

    // Each element is copied onto itself, so the x values stay 3, 13 and 23.
    target.setGp(target.getGp());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(target.getGp()[i]->getX(), 10.0 * i + 3);

    // The view's own probes in the order 1, 0, 2: element 1 then receives
    // what element 0 holds by then.
    const auto own = target.getGp();
    target.setGp({own[1], own[0], own[2]});
    // Element 0 takes "probe1" from element 1, then element 1 reads element 0, which is "probe1"
    // by now. "probe0" is lost: reordering a view's own probes needs separate copies first.
    EXPECT_EQ(target.getDdsSample()->gp()[0].mode(), "probe1");
    EXPECT_EQ(target.getDdsSample()->gp()[1].mode(), "probe1");
    EXPECT_EQ(target.getDdsSample()->gp()[2].mode(), "probe2");
}

TEST(DdsViews, AbstractCopyOfAShortArrayFailsAfterTheNestedMembers) {
    view::GpTarget target;
    ShortTarget source(2);
    ::keshif::GpTarget& abstractTarget = target;
    // Assigning through the base reference takes the abstract route, which reads the source by its
    // getters. Two probes fail the size rule only after common and tel were copied, so a caller
    // who catches the error holds a mix of old and new.
    EXPECT_EQ(errorOf([&] { abstractTarget = source; }), "invalid size for fixed array");
    EXPECT_EQ(target.getCommon()->getDisplay_value(), "from short");
    EXPECT_EQ(target.getTel()->getXins(), 42.0);
    // No probe was copied, although the source's first one was filled: the size is checked before
    // any element is written.
    EXPECT_EQ(target.getGp()[0]->getMode(), "");

    ShortTarget full(3);
    abstractTarget = full;
    EXPECT_EQ(target.getGp()[0]->getMode(), "short");
}

TEST(DdsViews, AssignmentFromASampleCopiesEveryMember) {
    dds_::keshif::GpTarget sample;
    sample.common().display_value() = "received";
    sample.common().quality() = true;
    sample.tel().yins() = 7.5;
    sample.gp()[2].mode() = "last";
    sample.gp()[2].pom() = 3.25;

    view::GpTarget target;
    const auto common = target.getCommon();
    const auto gpBefore = target.getGp();
    target = sample;
    EXPECT_EQ(common->getDisplay_value(), "received");
    EXPECT_TRUE(target.getCommon()->getQuality());
    EXPECT_EQ(target.getTel()->getYins(), 7.5);
    const auto gpAfter = target.getGp();
    // Assigning a sample renews the probe views as setGp does, while the common view fetched
    // earlier stays in use. The old probe views still read the new values.
    EXPECT_NE(gpAfter[2], gpBefore[2]);
    EXPECT_EQ(gpAfter[2]->getMode(), "last");
    EXPECT_EQ(gpBefore[2]->getPom(), 3.25);
    // Compares whole samples, so members this test never set are covered too.
    EXPECT_EQ(*target.getDdsSample(), sample);

    sample.gp()[2].mode() = "changed";
    EXPECT_EQ(gpAfter[2]->getMode(), "last");
}

TEST(DdsViews, CloneOwnsACopyAndCloneKeyIsADefaultView) {
    dds_::keshif::GpSv lent;
    lent.state() = "lent";
    std::unique_ptr<::keshif::GpSv> clone;
    {
        // The deleter does nothing because lent lives on the stack. The view writes straight into
        // it, so lent must outlive the view.
        view::GpSv borrowing(SamplePtr<dds_::keshif::GpSv>(&lent, &noOpDeleter<dds_::keshif::GpSv>));
        // Cloned before setState, so the clone must keep "lent" whatever later happens to the
        // borrowed sample.
        clone = borrowing.clone();
        borrowing.setState("changed");
        // The type has no key, so keyEquals is false even for a view compared with itself.
        EXPECT_FALSE(borrowing.keyEquals(borrowing));
        EXPECT_FALSE(borrowing.hasKey());
        EXPECT_EQ(borrowing.cloneKey()->getState(), "");
    }
    EXPECT_EQ(lent.state(), "changed");
    lent.state() = "gone";
    EXPECT_EQ(clone->getState(), "lent");
}

TEST(DdsViews, MoveAssignmentRebindsAndSelfMoveKeepsTheSample) {
    dds_::keshif::GpSv lent;
    lent.state() = "lent";
    view::GpSv owning;
    owning.setState("owned");
    {
        view::GpSv borrowing(SamplePtr<dds_::keshif::GpSv>(&lent, &noOpDeleter<dds_::keshif::GpSv>));
        auto oldCommon = borrowing.getCommon();
        borrowing = std::move(owning);
        EXPECT_EQ(borrowing.getState(), "owned");
        // The moved-from view has no sample left, so nothing else is asked of it here.
        EXPECT_EQ(owning.getDdsSample(), nullptr);
        // The move rebinds the view and does not write "owned" through to the borrowed sample.
        EXPECT_EQ(lent.state(), "lent");
        // The nested view of the old binding keeps showing what it showed.
        EXPECT_EQ(oldCommon->getDisplay_value(), "");

        view::GpSv& alias = borrowing;
        // An ordinary move leaves its source without a sample. Here source and destination are one
        // object, so it must keep its binding instead.
        borrowing = std::move(alias);
        EXPECT_EQ(borrowing.getState(), "owned");
        borrowing.getCommon()->setDisplay_value("still bound");
        EXPECT_EQ(borrowing.getDdsSample()->common().display_value(), "still bound");
    }
    EXPECT_EQ(lent.state(), "lent");
}

TEST(DdsViews, NestedViewsOutlivingTheirParentNeverReachItsReleasedSample) {
    std::shared_ptr<::vuqif::CommonSvParameters> common;
    std::vector<std::shared_ptr<::keshif::GpTargetProbe>> retired;
    std::vector<std::shared_ptr<::keshif::GpTargetProbe>> current;
    {
        view::GpTarget target;
        common = target.getCommon();
        common->setDisplay_value("last value");
        retired = target.getGp();
        setProbe(*retired[0], 1, "first");
        // Retires the first set of probe views while keeping their values, so the test holds both
        // replaced and current views when the parent goes.
        target.setGp(target.getGp());
        current = target.getGp();
        setProbe(*current[1], 2, "second");
    }
    // The parent is destroyed by now, yet each nested view still reads its last value.
    EXPECT_EQ(common->getDisplay_value(), "last value");
    EXPECT_EQ(retired[0]->getMode(), "first");
    EXPECT_EQ(current[1]->getMode(), "second");
    // Writing must work as well, not only reading what was left behind.
    current[1]->setMode("written after");
    EXPECT_EQ(current[1]->getMode(), "written after");
}
