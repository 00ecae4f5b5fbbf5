#pragma once
// What a vyn subscriber entry point hands out: the caller's single-owner
// handle on a VynSubscriber, which must live in shared ownership because it
// gives the middleware weak references to itself. The delegator holds the
// only lasting strong reference, so deleting it closes and destroys the
// subscriber; subscription handles keep only the queued engine alive.
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/VynSubscriber.hpp>
#include <tavo/ps/internal/SharedEntityHandle.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Each forwarded call holds a strong reference of its own while it runs: a
// listener or notifier that the call runs (a poll listener, an asynchronous
// one served from the backlog) may delete this delegator, and the subscriber
// and its engine must outlive the call that is running the callback.
template <typename T, typename ST>
class VynSubscriberDelegator : public Subscriber<T>, public internal::SharedEntityHandle<VynSubscriber<T, ST>> {
    using Handle = internal::SharedEntityHandle<VynSubscriber<T, ST>>;
    using Handle::held;

public:
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;

    // The body of every subscriber entry point: a registered, open
    // subscriber, owned by the caller. S lets tests put a derived subscriber
    // behind the same path. When registration fails, the subscriber is
    // destroyed (which closes it) and the exception passes on.
    template <typename S = VynSubscriber<T, ST>>
    static Subscriber<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
        return Handle::template open<VynSubscriberDelegator, S>(uri, qos, properties, tavo).release();
    }

    explicit VynSubscriberDelegator(std::shared_ptr<VynSubscriber<T, ST>> subscriber)
        : Handle(std::move(subscriber)) {}

    ~VynSubscriberDelegator() override = default;

    std::shared_ptr<T> createDataEntity() override { return held()->createDataEntity(); }
    void close() override { held()->close(); }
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

}  // namespace ps
}  // namespace tavo
}  // namespace quon
