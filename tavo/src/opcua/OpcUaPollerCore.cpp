#include <tavo/ps/internal/OpcUaPollerCore.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/opcua/OpcUaTime.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/opcua/UaCpp.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

struct OpcUaPollerCore::State : std::enable_shared_from_this<State> {
    State(const OpcUaPollerTraits& traits, std::unique_ptr<OpcUaPollTarget> target,
          std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
          std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
        : logger(logging::getLogger("korr.tavo.opcua.subscriber")),
          traits(traits),
          target(std::move(target)),
          client(std::move(client)),
          nodeIds(nodeIds),
          middleware(std::move(middleware)),
          periodMs(periodMs),
          readValueIds(util::OpcUaClient::makeReadValueIds(this->nodeIds)),
          timer(this->middleware->getIoContext()),
          deadlineTimer(this->middleware->getIoContext()) {}

    log4cplus::Logger logger;
    const OpcUaPollerTraits traits;
    const std::unique_ptr<OpcUaPollTarget> target;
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
    // delivers, so that a stop() that waits (see the traits) waits for it.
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
        if (traits.stopWaitsForDelivery) {
            lock.lock();
            released = std::move(client);
        }
        stopped = true;
        boost::asio::io_context& io = middleware->getIoContext();
        if (io.stopped()) {
            // The process is exiting (a poller held by a static object) and
            // the context's thread has ended: nothing else touches the
            // timers, and a handler posted now would never run, holding this
            // state and the middleware instance for good.
            timer.cancel();
            deadlineTimer.cancel();
            return;
        }
        // Cancelled on the I/O thread: asio timers are not safe to touch
        // from two threads at once.
        boost::asio::post(io, [s = this->shared_from_this()] {
            s->timer.cancel();
            s->deadlineTimer.cancel();
        });
    }

    std::string id() const {
        std::string text = traits.idPrefix;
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
        // Once the end of the program has begun no listener starts: nothing
        // is read for them any more.
        if (stopped || inFlight || ::quon::tavo::util::programEnding()) return;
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
        if (traits.warnsOnTimeout) TAVO_LOG_WARN(logger, "Msg:" << id() << ": read timed out");
        finished(mine);
        lost();
    }

    void answered(std::uint64_t mine, boost::future<util::ReadResponse>& answer) {
        // The subscribers' listeners run in what follows: what they let go of
        // another middleware's entities is released once they have returned,
        // on a thread of its own, not on this one, which every entity of the
        // middleware instance waits for.
        ::quon::tavo::util::ListenerThreadMark delivery;
        std::lock_guard<std::recursive_mutex> lock(mutex);
        if (stopped || !inFlight || mine != generation) return;  // late or stopped: dropped
        if (::quon::tavo::util::programEnding()) return;
        deadlineTimer.cancel();
        finished(mine);
        try {
            util::ReadResponse response = answer.get();
            const UA_ReadResponse& r = *response;
            if (r.responseHeader.serviceResult != 0) {
                TAVO_LOG_ERROR(logger, "Msg:" << id() << ": read returned "
                                               << UA_StatusCode_name(r.responseHeader.serviceResult));
                return lost();
            }
            if (r.resultsSize != readValueIds.size()) {
                TAVO_LOG_ERROR(logger, "Msg:" << id() << ": read returned " << r.resultsSize << " values, "
                                               << "expected " << readValueIds.size());
                return lost();
            }
            for (std::size_t i = 0; i < r.resultsSize; ++i) {
                if (r.results[i].status != 0) {
                    TAVO_LOG_ERROR(logger, "Msg:" << id() << ": failed to read node "
                                                   << util::nodeIdToString(*nodeIds[i]) << ": "
                                                   << UA_StatusCode_name(r.results[i].status));
                    return lost();
                }
            }
            const double ts = util::maxDataTimestamp(&r);
            if (lastTimestamp == 0.0 || ts > lastTimestamp) {
                lastTimestamp = ts;
                // With no timestamp at all, the time of reception.
                const long now = util::currentTimeMillis();
                target->sample(r.results, ts != 0.0 ? ts : now / 1000.0, now);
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
        if (stopped || ::quon::tavo::util::programEnding()) return;
        ::quon::tavo::util::ListenerThreadMark delivery;
        lastTimestamp = 0.0;
        try {
            target->lost();
        } catch (...) {
        }
    }
};

OpcUaPollerCore::OpcUaPollerCore(const OpcUaPollerTraits& traits, std::unique_ptr<OpcUaPollTarget> target,
                                 std::shared_ptr<util::OpcUaClient> client, const std::vector<util::NodeId>& nodeIds,
                                 std::shared_ptr<OpcUaTavo> middleware, std::int64_t periodMs)
try : state(std::make_shared<State>(traits, std::move(target), std::move(client), nodeIds, std::move(middleware),
                                    periodMs)) {
    if (periodMs > 0) {
        boost::asio::post(state->middleware->getIoContext(), [s = state] { s->poll(); });
    } else {
        state->periodMs = 0;
    }
} catch (const boost::system::system_error& e) {
    // The first timers of the middleware's I/O context make its reactor,
    // which needs descriptors of its own (epoll, a wake-up, a timer): refused
    // like any make that finds none, not with an exception of Boost's.
    std::string nodes;
    for (const auto& node : nodeIds) nodes += " " + util::nodeIdToString(*node);
    const std::string text = "Cannot poll" + nodes + ": " + e.what();
    TAVO_LOG_ERROR(logging::getLogger("korr.tavo.opcua.subscriber"), text);
    throw TavoException(text);
}

OpcUaPollerCore::~OpcUaPollerCore() { state->stop(); }

void OpcUaPollerCore::scheduleTriggeredPoll() {
    boost::asio::post(state->middleware->getIoContext(), [s = state] { s->trigger(); });
}

void OpcUaPollerCore::forgetLastTimestamp() {
    std::lock_guard<std::recursive_mutex> lock(state->mutex);
    state->lastTimestamp = 0.0;
}

std::string OpcUaPollerCore::id() const { return state->id(); }

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
