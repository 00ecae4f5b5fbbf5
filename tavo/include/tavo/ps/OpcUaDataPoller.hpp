#pragma once
// Reads all nodes of a measurement in one Read request and hands each newer
// sample to its subscriber: the queued engine (OpcUaDataPoller) or the
// most-recent-value store (OpcUaMrvDataPoller); periodically (poll mode) or
// when the data monitor asks (monitor mode with more than one node).
//
// The reads, their timers and their answers are type-independent and live in
// OpcUaPollerCore; here each answer becomes a sample of the subscriber's type.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <tavo/Util.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/ps/internal/OpcUaPollerCore.hpp>
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/ps/queue/QueuedSubscriberImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {

namespace internal {

// Where the queued subscriber's poller delivers: the engine, which also
// learns of a lost source.
template <typename T, typename ST>
struct QueuedPollerSink {
    static constexpr const char* kIdPrefix = "OpcUaSubscriber for nodes";
    static constexpr bool kWarnsOnTimeout = true;
    // Deliveries touch only the engine, which the sink owns: stopping need
    // not wait for one in progress. Waiting could deadlock: a listener that
    // drops its subscriber may run under the engine's lock, which a delivery
    // on the I/O thread waits for while holding the poller's.
    static constexpr bool kStopWaitsForDelivery = false;

    std::shared_ptr<queue::detail::QueuedSubscriberImpl<T, ST>> engine;

    void sample(std::unique_ptr<ST> value, double sourceTime, long receptionTimeMs) {
        engine->newData(std::unique_ptr<T>(std::move(value)), sourceTime, 1, receptionTimeMs);
    }
    void lost() { engine->newData(std::unique_ptr<T>(), 0.0, 0, util::currentTimeMillis()); }
};

// Where the most-recent-value poller delivers: the store, which keeps its
// last value when the source is lost. The store is the subscriber itself;
// the poller's stop() keeps deliveries away from it once it goes.
template <typename T, typename ST>
struct MrvPollerSink {
    static constexpr const char* kIdPrefix = "OpcUaMrvDataPoller for nodes";
    static constexpr bool kWarnsOnTimeout = false;
    static constexpr bool kStopWaitsForDelivery = true;

    queue::MapMrvSubscriber<T, ST>* store;

    void sample(std::unique_ptr<ST> value, double, long) { store->newData(std::move(value)); }
    void lost() {}
};

// The typed side of a poller: each answer becomes a sample of ST for the
// sink; the reads themselves are OpcUaPollerCore's.
template <typename T, typename ST, typename Sink>
class OpcUaPoller {
public:
    static constexpr std::int64_t kMinReadDeadlineMs = OpcUaPollerCore::kMinReadDeadlineMs;

    // periodMs > 0: reads at that fixed delay, the first one at once.
    // Otherwise only on scheduleTriggeredPoll.
    OpcUaPoller(Sink sink, std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
                std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
        : core(OpcUaPollerTraits{Sink::kIdPrefix, Sink::kWarnsOnTimeout, Sink::kStopWaitsForDelivery},
               std::unique_ptr<OpcUaPollTarget>(new Target(std::move(sink))), std::move(client), nodeIds,
               std::move(middleware), periodMs) {}

    OpcUaPoller(const OpcUaPoller&) = delete;
    OpcUaPoller& operator=(const OpcUaPoller&) = delete;

    // From any thread: a read 1 ms from now, merged with requests that come
    // before it starts.
    void scheduleTriggeredPoll() { core.scheduleTriggeredPoll(); }

    // From any thread: the source was reported lost, so the next sample is
    // new whatever its timestamp.
    void forgetLastTimestamp() { core.forgetLastTimestamp(); }

    // The text that names the poller in its log lines.
    std::string id() const { return core.id(); }

private:
    struct Target : OpcUaPollTarget {
        explicit Target(Sink sink) : sink(std::move(sink)) {}
        void sample(const UA_DataValue* values, double sourceTime, long receptionTimeMs) override {
            std::unique_ptr<ST> sample(new ST());
            sample->setOpcUaDataValues(values);
            sink.sample(std::move(sample), sourceTime, receptionTimeMs);
        }
        void lost() override { sink.lost(); }
        Sink sink;
    };

    // Stops when destroyed (see OpcUaPollerCore).
    OpcUaPollerCore core;
};

}  // namespace internal

// The queued subscriber's poller.
template <typename T, typename ST>
class OpcUaDataPoller : public internal::OpcUaPoller<T, ST, internal::QueuedPollerSink<T, ST>> {
    using Core = internal::OpcUaPoller<T, ST, internal::QueuedPollerSink<T, ST>>;

public:
    using Engine = queue::detail::QueuedSubscriberImpl<T, ST>;

    OpcUaDataPoller(std::shared_ptr<Engine> engine, std::shared_ptr<util::OpcUaClient> client,
                    const std::vector<util::NodeId>& nodeIds, std::shared_ptr<OpcUaTavo> middleware,
                    std::int64_t periodMs)
        : Core({std::move(engine)}, std::move(client), nodeIds, std::move(middleware), periodMs) {}

    std::string subscriberId() const { return this->id(); }
};

// The most-recent-value subscriber's poller: a failed read is logged but
// not delivered, since the store keeps its last value.
template <typename T, typename ST>
class OpcUaMrvDataPoller : public internal::OpcUaPoller<T, ST, internal::MrvPollerSink<T, ST>> {
    using Core = internal::OpcUaPoller<T, ST, internal::MrvPollerSink<T, ST>>;

public:
    OpcUaMrvDataPoller(queue::MapMrvSubscriber<T, ST>& store, std::shared_ptr<util::OpcUaClient> client,
                       const std::vector<util::NodeId>& nodeIds, std::shared_ptr<OpcUaTavo> middleware,
                       std::int64_t periodMs)
        : Core({&store}, std::move(client), nodeIds, std::move(middleware), periodMs) {}

    std::string pollerId() const { return this->id(); }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
