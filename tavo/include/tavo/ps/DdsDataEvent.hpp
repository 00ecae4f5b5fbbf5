#pragma once
// The data event of the DDS subscribers: one received sample as a
// subscription or an event read sees it. Immutable once made.
#include <memory>
#include <utility>

#include <tavo/ps/Subscriber.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T>
class DdsDataEvent : public DataEvent<T> {
public:
    DdsDataEvent(double sourceTimestamp, bool validData, std::shared_ptr<T> data, InstanceState instanceState,
                 InstanceEvent instanceEvent)
        : sourceTimestamp(sourceTimestamp),
          validData(validData),
          data(std::move(data)),
          instanceState(instanceState),
          instanceEvent(instanceEvent) {}

    bool hasValidData() const override { return validData; }
    const std::shared_ptr<T>& getData() const override { return data; }
    InstanceState getInstanceState() const override { return instanceState; }
    InstanceEvent getInstanceEvent() const override { return instanceEvent; }
    double getSourceTimestamp() const override { return sourceTimestamp; }

private:
    const double sourceTimestamp;
    const bool validData;
    const std::shared_ptr<T> data;
    const InstanceState instanceState;
    const InstanceEvent instanceEvent;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
