#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <tavo/Util.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/QueuedSubscriberImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {

// The face of a queued subscriber and the base of the transport subscribers
// (vyn, OPC UA). Every Subscriber<T> operation goes unchanged to the queued
// engine, which does all checking, locking and failing. A transport hands
// each received sample to newData.
//
// Listeners and notifiers receive the engine as their Subscriber<T>&, not
// this face. See QueuedSubscriberImpl.hpp for the threads they run on and
// what they may call: in short, a callback may close the subscriber and close
// subscription handles, but reading, polling or subscribing on the same
// subscriber from an asynchronous callback, or from a poll listener serving an
// already queued event, throws IllegalStateException.
//
// Destroying the face does not close the engine; a transport that must close
// on destruction does so in its own destructor. Subscription handles keep the
// engine alive after the face is gone.
template <typename T, typename ST>
class QueuedSubscriber : public Subscriber<T> {
public:
    using Engine = detail::QueuedSubscriberImpl<T, ST>;
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;

    // The QoS list is read for its Latency and Deadline entries.
    explicit QueuedSubscriber(const std::vector<std::shared_ptr<qos::QoS>>& qos)
        : engine(std::make_shared<Engine>(qos)) {}

    std::shared_ptr<T> createDataEntity() override { return engine->createDataEntity(); }
    void close() override { engine->close(); }
    std::vector<std::shared_ptr<T>> read(std::size_t max) override { return engine->read(max); }
    std::shared_ptr<T> readInstance(const T& instance) override { return engine->readInstance(instance); }
    bool readInstance(const T& instance, T& out) override { return engine->readInstance(instance, out); }
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override { return engine->loanedRead(); }
    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        return engine->loanedReadInstance(instance);
    }
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t max, const std::chrono::milliseconds& timeout) override {
        return engine->readDataEvents(filter, events, max, timeout);
    }
    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener listener) override {
        return engine->subscribe(filter, std::move(listener));
    }
    std::size_t poll(std::size_t max, const std::chrono::milliseconds& timeout) override {
        return engine->poll(max, timeout);
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener listener) override {
        return engine->subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        return engine->subscribeAsync(filter, std::move(notifier));
    }

    // The transport's entry, on its receiving thread: a decoded sample with
    // its source time in seconds since the epoch and alive 1; or, when the
    // source is lost, no sample, 0.0 and alive 0. The reception time is taken
    // here.
    void newData(std::unique_ptr<T> sample, double sourceTimestamp, long alive) {
        const long now = util::currentTimeMillis();
        engine->newData(std::move(sample), sourceTimestamp, alive, now);
    }

protected:
    const std::shared_ptr<Engine> engine;
};

}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
