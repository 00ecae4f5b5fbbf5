/*
 * Presents a DDS timestamp struct through the layer's interface by caching the address of the
 * double inside the held sample, so reads and writes land directly in that sample. Construction
 * ends in the constructor that takes a sample, which sets the cached address, and move assignment
 * hands over both together. There is no key, so key comparison is false even between equal values.
 */
#include <tavo/types/ddsimpl/Timestamp.hpp>

namespace generated {
namespace ddsimpl {
namespace quon {
namespace tavo {
namespace types {

using ::quon::tavo::icd::dds::ddsSampleDeleter;

Timestamp::Timestamp() : Timestamp(SamplePtr(::quon::tavo::icd::dds::newSample<DdsType>(), &ddsSampleDeleter<DdsType>)) {}

Timestamp::Timestamp(SamplePtr sample) : sample_(std::move(sample)) {
    if (sample_) timestamp_ = &sample_->timestamp();
}

Timestamp::~Timestamp() = default;

Timestamp& Timestamp::operator=(Timestamp&& other) noexcept {
    if (this == &other) return *this;
    sample_ = std::move(other.sample_);
    // Moving ownership leaves the struct where it is, so the cached address stays valid for the
    // new holder.
    timestamp_ = other.timestamp_;
    other.timestamp_ = nullptr;
    return *this;
}

// Overwrites the value inside the held sample rather than replacing the sample, so a sample must
// be present.
Timestamp& Timestamp::operator=(const DdsType& sample) {
    *timestamp_ = sample.timestamp();
    return *this;
}

std::unique_ptr<::quon::tavo::types::Timestamp> Timestamp::clone() const {
    return std::make_unique<Timestamp>(SamplePtr(::quon::tavo::icd::dds::copySample(*sample_), &ddsSampleDeleter<DdsType>));
}

bool Timestamp::keyEquals(const ::quon::tavo::types::Timestamp& /*other*/) const { return false; }

std::unique_ptr<::quon::tavo::types::Timestamp> Timestamp::cloneKey() const { return std::make_unique<Timestamp>(); }

bool Timestamp::hasKey() const { return false; }

double Timestamp::getTimestamp() const { return *timestamp_; }

void Timestamp::setTimestamp(double value) { *timestamp_ = value; }

}  // namespace types
}  // namespace tavo
}  // namespace quon
}  // namespace ddsimpl
}  // namespace generated
