#pragma once
// Reads all nodes of a measurement in one Read request and hands each newer
// sample to its subscriber: the queued engine (OpcUaDataPoller) or the
// most-recent-value store (OpcUaMrvDataPoller); periodically (poll mode) or
// when the data monitor asks (monitor mode with more than one node).
//
// Nothing here blocks the shared I/O context: a read is issued, its answer
// comes back as a posted handler, and a deadline timer turns a missing answer
// into a lost source. Every handler holds the shared state, never the
// poller; the state's stopped flag, checked under its mutex, keeps handlers
// away from a subscriber that has dropped its poller.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <tavo/Logging.hpp>
#include <tavo/Util.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/opcua/OpcUaTime.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/opcua/UaCpp.hpp>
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

template <typename T, typename ST, typename Sink>
class OpcUaPoller {
public:

    // A read gets at least this long to be answered: a deadline equal to a
    // short period would time reads out and make the source flap.
    static constexpr std::int64_t kMinReadDeadlineMs = 1000;

    // periodMs > 0: reads at that fixed delay, the first one at once.
    // Otherwise only on scheduleTriggeredPoll.
    OpcUaPoller(Sink sink, std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
                std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
        : state(std::make_shared<State>(std::move(sink), std::move(client), nodeIds, std::move(middleware),
                                        periodMs)) {
        if (periodMs > 0) {
            boost::asio::post(state->middleware->getIoContext(), [s = state] { s->poll(); });
        } else {
            state->periodMs = 0;
        }
    }

    // Stops: handlers posted or waiting find the stopped flag and do nothing;
    // a delivery in progress on another thread is waited for, one on this
    // thread (a listener dropping its own subscriber) is not.
    ~OpcUaPoller() { state->stop(); }

    OpcUaPoller(const OpcUaPoller&) = delete;
    OpcUaPoller& operator=(const OpcUaPoller&) = delete;

    // From any thread: a read 1 ms from now, merged with requests that come
    // before it starts.
    void scheduleTriggeredPoll() {
        boost::asio::post(state->middleware->getIoContext(), [s = state] { s->trigger(); });
    }

    // From any thread: the source was reported lost, so the next sample is
    // new whatever its timestamp.
    void forgetLastTimestamp() {
        std::lock_guard<std::recursive_mutex> lock(state->mutex);
        state->lastTimestamp = 0.0;
    }

    // The text that names the poller in its log lines.
    std::string id() const { return state->id(); }

private:
    struct State : std::enable_shared_from_this<State> {
        State(Sink sink, std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
              std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
            : logger(logging::getLogger("korr.tavo.opcua.subscriber")),
              sink(std::move(sink)),
              client(std::move(client)),
              nodeIds(nodeIds),
              middleware(std::move(middleware)),
              periodMs(periodMs),
              readValueIds(util::OpcUaClient::makeReadValueIds(this->nodeIds)),
              timer(this->middleware->getIoContext()),
              deadlineTimer(this->middleware->getIoContext()) {}

        log4cplus::Logger logger;
        Sink sink;
        // Used only while not stopped; let go of by a stop() that waits, so
        // that a client this poller held last ends on the closing thread,
        // not on the I/O thread that runs the poller's last handler.
        std::shared_ptr<util::OpcUaClient> client;
        const std::vector<util::NodeId> nodeIds;
        const std::shared_ptr<OpcUaTavo> middleware;
        std::int64_t periodMs;
        std::vector<UA_ReadValueId> readValueIds;
        boost::asio::steady_timer timer;
        boost::asio::steady_timer deadlineTimer;

        // Guards everything below, and is held around every stretch that
        // delivers, so that a stop() that waits (see the sinks) waits for it.
        // Recursive: a listener run by a delivery may close the subscriber on
        // this very thread.
        std::recursive_mutex mutex;
        std::atomic<bool> stopped{false};
        double lastTimestamp = 0.0;
        // The read in flight, if any; answers of older reads are dropped.
        std::uint64_t generation = 0;
        bool inFlight = false;
        bool triggeredAgain = false;

        void stop() {
            std::shared_ptr<util::OpcUaClient> released;
            std::unique_lock<std::recursive_mutex> lock(mutex, std::defer_lock);
            if (Sink::kStopWaitsForDelivery) {
                lock.lock();
                released = std::move(client);
            }
            stopped = true;
            // Cancelled on the I/O thread: asio timers are not safe to touch
            // from two threads at once.
            boost::asio::post(middleware->getIoContext(), [s = this->shared_from_this()] {
                s->timer.cancel();
                s->deadlineTimer.cancel();
            });
        }

        std::string id() const {
            std::string text = Sink::kIdPrefix;
            for (const auto& node : nodeIds) text += " " + util::nodeIdToString(*node);
            return text;
        }

        void trigger() {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (stopped) return;
            if (inFlight) {
                // A change during the read may not be in its answer.
                triggeredAgain = true;
                return;
            }
            timer.expires_after(std::chrono::milliseconds(1));
            timer.async_wait([s = this->shared_from_this()](const boost::system::error_code& error) {
                if (error != boost::asio::error::operation_aborted) s->poll();
            });
        }

        void poll() {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (stopped || inFlight) return;
            const std::uint64_t mine = ++generation;
            inFlight = true;
            const auto wait = std::chrono::milliseconds(std::max<std::int64_t>(periodMs, kMinReadDeadlineMs));
            const auto deadline = std::chrono::steady_clock::now() + wait;
            try {
                boost::future<util::ReadResponse> read =
                    client->readValuesAsync(readValueIds.data(), readValueIds.size(), deadline);
                std::weak_ptr<State> weak = this->shared_from_this();
                auto io = middleware;  // keeps the context alive for the post below
                read.then(boost::launch::sync, [weak, io, mine](boost::future<util::ReadResponse> answer) {
                    auto s = weak.lock();
                    if (!s) return;
                    auto shared = std::make_shared<boost::future<util::ReadResponse>>(std::move(answer));
                    boost::asio::post(io->getIoContext(), [s, shared, mine] { s->answered(mine, *shared); });
                });
                deadlineTimer.expires_after(wait);
                deadlineTimer.async_wait([s = this->shared_from_this(), mine](const boost::system::error_code& error) {
                    if (error != boost::asio::error::operation_aborted) s->timedOut(mine);
                });
            } catch (...) {
                finished(mine);
                lost();
            }
        }

        void timedOut(std::uint64_t mine) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (stopped || !inFlight || mine != generation) return;
            if (Sink::kWarnsOnTimeout) LOG4CPLUS_WARN(logger, "Msg:" << id() << ": read timed out");
            finished(mine);
            lost();
        }

        void answered(std::uint64_t mine, boost::future<util::ReadResponse>& answer) {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (stopped || !inFlight || mine != generation) return;  // late or stopped: dropped
            deadlineTimer.cancel();
            finished(mine);
            try {
                util::ReadResponse response = answer.get();
                const UA_ReadResponse& r = *response;
                if (r.responseHeader.serviceResult != 0) {
                    LOG4CPLUS_ERROR(logger, "Msg:" << id() << ": read returned "
                                                   << UA_StatusCode_name(r.responseHeader.serviceResult));
                    return lost();
                }
                if (r.resultsSize != readValueIds.size()) {
                    LOG4CPLUS_ERROR(logger, "Msg:" << id() << ": read returned " << r.resultsSize
                                                   << " values, " << "expected " << readValueIds.size());
                    return lost();
                }
                for (std::size_t i = 0; i < r.resultsSize; ++i) {
                    if (r.results[i].status != 0) {
                        LOG4CPLUS_ERROR(logger, "Msg:" << id() << ": failed to read node "
                                                       << util::nodeIdToString(*nodeIds[i]) << ": "
                                                       << UA_StatusCode_name(r.results[i].status));
                        return lost();
                    }
                }
                const double ts = util::maxDataTimestamp(&r);
                if (lastTimestamp == 0.0 || ts > lastTimestamp) {
                    lastTimestamp = ts;
                    std::unique_ptr<ST> sample(new ST());
                    sample->setOpcUaDataValues(r.results);
                    // With no timestamp at all, the time of reception.
                    const long now = util::currentTimeMillis();
                    sink.sample(std::move(sample), ts != 0.0 ? ts : now / 1000.0, now);
                }
            } catch (...) {
                lost();
            }
        }

        // Ends the read in flight and lines up the next one.
        void finished(std::uint64_t) {
            inFlight = false;
            if (stopped) return;
            if (periodMs > 0) {
                timer.expires_after(std::chrono::milliseconds(periodMs));
                timer.async_wait([s = this->shared_from_this()](const boost::system::error_code& error) {
                    if (error != boost::asio::error::operation_aborted) s->poll();
                });
            } else if (triggeredAgain) {
                triggeredAgain = false;
                trigger();
            }
        }

        // The source is lost. The next read that succeeds counts as new even
        // when the values did not change: a restarted server may stamp them
        // older than what was seen before it went.
        void lost() {
            if (stopped) return;
            lastTimestamp = 0.0;
            try {
                sink.lost();
            } catch (...) {
            }
        }
    };

    const std::shared_ptr<State> state;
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
