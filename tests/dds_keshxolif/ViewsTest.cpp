// The DDS views of the measurement types: every accessor of every view reads
// and writes its own field with its own width (the abstract copy through a
// vyn entity and back, at the extremes of each kind), the data-entity entry
// points give default views of their own, and a view over a lent sample
// writes into it while its clone owns a copy.
#include "KeshxolifDdsTypes.hpp"

#include <keshxolif/ddsimpl/KeshxolifDdsEntryPoints.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <keshxolif/vyn/KeshxolifVynImpl.hpp>

#include <gtest/gtest.h>

#include <functional>

namespace view = generated::ddsimpl::keshxolif;
namespace xol = generated::dds_::keshxolif;
using ::quon::tavo::icd::dds::noOpDeleter;
using ::quon::tavo::icd::dds::SamplePtr;
using kesh::ddsxoltest::facts;

namespace {

enum class Fill { Seeded, Low, High };

// A lent sample filled as asked, read through a borrowing view into a vyn
// entity, and from there into a new owned view: the two samples must match.
template <typename T, typename ST, typename Vyn>
void roundTrip(const std::string& name, Fill fill) {
    using D = typename ST::DdsType;
    D lent;
    if (fill == Fill::Seeded) {
        kesh::ddsxoltest::fillSample(facts(name), &lent, 300);
    } else {
        kesh::ddsxoltest::fillExtremes(facts(name), &lent, fill == Fill::High);
    }
    ST borrowing(SamplePtr<D>(&lent, &noOpDeleter<D>));
    Vyn entity;
    static_cast<T&>(entity) = borrowing;
    ST owned;
    static_cast<T&>(owned) = entity;
    EXPECT_TRUE(*owned.getDdsSample() == lent) << name << " fill " << static_cast<int>(fill);
    EXPECT_NE(owned.getDdsSample(), &lent);
}

// Two calls of the type's data-entity entry point: default views, each
// over a sample of its own.
template <typename T, typename ST>
void freshEntities(const std::string& name, void* (*entryPoint)()) {
    std::unique_ptr<T> first(static_cast<T*>(entryPoint()));
    std::unique_ptr<T> second(static_cast<T*>(entryPoint()));
    const auto* a = dynamic_cast<const ST*>(first.get());
    const auto* b = dynamic_cast<const ST*>(second.get());
    ASSERT_TRUE(a && b) << name;
    EXPECT_TRUE(*a->getDdsSample() == typename ST::DdsType()) << name;
    EXPECT_NE(a->getDdsSample(), b->getDdsSample()) << name;
}

struct Row {
    std::string name;
    void (*roundTrip)(const std::string&, Fill);
    std::function<void()> fresh;
};

#define KESH_ROW(T)                                                                             \
    Row {                                                                                       \
        #T, &roundTrip<keshxolif::T, view::T, keshxolif::vyn::T##Impl>,                         \
            [] { freshEntities<keshxolif::T, view::T>(#T, &generated_dds_DataEntity_keshxolif_##T); } \
    }
const std::vector<Row> kRows = {
    KESH_ROW(ObpMeasurements), KESH_ROW(GpMeasurements), KESH_ROW(CwmMeasurements),
    KESH_ROW(CplcMeasurements), KESH_ROW(CamMeasurements), KESH_ROW(CsMeasurements),
    KESH_ROW(HmpsMeasurements), KESH_ROW(PacMeasurements),
};
#undef KESH_ROW

}  // namespace

TEST(KeshxolifDdsViews, EveryMemberOfEveryViewThroughAVynEntityAndBack) {
    for (const Row& row : kRows) {
        for (Fill fill : {Fill::Seeded, Fill::Low, Fill::High}) row.roundTrip(row.name, fill);
    }
}

TEST(KeshxolifDdsViews, DataEntityEntryPointsGiveDefaultViewsOfTheirOwn) {
    for (const Row& row : kRows) row.fresh();
}

TEST(KeshxolifDdsViews, ABorrowingViewWritesTheLentSampleAndItsCloneOwnsACopy) {
    xol::ObpMeasurements lent;
    lent.obp() = "lent";
    std::unique_ptr<keshxolif::ObpMeasurements> clone;
    std::unique_ptr<keshxolif::ObpMeasurements> key;
    {
        view::ObpMeasurements borrowing(SamplePtr<xol::ObpMeasurements>(&lent, &noOpDeleter<xol::ObpMeasurements>));
        clone = borrowing.clone();
        key = borrowing.cloneKey();
        borrowing.setObp("changed");
        EXPECT_FALSE(borrowing.keyEquals(borrowing));
        EXPECT_FALSE(borrowing.hasKey());

        xol::ObpMeasurements received;
        received.obp() = std::string(1000, 'r');
        view::ObpMeasurements owned;
        owned = received;
        received.obp() = "later";
        EXPECT_EQ(owned.getObp(), std::string(1000, 'r'));
    }
    EXPECT_EQ(lent.obp(), "changed");
    lent.obp() = "gone";
    EXPECT_EQ(clone->getObp(), "lent");
    EXPECT_EQ(key->getObp(), "");
}
