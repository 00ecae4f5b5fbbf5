#pragma once
// How a DDS entity view holds its sample: a unique pointer whose release
// function says whether the view owns the sample (ddsSampleDeleter) or shows
// one that something else owns (noOpDeleter: a loan of a data reader, or a
// member of a parent view's sample).
#include <memory>
#include <new>
#include <stdexcept>

namespace quon {
namespace tavo {
namespace icd {
namespace dds {

template <typename D>
void noOpDeleter(D* /*sample*/) noexcept {}

template <typename D>
void ddsSampleDeleter(D* sample) noexcept {
    delete sample;
}

template <typename D>
using SamplePtr = std::unique_ptr<D, void (*)(D*)>;

// The view class over the DDS struct D; each generated view specialises it,
// so that a holder knows the view to build over a member of type D.
template <typename D>
struct ViewOf;

constexpr const char* SAMPLE_ALLOCATION_FAILED = "failed to create a DDS sample";

// Samples are allocated without throwing, so that the binding reports the
// failure in its own words.
template <typename D>
D* newSample() {
    D* sample = new (std::nothrow) D();
    if (sample == nullptr) throw std::runtime_error(SAMPLE_ALLOCATION_FAILED);
    return sample;
}

template <typename D>
D* copySample(const D& from) {
    D* sample = new (std::nothrow) D(from);
    if (sample == nullptr) throw std::runtime_error(SAMPLE_ALLOCATION_FAILED);
    return sample;
}

// A nested or element view that someone still holds when its parent lets go
// of the sample is given a copy of the values it shows, so that it never
// reaches memory the parent released. Without memory for the copy it becomes
// a placeholder.
template <typename V>
void detachView(V& view) noexcept {
    using D = typename V::DdsType;
    D* copy = nullptr;
    try {
        if (const D* shown = view.getDdsSample()) copy = copySample(*shown);
        if (copy != nullptr) {
            view = V(SamplePtr<D>(copy, &ddsSampleDeleter<D>));
            return;
        }
    } catch (...) {
        // The view's constructor deleted the copy, or there was none.
    }
    view = V(SamplePtr<D>(nullptr, &noOpDeleter<D>));
}

}  // namespace dds
}  // namespace icd
}  // namespace tavo
}  // namespace quon
