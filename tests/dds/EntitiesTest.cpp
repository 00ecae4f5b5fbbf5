// The helpers between abstract values and DDS views, beside the vyn helpers
// of the same names in one unit, and the data-entity entry points as the DDS
// plug-in reaches them.
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsEntryPoints.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/vyn/KeshifVynImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/VynObtainImpl.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>
#include <tavo/ps/internal/VynBasePubSub.hpp>

#include <kesh/testing/LogCapture.hpp>

#include <gtest/gtest.h>

namespace view = generated::ddsimpl::keshif;
namespace dds_ = generated::dds_;
namespace ps = quon::tavo::ps;

namespace {

// Compared word for word with both the exception's text and the logged message.
const char* const NOT_DDS = "Data type for instance or value is incorrect. Not a DDS supported type";

// Its dynamic type is not view::GpSv itself, so a check for the exact type would refuse it where a
// dynamic_cast accepts it.
class DerivedView : public view::GpSv {};

}  // namespace

// The foreign object implements the same abstract GpSv, so the call compiles and the refusal can
// only come at run time.
TEST(DdsEntities, ObtainImplRefusesOtherImplementationsAndLogsOnTheCallersLogger) {
    keshif::vyn::GpSvImpl foreign;
    auto logger = quon::tavo::logging::getLogger("korr.tavo.dds.publisher");
    {
        // Each block has a capture of its own, so the events counted in one are not mixed with
        // those of the other.
        kesh::testing::LogCapture log("korr.tavo.dds.publisher");
        try {
            ps::dds::obtainImpl<keshif::GpSv, view::GpSv>(static_cast<const keshif::GpSv&>(foreign), logger);
            FAIL() << "accepted";
        } catch (const quon::tavo::IllegalStateException& e) {
            EXPECT_STREQ(e.what(), NOT_DDS);
        }
        ASSERT_EQ(log.events().size(), 1u);
        EXPECT_EQ(log.events()[0].first, log4cplus::ERROR_LOG_LEVEL);
        EXPECT_EQ(log.events()[0].second, NOT_DDS);
    }
    {
        // With the threshold at FATAL the ERROR message is dropped, yet the exception must still
        // come: refusing does not depend on logging. This call also passes a non-const reference,
        // where the first passed a const one.
        kesh::testing::LogCapture log("korr.tavo.dds.publisher", log4cplus::FATAL_LOG_LEVEL);
        EXPECT_THROW((ps::dds::obtainImpl<keshif::GpSv, view::GpSv>(static_cast<keshif::GpSv&>(foreign), logger)),
                     quon::tavo::IllegalStateException);
        EXPECT_TRUE(log.events().empty());
    }
    // The vyn helper of the same name, in the same unit, refuses the DDS view.
    view::GpSv own;
    // The extra parentheses keep the macro from splitting its argument at the comma between the
    // template arguments.
    EXPECT_THROW((ps::vyn::obtainImpl<keshif::GpSv, keshif::vyn::GpSvImpl>(own, logger)),
                 quon::tavo::IllegalStateException);
    EXPECT_NE((ps::vyn::createDataEntityInternal<keshif::GpSv, keshif::vyn::GpSvImpl>()), nullptr);
}

TEST(DdsEntities, ObtainImplReturnsTheVeryObjectWhateverItsSample) {
    auto logger = quon::tavo::logging::getLogger("korr.tavo.dds.subscriber");
    DerivedView derived;
    keshif::GpSv& value = derived;
    // The address shows that no copy is made, and the write through the view is then read back
    // through the abstract reference.
    view::GpSv& impl = ps::dds::obtainImpl<keshif::GpSv, view::GpSv>(value, logger);
    EXPECT_EQ(&impl, &derived);
    impl.setState("through the view");
    EXPECT_EQ(value.getState(), "through the view");

    dds_::keshif::GpSv lent;
    // The view borrows a sample on the stack, so its pointer needs the deleter that does nothing;
    // one that deletes would free stack memory. The sample is declared first and so outlives the
    // view.
    view::GpSv borrowing(quon::tavo::icd::dds::SamplePtr<dds_::keshif::GpSv>(
        &lent, &quon::tavo::icd::dds::noOpDeleter<dds_::keshif::GpSv>));
    const keshif::GpSv& constValue = borrowing;
    EXPECT_EQ(&(ps::dds::obtainImpl<keshif::GpSv, view::GpSv>(constValue, logger)), &borrowing);
}

