#pragma once
#include <chrono>
#include <memory>

namespace quon {
namespace tavo {

class Tavo;

namespace ps {

template <typename T>
class DataEntityFactory {
public:
    // A new, empty entity of the binding, ready to be filled.
    virtual std::shared_ptr<T> createDataEntity() = 0;
    virtual ~DataEntityFactory() = default;
};

template <typename T>
class InstancePublisher : public virtual DataEntityFactory<T> {
public:
    virtual std::shared_ptr<Tavo> getTavo() const = 0;
    // Stamps the sample with the current time.
    virtual void publish(const T& data, const std::chrono::milliseconds& timeout) = 0;
    // sourceTimestamp: seconds since the Unix epoch.
    virtual void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) = 0;
    virtual void close() = 0;
};

template <typename T>
class Publisher : public virtual InstancePublisher<T> {
public:
    virtual std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) = 0;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
