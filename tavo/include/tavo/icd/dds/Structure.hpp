#pragma once
// Holder of a member of a DDS view that is itself a structure: the nested
// view over the member inside the parent's sample, the same object for as
// long as the parent stays bound to that sample.
#include <memory>
#include <stdexcept>

#include <tavo/icd/dds/SampleDeleters.hpp>

namespace quon {
namespace tavo {
namespace icd {
namespace dds {

// A is the abstract type of the member, D its DDS struct.
template <typename A, typename D>
class Structure {
public:
    using View = typename ViewOf<D>::type;

    // Refers to nothing: the holder of a placeholder view.
    Structure() = default;

    explicit Structure(D* member)
        : subStruct(member), nestedView(std::make_shared<View>(SamplePtr<D>(member, &noOpDeleter<D>))) {}

    Structure(const Structure&) = delete;
    Structure& operator=(const Structure&) = delete;

    Structure& operator=(Structure&& other) noexcept {
        if (this != &other) {
            release();
            subStruct = other.subStruct;
            nestedView = std::move(other.nestedView);
            other.subStruct = nullptr;
        }
        return *this;
    }

    ~Structure() { release(); }

    std::shared_ptr<A> get() const { return nestedView; }

    // Copies the values of *value through its getters; the argument may be
    // any implementation of A, this holder's own view included, and is not
    // kept.
    void assign(const std::shared_ptr<A>& value) {
        if (!value) throw std::runtime_error("A nested member cannot be set from an empty value");
        static_cast<A&>(*nestedView) = *value;
    }

    D* subStruct = nullptr;
    std::shared_ptr<View> nestedView;

private:
    void release() noexcept {
        if (nestedView && nestedView.use_count() > 1) detachView(*nestedView);
        nestedView.reset();
    }
};

}  // namespace dds
}  // namespace icd
}  // namespace tavo
}  // namespace quon
