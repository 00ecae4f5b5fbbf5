#pragma once
// The queued vyn subscriber of one topic. The middleware instance hands it a
// SUB socket with REGISTERED and calls it on its poller thread for every
// message there; each sample that passes the topic and type checks goes, as
// a new ST, to the queued engine behind the QueuedSubscriber face, which
// serves every Subscriber<T> operation. Callers never hold it directly: they
// get a VynSubscriberDelegator.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/ps/internal/VynSubscriberCore.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/QueuedSubscriber.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Must be owned by a std::shared_ptr before init(): the middleware gets weak
// references to it only, so its owner decides how long it lives.
template <typename T, typename ST>
class VynSubscriber : public queue::QueuedSubscriber<T, ST>, public internal::VynSubscriberCore {
    using Face = queue::QueuedSubscriber<T, ST>;

public:
    // Checks the URI and derives the topic frame; contacts nobody.
    VynSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Tavo::Properties& properties,
                  const std::shared_ptr<VynTavo>& vynTavo)
        : Face(qos),
          VynSubscriberCore(uri, qos, properties, vynTavo, static_cast<std::int32_t>(VynTypeHash<T>::value),
                            VynTypeHash<T>::library,
                            internal::kQueuedSubscriberCoreTexts),
          alive(1) {}

    // Still open: unregisters without waiting, since no answer can reach an
    // object being destroyed.
    ~VynSubscriber() override { closeOnDestruction(); }

    // Unregisters, waits for UNREGISTERED, then refuses every later
    // operation; see VynSubscriberCore::closeEntity.
    void close() override { closeEntity(); }

    // Inside a vyn listener, on the poller thread, these take what is queued
    // and return: what they would wait for could only come once the
    // listener has returned (see readWait).
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t max, const std::chrono::milliseconds& timeout) override {
        return Face::readDataEvents(filter, events, max, readWait(timeout));
    }
    std::size_t poll(std::size_t max, const std::chrono::milliseconds& timeout) override {
        return Face::poll(max, readWait(timeout));
    }

    // The events already queued reach the new subscription here, on the
    // calling thread, with the queue held: a vyn listener as much as one on
    // the poller, since this subscriber's next sample waits in its socket
    // until they have returned.
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 typename Face::Listener listener) override {
        const VynTavo::ListenerOnThisThread mark(*vynTavo);
        return Face::subscribeAsync(filter, std::move(listener));
    }
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter,
                                                 typename Face::Notifier notifier) override {
        const VynTavo::ListenerOnThisThread mark(*vynTavo);
        return Face::subscribeAsync(filter, std::move(notifier));
    }

protected:
    const int alive;

private:
    void closeStore() override { Face::close(); }

    bool holdStoreForReading() override { return this->engine->holdQueueForFeeding(); }
    void releaseStoreAfterReading() override { this->engine->releaseQueueAfterFeeding(); }

    bool acceptSample(const void* payload, std::size_t size, double sourceTimestamp) override {
        std::unique_ptr<ST> entity(new ST());
        if (!entity->fromByteArray(payload, size)) return false;
        this->newData(std::unique_ptr<T>(std::move(entity)), sourceTimestamp, alive);
        return true;
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
