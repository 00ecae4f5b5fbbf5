#pragma once
// The Subscriber<T> half of a binding's subscriber delegator: every call goes
// to the subscriber behind the handle. Each forwarded call holds a strong
// reference of its own while it runs: a listener or notifier that the call
// runs (a poll listener, an asynchronous one served from the backlog) may
// delete the delegator, and the subscriber and its engine must outlive the
// call that is running the callback.
#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/SharedEntityHandle.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

template <typename T, typename Held>
class ForwardingSubscriber : public Subscriber<T>, public SharedEntityHandle<Held> {
protected:
    using Handle = SharedEntityHandle<Held>;
    using Handle::held;

    explicit ForwardingSubscriber(std::shared_ptr<Held> subscriber) : Handle(std::move(subscriber)) {}

public:
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;

    ~ForwardingSubscriber() override = default;

    std::shared_ptr<T> createDataEntity() override { return held()->createDataEntity(); }
    void close() override {
        if (!this->leftToParent()) held()->close();
    }
    std::vector<std::shared_ptr<T>> read(std::size_t max) override { return held()->read(max); }
    std::shared_ptr<T> readInstance(const T& instance) override { return held()->readInstance(instance); }
    bool readInstance(const T& instance, T& out) override { return held()->readInstance(instance, out); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return held()->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return held()->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t max, const std::chrono::milliseconds& timeout) override {
        return held()->readDataEvents(filter, events, max, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        return held()->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t max, const std::chrono::milliseconds& timeout) override {
        return held()->poll(max, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return held()->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return held()->subscribeAsync(filter, std::move(notifier));
    }
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
