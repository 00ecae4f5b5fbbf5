#pragma once
// The layer's Timestamp over its DDS struct, the nested view of timestamp
// members (start_time of RecordingAxesArgs). Written like the generated views.
#include <memory>

#include <tavo/dds/DdsTimestamp.hpp>
#include <tavo/icd/dds/SampleDeleters.hpp>
#include <tavo/types/Timestamp.hpp>

namespace generated {
namespace ddsimpl {
namespace quon {
namespace tavo {
namespace types {

class Timestamp : public ::quon::tavo::types::Timestamp {
public:
    using DdsType = ::generated::dds_::quon::tavo::types::Timestamp;
    using DdsPubSubType = ::generated::dds_::quon::tavo::types::TimestampPubSubType;
    using SamplePtr = ::quon::tavo::icd::dds::SamplePtr<DdsType>;

    Timestamp();
    explicit Timestamp(SamplePtr sample);
    ~Timestamp() override;

    Timestamp(const Timestamp&) = delete;
    Timestamp& operator=(const Timestamp&) = delete;
    Timestamp& operator=(Timestamp&& other) noexcept;
    Timestamp& operator=(const DdsType& sample);

    std::unique_ptr<::quon::tavo::types::Timestamp> clone() const override;
    bool keyEquals(const ::quon::tavo::types::Timestamp& other) const override;
    std::unique_ptr<::quon::tavo::types::Timestamp> cloneKey() const override;
    bool hasKey() const override;

    double getTimestamp() const override;
    void setTimestamp(double value) override;

    DdsType* getDdsSample() { return sample_.get(); }
    const DdsType* getDdsSample() const { return sample_.get(); }

private:
    SamplePtr sample_;
    double* timestamp_ = nullptr;
};

}  // namespace types
}  // namespace tavo
}  // namespace quon
}  // namespace ddsimpl
}  // namespace generated

namespace quon {
namespace tavo {
namespace icd {
namespace dds {
template <>
struct ViewOf<::generated::dds_::quon::tavo::types::Timestamp> {
    using type = ::generated::ddsimpl::quon::tavo::types::Timestamp;
};
}  // namespace dds
}  // namespace icd
}  // namespace tavo
}  // namespace quon
