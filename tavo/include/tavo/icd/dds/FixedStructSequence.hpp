#pragma once
// Holder of a fixed-size array of structures in a DDS view: one element view
// per array element of the parent's sample.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include <tavo/icd/dds/SampleDeleters.hpp>

namespace quon {
namespace tavo {
namespace icd {
namespace dds {

constexpr const char* INVALID_FIXED_ARRAY_SIZE = "invalid size for fixed array";

// A is the abstract element type, Array the sample's std::array of N DDS
// structs.
template <typename A, typename Array, std::size_t N>
class FixedStructSequence {
public:
    using D = typename Array::value_type;
    using View = typename ViewOf<D>::type;

    FixedStructSequence() = default;

    explicit FixedStructSequence(Array* array) : elements(array) {
        elementViews.reserve(N);
        for (std::size_t i = 0; i < N; ++i) elementViews.push_back(makeView(i));
    }

    FixedStructSequence(const FixedStructSequence&) = delete;
    FixedStructSequence& operator=(const FixedStructSequence&) = delete;

    FixedStructSequence& operator=(FixedStructSequence&& other) noexcept {
        if (this != &other) {
            release();
            elements = other.elements;
            elementViews = std::move(other.elementViews);
            retired_ = std::move(other.retired_);
            other.elements = nullptr;
            other.elementViews.clear();
            other.retired_.clear();
        }
        return *this;
    }

    ~FixedStructSequence() { release(); }

    std::vector<std::shared_ptr<A>> get() const { return elementViews; }

    // Exactly N non-empty entries, copied in index order through their
    // getters into new element views; nothing changes when they are not.
    void assign(const std::vector<std::shared_ptr<A>>& values) {
        if (values.size() != N) throw std::runtime_error(INVALID_FIXED_ARRAY_SIZE);
        for (const auto& value : values) {
            if (!value) throw std::runtime_error("A fixed array cannot hold an empty entry");
        }
        retire();
        elementViews.reserve(N);
        for (std::size_t i = 0; i < N; ++i) {
            elementViews.push_back(makeView(i));
            static_cast<A&>(*elementViews.back()) = *values[i];
        }
    }

    // The elements of a received sample, copied into the parent's sample.
    void assign(const Array& source) {
        retire();
        elementViews.reserve(N);
        for (std::size_t i = 0; i < N; ++i) {
            (*elements)[i] = source[i];
            elementViews.push_back(makeView(i));
        }
    }

    Array* elements = nullptr;
    std::vector<std::shared_ptr<A>> elementViews;

private:
    std::shared_ptr<A> makeView(std::size_t i) {
        return std::make_shared<View>(SamplePtr<D>(&(*elements)[i], &noOpDeleter<D>));
    }

    // Views handed out before an assignment keep showing their elements
    // while the parent lives; they are remembered so that the parent's
    // release can detach them too.
    void retire() {
        std::vector<std::weak_ptr<View>> kept;
        for (const auto& old : retired_) {
            if (!old.expired()) kept.push_back(old);
        }
        for (const auto& view : elementViews) {
            if (view.use_count() > 1) kept.push_back(std::static_pointer_cast<View>(view));
        }
        retired_ = std::move(kept);
        elementViews.clear();
    }

    void release() noexcept {
        for (const auto& view : elementViews) {
            if (view.use_count() > 1) detachView(static_cast<View&>(*view));
        }
        for (const auto& old : retired_) {
            if (auto view = old.lock()) detachView(*view);
        }
        elementViews.clear();
        retired_.clear();
    }

    std::vector<std::weak_ptr<View>> retired_;
};

}  // namespace dds
}  // namespace icd
}  // namespace tavo
}  // namespace quon
