// Views allocate their samples without throwing and report a failure in
// their own words, leaving nothing allocated. The process's non-throwing
// allocation is replaced here so that it can be made to fail.
#include <keshif/ddsimpl/KeshifDdsEntryPoints.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>

namespace {

// Atomic because the replaced operator serves every thread of the process, while a test sets and
// clears the flag from its own.
std::atomic<bool> refuseNothrowAllocation{false};

}  // namespace

// Takes its memory from the ordinary operator new, so ordinary delete can release it. A bad_alloc
// from there must not leave a noexcept function and becomes the null that nothrow callers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (refuseNothrowAllocation.load()) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

namespace view = generated::ddsimpl::keshif;
namespace ps = quon::tavo::ps;

// Returns the text of the runtime_error that the action throws, or an empty string when it throws
// nothing. Only nothrow allocation is refused, so the exception and its text can still be
// allocated.
std::string errorWithoutSamples(const std::function<void()>& action) {
    refuseNothrowAllocation = true;
    std::string error;
    try {
        action();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    refuseNothrowAllocation = false;
    return error;
}

}  // namespace

TEST(DdsSampleAllocation, FailureIsReportedInTheBindingsWords) {
    const std::string text = "failed to create a DDS sample";
    EXPECT_EQ(errorWithoutSamples([] { view::GpTarget target; }), text);
    EXPECT_EQ(errorWithoutSamples([] { ps::dds::createDataEntityInternal<keshif::GpSv, view::GpSv>(); }), text);
    EXPECT_EQ(errorWithoutSamples([] {
                  ps::dds::createDataEntityFrom<keshif::RecordingAxesArgs, view::RecordingAxesArgs>(
                      generated::dds_::keshif::RecordingAxesArgs());
              }),
              text);
    EXPECT_EQ(errorWithoutSamples([] { generated_dds_DataEntity_keshif_GpSv(); }), text);

    // Made while allocation still works, so that below only the copies can fail.
    view::GpXY xy;
    xy.setX(1.5);
    EXPECT_EQ(errorWithoutSamples([&] { xy.clone(); }), text);
    EXPECT_EQ(errorWithoutSamples([&] { xy.cloneKey(); }), text);
    // The failed copies left the source whole: with allocation back, a clone still carries 1.5.
    EXPECT_EQ(xy.clone()->getX(), 1.5);
}