TEST(DdsEntities, CreatedEntitiesOwnTheirSamples) {
    auto first = ps::dds::createDataEntityInternal<keshif::GpSv, view::GpSv>();
    auto second = ps::dds::createDataEntityInternal<keshif::GpSv, view::GpSv>();
    first->setState("first");
    EXPECT_EQ(second->getState(), "");

    // Declared outside the block so that both outlive the received sample and can be read after it
    // is gone.
    std::shared_ptr<keshif::GpTarget> entity;
    std::shared_ptr<keshif::GpTargetProbe> probe;
    {
        dds_::keshif::GpTarget received;
        received.gp()[1].mode() = "received";
        received.common().display_value() = "";
        // The entity must hold a copy: below, a change to the sample does not reach the entity,
        // nor one to the entity the sample.
        entity = ps::dds::createDataEntityFrom<keshif::GpTarget, view::GpTarget>(received);
        probe = entity->getGp()[1];
        EXPECT_EQ(probe->getMode(), "received");
        received.gp()[1].mode() = "changed in the sample";
        EXPECT_EQ(probe->getMode(), "received");
        entity->getCommon()->setDisplay_value("changed in the entity");
        EXPECT_EQ(received.common().display_value(), "");
    }
    // The received sample no longer exists here, so these values can only come from the entity's
    // own storage.
    EXPECT_EQ(probe->getMode(), "received");
    EXPECT_EQ(entity->getCommon()->getDisplay_value(), "changed in the entity");
}

namespace {

// A failed ASSERT returns from this helper only, so the pairs after a failing one are still
// checked.
template <typename T, typename ST>
void expectEntryPointMakesEmptyViews(quon::tavo::KorrFactory& factory, const quon::tavo::Uri& uri) {
    const std::shared_ptr<T> first = factory.createDataEntity<T>(uri);
    const std::shared_ptr<T> second = factory.createDataEntity<T>(uri);
    ASSERT_TRUE(first);
    ASSERT_NE(first, second);
    const ST* impl = dynamic_cast<const ST*>(first.get());
    ASSERT_NE(impl, nullptr) << quon::tavo::TavoTypeTraits<T, true>::name;
    EXPECT_EQ(*impl->getDdsSample(), typename ST::DdsType()) << quon::tavo::TavoTypeTraits<T, true>::name;
    // Two distinct views could still share one sample, which the comparison of the entities above
    // would not show.
    EXPECT_NE(impl->getDdsSample(), dynamic_cast<const ST&>(*second).getDdsSample());
}

// The abstract types belong to the struct and the views to its function, because one explicit
// argument list could not tell where the first pack ends. Both expand in step, the nth type with
// the nth view; lists of different lengths do not compile.
template <typename... Pairs>
struct EntryPoints {
    template <typename... Views>
    static void check(quon::tavo::KorrFactory& factory, const quon::tavo::Uri& uri) {
        (expectEntryPointMakesEmptyViews<Pairs, Views>(factory, uri), ...);
    }
};

}  // namespace

TEST(DdsEntities, EveryDataEntityEntryPointMakesANewEmptyView) {
    quon::tavo::KorrFactory factory;
    // Gives a domain from 1 to 200 by process id, so that tests running side by side seldom share
    // one: process 1234 gets 34 + 1 = 35.
    const quon::tavo::Uri uri("dds.ps://" + std::to_string(getpid() % 200 + 1) + "/entities");
    EntryPoints<keshif::ObpSv, keshif::GpSv, keshif::CwmSv, keshif::CplcSv, keshif::CsSv, keshif::HmpsSv,
                keshif::PacSv, keshif::GpTargetTel, keshif::GpTargetProbe, keshif::GpTarget,
                keshif::GpForwardCommand, keshif::GpXY, keshif::GpNamedPos, keshif::GpRaw, keshif::HmpsYZ,
                keshif::GuideStarArgs, keshif::TargetArgs, keshif::XY, keshif::GpHierarchyArgs,
                keshif::RecordingAxesArgs>::
        check<view::ObpSv, view::GpSv, view::CwmSv, view::CplcSv, view::CsSv, view::HmpsSv, view::PacSv,
              view::GpTargetTel, view::GpTargetProbe, view::GpTarget, view::GpForwardCommand, view::GpXY,
              view::GpNamedPos, view::GpRaw, view::HmpsYZ, view::GuideStarArgs, view::TargetArgs, view::XY,
              view::GpHierarchyArgs, view::RecordingAxesArgs>(factory, uri);

    // Nested members have to exist in a new entity already, so that callers can fill them without
    // creating them first; the probe array has its full three elements.
    auto target = factory.createDataEntity<keshif::GpTarget>(uri);
    EXPECT_TRUE(target->getCommon());
    EXPECT_TRUE(target->getTel());
    EXPECT_EQ(target->getGp().size(), 3u);
    EXPECT_TRUE(factory.createDataEntity<keshif::GpSv>(uri)->getCommon());
    EXPECT_TRUE(factory.createDataEntity<keshif::RecordingAxesArgs>(uri)->getStart_time());
}
