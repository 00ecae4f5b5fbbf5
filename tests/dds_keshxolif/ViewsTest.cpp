// The DDS views of the measurement types: every accessor of every view reads
// and writes its own field with its own width (the abstract copy through a
// vyn entity and back, at the extremes of each kind), and a view over a lent
// sample writes into it while its clone owns a copy.
#include "KeshxolifDdsTypes.hpp"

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

#define KESH_ROW(T) {#T, &roundTrip<keshxolif::T, view::T, keshxolif::vyn::T##Impl>}
const std::vector<std::pair<std::string, void (*)(const std::string&, Fill)>> kRoundTrips = {
    KESH_ROW(ObpMeasurements), KESH_ROW(GpMeasurements), KESH_ROW(CwmMeasurements),
    KESH_ROW(CplcMeasurements), KESH_ROW(CamMeasurements), KESH_ROW(CsMeasurements),
    KESH_ROW(HmpsMeasurements), KESH_ROW(PacMeasurements),
};
#undef KESH_ROW

}  // namespace

TEST(KeshxolifDdsViews, EveryMemberOfEveryViewThroughAVynEntityAndBack) {
    for (const auto& row : kRoundTrips) {
        for (Fill fill : {Fill::Seeded, Fill::Low, Fill::High}) row.second(row.first, fill);
    }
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
