#pragma once
// Reads all nodes of a measurement in one Read request and hands each newer
// sample to the queued engine of its subscriber: periodically (poll mode) or
// when the data monitor asks (monitor mode with more than one node).
//
// Nothing here blocks the shared I/O context: a read is issued, its answer
// comes back as a posted handler, and a deadline timer turns a missing answer
// into a lost source. Every handler holds the shared state, never the
// poller; the state's stopped flag, checked under its mutex, keeps handlers
// away from a subscriber that has dropped its poller.
#include <algorithm>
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
#include <tavo/ps/queue/QueuedSubscriberImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class OpcUaDataPoller {
public:
    using Engine = queue::detail::QueuedSubscriberImpl<T, ST>;

    // A read gets at least this long to be answered: a deadline equal to a
    // short period would time reads out and make the source flap.
    static constexpr std::int64_t kMinReadDeadlineMs = 1000;

    // periodMs > 0: reads at that fixed delay, the first one at once.
    // Otherwise only on scheduleTriggeredPoll.
    OpcUaDataPoller(std::shared_ptr<Engine> engine, std::shared_ptr<util::OpcUaClient> client,
                    const std::vector<util::NodeId>& nodeIds, std::shared_ptr<OpcUaTavo> middleware,
                    std::int64_t periodMs)
        : state(std::make_shared<State>(std::move(engine), std::move(client), nodeIds, std::move(middleware),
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
    ~OpcUaDataPoller() { state->stop(); }

    OpcUaDataPoller(const OpcUaDataPoller&) = delete;
    OpcUaDataPoller& operator=(const OpcUaDataPoller&) = delete;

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

    std::string subscriberId() const { return state->subscriberId(); }

private:
    struct State : std::enable_shared_from_this<State> {
        State(std::shared_ptr<Engine> engine, std::shared_ptr<util::OpcUaClient> client,
              const std::vector<util::NodeId>& nodeIds, std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
            : logger(logging::getLogger("korr.tavo.opcua.subscriber")),
              engine(std::move(engine)),
              client(std::move(client)),
              nodeIds(nodeIds),
              middleware(std::move(middleware)),
              periodMs(periodMs),
              readValueIds(util::OpcUaClient::makeReadValueIds(this->nodeIds)),
              timer(this->middleware->getIoContext()),
              deadlineTimer(this->middleware->getIoContext()) {}

        log4cplus::Logger logger;
        const std::shared_ptr<Engine> engine;
        const std::shared_ptr<util::OpcUaClient> client;
        const std::vector<util::NodeId> nodeIds;
        const std::shared_ptr<OpcUaTavo> middleware;
        std::int64_t periodMs;
        std::vector<UA_ReadValueId> readValueIds;
        boost::asio::steady_timer timer;
        boost::asio::steady_timer deadlineTimer;

        // Guards everything below, and is held around every stretch that
        // delivers, so that stop() waits for it. Recursive: a listener run by
        // a delivery may close the subscriber on this very thread.
        std::recursive_mutex mutex;
        bool stopped = false;
        double lastTimestamp = 0.0;
        // The read in flight, if any; answers of older reads are dropped.
        std::uint64_t generation = 0;
        bool inFlight = false;
        bool triggeredAgain = false;

        void stop() {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            stopped = true;
            // Cancelled on the I/O thread: asio timers are not safe to touch
            // from two threads at once.
            boost::asio::post(middleware->getIoContext(), [s = this->shared_from_this()] {
                s->timer.cancel();
                s->deadlineTimer.cancel();
            });
        }

        std::string subscriberId() const {
            std::string id = "OpcUaSubscriber for nodes";
            for (const auto& node : nodeIds) id += " " + util::nodeIdToString(*node);
            return id;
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
            LOG4CPLUS_WARN(logger, "Msg:" << subscriberId() << ": read timed out");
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
                    LOG4CPLUS_ERROR(logger, "Msg:" << subscriberId() << ": read returned "
                                                   << UA_StatusCode_name(r.responseHeader.serviceResult));
                    return lost();
                }
                if (r.resultsSize != readValueIds.size()) {
                    LOG4CPLUS_ERROR(logger, "Msg:" << subscriberId() << ": read returned " << r.resultsSize
                                                   << " values, " << "expected " << readValueIds.size());
                    return lost();
                }
                for (std::size_t i = 0; i < r.resultsSize; ++i) {
                    if (r.results[i].status != 0) {
                        LOG4CPLUS_ERROR(logger, "Msg:" << subscriberId() << ": failed to read node "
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
                    engine->newData(std::unique_ptr<T>(std::move(sample)), ts != 0.0 ? ts : now / 1000.0, 1, now);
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

        // No sample, alive 0: the source is lost. The next read that
        // succeeds counts as new even when the values did not change.
        void lost() {
            if (stopped) return;
            lastTimestamp = 0.0;
            try {
                engine->newData(std::unique_ptr<T>(), 0.0, 0, util::currentTimeMillis());
            } catch (...) {
            }
        }
    };

    const std::shared_ptr<State> state;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
