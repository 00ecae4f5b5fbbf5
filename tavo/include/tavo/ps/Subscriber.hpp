#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscription.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T>
class DataEvent {
public:
    virtual bool hasValidData() const = 0;
    virtual const std::shared_ptr<T>& getData() const = 0;
    virtual InstanceState getInstanceState() const = 0;
    virtual InstanceEvent getInstanceEvent() const = 0;
    // Seconds since the Unix epoch.
    virtual double getSourceTimestamp() const = 0;
    virtual ~DataEvent() = default;
};

template <typename T>
class LoanedDataEntity {
public:
    // Valid until the loan is closed.
    virtual T& getData() = 0;
    virtual void close() = 0;
    virtual ~LoanedDataEntity() = default;
};

// Which events a read or a subscription takes. Bindings keep copies, so a
// filter changed after it was handed over has no effect there.
template <typename T>
class DataEventFilter {
public:
    virtual ~DataEventFilter() = default;

    std::shared_ptr<T> getInstance() const { return instance_; }
    DataEventFilter& setInstance(const std::shared_ptr<T>& instance) {
        instance_ = instance;
        return *this;
    }
    InstanceState getInstanceState() const { return instanceState_; }
    DataEventFilter& setInstanceState(InstanceState state) {
        instanceState_ = state;
        return *this;
    }
    std::set<InstanceEvent> getInstanceEvents() const { return instanceEvents_; }
    DataEventFilter& setInstanceEvents(const std::set<InstanceEvent>& events) {
        instanceEvents_ = events;
        return *this;
    }

    // Whether an event passes: instance (by key), state and event kind.
    bool matches(const DataEvent<T>& event) const {
        if (instance_ && !(event.hasValidData() && event.getData() && instance_->keyEquals(*event.getData()))) {
            return false;
        }
        if (instanceState_ != ANY && instanceState_ != event.getInstanceState()) {
            return false;
        }
        return instanceEvents_.empty() || instanceEvents_.count(event.getInstanceEvent()) != 0;
    }

    // Whether some event could pass both filters.
    bool intersects(const DataEventFilter& other) const {
        const bool instances = !instance_ || !other.instance_ || instance_->keyEquals(*other.instance_);
        const bool states = instanceState_ == ANY || other.instanceState_ == ANY || instanceState_ == other.instanceState_;
        bool events = instanceEvents_.empty() || other.instanceEvents_.empty();
        for (auto e : instanceEvents_) {
            events = events || other.instanceEvents_.count(e) != 0;
        }
        return instances && states && events;
    }

private:
    std::shared_ptr<T> instance_;
    InstanceState instanceState_ = ANY;
    std::set<InstanceEvent> instanceEvents_;
};

template <typename T>
class Subscriber : public virtual DataEntityFactory<T> {
public:
    using Listener = std::function<void(Subscriber<T>&, const DataEvent<T>&)>;
    using Notifier = std::function<void(Subscriber<T>&)>;

    virtual void close() = 0;
    // Takes up to max samples, oldest first; 0 = no limit. Never waits.
    virtual std::vector<std::shared_ptr<T>> read(std::size_t max) = 0;
    virtual std::shared_ptr<T> readInstance(const T& instance) = 0;
    virtual bool readInstance(const T& instance, T& destination) = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedRead() = 0;
    virtual std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) = 0;
    virtual std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& out,
                                       std::size_t max, const std::chrono::milliseconds& timeout) = 0;
    // Synchronous subscription: its listener runs only inside poll().
    virtual std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) = 0;
    virtual std::size_t poll(std::size_t max, const std::chrono::milliseconds& timeout) = 0;
    // Listener on a middleware thread; the events it receives are consumed.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) = 0;
    // Notifier on a middleware thread; the data stay to be read.
    virtual std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) = 0;
};

// Keeps only the latest sample of each instance.
template <typename T>
class MrvSubscriber {
public:
    virtual void close() = 0;
    virtual std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) = 0;
    virtual ~MrvSubscriber() = default;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
