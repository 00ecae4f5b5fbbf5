/*
 * Keeps one OPC UA session alive for each client object and turns its traffic into futures and
 * callbacks. A control thread connects, creates and activates the session, sends keep-alives,
 * creates and deletes monitored items, and reconnects with a growing delay. An I/O thread runs the
 * socket handlers and the publish loop, and a dispatch thread runs the listeners' callbacks, so
 * that a slow one holds up neither of the others. Callers and the I/O thread leave work under a
 * mutex and wake the control thread. Reads and writes go straight to the current connection.
 * Closing starts at the last release or at process exit, whichever comes first.
 */
#include <tavo/opcua/OpcUaClient.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/opcua/TavoProperty.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>

#include "Connection.hpp"
#include "ExitJoiner.hpp"

namespace quon::tavo::util {

using namespace quon::tavo::opcua::detail;
using Clock = std::chrono::steady_clock;

// Returns a node id that owns a deep copy, so the caller may free or change the original at once.
// A copy that fails is reported as std::bad_alloc, whatever the status code said.
NodeId makeNodeId(const UA_NodeId& id) {
    auto* copy = new UA_NodeId{};
    if (UA_NodeId_copy(&id, copy) != UA_STATUSCODE_GOOD) {
        delete copy;
        throw std::bad_alloc();
    }
    // The deleter needs both steps: UA_NodeId_clear frees what the id points to, such as a string
    // identifier, and delete frees the struct itself. If the shared_ptr cannot allocate its
    // control block, it runs the deleter too, so nothing leaks.
    return NodeId(std::shared_ptr<UA_NodeId>(copy, [](UA_NodeId* n) {
        UA_NodeId_clear(n);
        delete n;
    }));
}

namespace detail {
namespace {

// Turns a failure into the exception a boost::future raises again with its
// class: TavoException and TimeoutException stay what they are.
template <class T>
void failPromise(boost::promise<T>& promise, const std::exception_ptr& error) {
    // boost::copy_exception stores the static type of its argument, so each class that is to
    // survive needs a catch clause of its own. Caught as std::exception, a time-out would reach
    // the caller without its class.
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const TavoException& e) {
        promise.set_exception(boost::copy_exception(e));
    } catch (const std::exception& e) {
        // Other standard exceptions keep their text but lose their class; callers of the future
        // see a TavoException.
        promise.set_exception(boost::copy_exception(TavoException(e.what())));
    } catch (...) {
        promise.set_exception(boost::copy_exception(TavoException("unknown failure of an OPC UA call")));
    }
}

// Times are in milliseconds. After readSettings each value is at least 1, which the casts to
// unsigned types and the division by the publishing interval rely on.
struct ClientSettings {
    int connectTimeoutMs;
    int keepAliveIntervalMs;
    int reconnectDelayMs;
    int reconnectMaxDelayMs;
    int channelLifetimeMs;
    int sessionTimeoutMs;
    int publishingIntervalMs;
    int monitoredQueueSize;
};

// Reads the settings with their defaults. A value of zero or below counts as not set: a reconnect
// delay of 0 becomes 100.
ClientSettings readSettings(const Properties& properties) {
    ClientSettings s{};
    s.connectTimeoutMs = getTavoProperty<int>(properties, "opc.ua.connectTimeoutMs", 5000);
    s.keepAliveIntervalMs = getTavoProperty<int>(properties, "opc.ua.keepAliveIntervalMs", 2000);
    s.reconnectDelayMs = getTavoProperty<int>(properties, "opc.ua.reconnectDelayMs", 100);
    s.reconnectMaxDelayMs = getTavoProperty<int>(properties, "opc.ua.reconnectMaxDelayMs", 5000);
    s.channelLifetimeMs = getTavoProperty<int>(properties, "opc.ua.secureChannelLifetimeMs", 600000);
    s.sessionTimeoutMs = getTavoProperty<int>(properties, "opc.ua.sessionTimeoutMs", 60000);
    s.publishingIntervalMs = getTavoProperty<int>(properties, "opc.ua.publishingIntervalMs", 100);
    s.monitoredQueueSize = getTavoProperty<int>(properties, "opc.ua.monitoredQueueSize", 100);
    // The fallbacks below repeat the defaults above; a default that changes must change in both
    // places.
    auto positive = [](int& v, int fallback) {
        if (v <= 0) v = fallback;
    };
    positive(s.connectTimeoutMs, 5000);
    positive(s.keepAliveIntervalMs, 2000);
    positive(s.reconnectDelayMs, 100);
    positive(s.reconnectMaxDelayMs, 5000);
    positive(s.channelLifetimeMs, 600000);
    positive(s.sessionTimeoutMs, 60000);
    positive(s.publishingIntervalMs, 100);
    positive(s.monitoredQueueSize, 100);
    // Without this a first delay above the maximum would shrink at the second attempt. With a
    // delay of 8000 and a maximum of 5000 the maximum becomes 8000, and the wait stays at 8000.
    s.reconnectMaxDelayMs = std::max(s.reconnectMaxDelayMs, s.reconnectDelayMs);
    return s;
}

// Publish requests kept at the server, so that one is always there to answer.
constexpr std::size_t publishRequestsInFlight = 2;
// During an outage the first failed attempt is a warning; later ones are warnings only when this
// much time has passed since the last, and debug output otherwise.
constexpr auto stillDownLogInterval = std::chrono::seconds(60);

}  // namespace

// The part of a client that its threads share. It is apart from OpcUaClient because it must
// outlive it: the threads hold it by shared_ptr until the session is closed, while the owner has
// long gone on.
class ClientCore : public std::enable_shared_from_this<ClientCore>, public ExitClosable {
public:
    using Monitored = NotificationQueue<OpcUaClient::MonitoredNode>;
    using Callbacks = NotificationQueue<OpcUaClient::ConnectionCallback>;

    // Starts no thread, since shared_from_this() works only once a shared_ptr owns the object;
    // start() does the rest. The work guard keeps io_.run() from returning while no connection
    // exists yet.
    ClientCore(std::string endpoint, ConnectionSettings connection, ClientSettings settings)
        : endpoint_(std::move(endpoint)),
          connectionSettings_(std::move(connection)),
          settings_(settings),
          logger_(logging::getLogger("korr.tavo.opcua.client")),
          work_(boost::asio::make_work_guard(io_)) {}

    // To be called once, right after construction and before other methods, which rely on the
    // queues made here.
    void start() {
        std::weak_ptr<ClientCore> weak = shared_from_this();
        auto wake = [weak] {
            if (auto self = weak.lock()) self->wake();
        };
        // The queue of monitored items belongs to this core, so its wake function holds the core
        // weakly; a strong reference would be a cycle. The connection callbacks get no wake
        // function, as dropping one leaves nothing to delete on the server.
        monitored_ = Monitored::create(wake);
        callbacks_ = Callbacks::create();
        auto self = shared_from_this();
        // Each thread function owns a reference to the core, so the members stay valid until the
        // last of the three has returned, even after the client object is gone.
        ioThread_ = opcua::detail::startThread([self] { self->io_.run(); });
        dispatchThread_ = opcua::detail::startThread([self] { self->dispatchLoop(); });
        controlThread_ = opcua::detail::startThread([self] { self->controlLoop(); });
        // Kept apart from ioThread_, because takeThreads moves the thread object away and its id
        // with it.
        ioId_ = ioThread_.thread.get_id();
        // The exit joiner holds the core weakly, so being registered does not prolong its life.
        ExitJoiner::instance().add(std::weak_ptr<ExitClosable>(self));
    }

    // Waits for the outcome of the first connection attempt; "" on success.
    std::string waitFirstAttempt() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The outcome is kept for good, so a late caller gets it at once. The control thread also
        // reports one when it is stopped before an attempt has finished, so the wait ends in that
        // case as well.
        util::waitWatched(lock, cv_, [&] { return firstAttemptDone_; });
        return firstError_;
    }

    // False also while the first attempt is still running, so it must not be read as success.
    bool firstAttemptFailed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return firstAttemptDone_ && !firstError_.empty();
    }

    // The last owner's release: starts closing the session (CloseSession,
    // which deletes its subscriptions, its answer waited for at most
    // closeSessionWait) and returns at once. The threads close it and end
    // by themselves, keeping this core alive until then, and the exit joiner
    // joins them, so that the owners of several clients that let go one
    // after another (the locals of main as it returns) do not wait for their
    // servers one after another.
    void release() {
        // The stop must be requested before the threads are handed over: without it they would run
        // on, and the exit joiner would wait for them at exit.
        requestStop(Clock::now() + closeSessionWait);
        // adopt() joins just those earlier threads that have set their finished flag, so this does
        // not wait for the server.
        for (auto& thread : takeThreads()) ExitJoiner::instance().adopt(std::move(thread));
    }

    void stopAtExit(Clock::time_point closedBy) override {
        // Set before the stop is requested, so that a call which finds the connection gone because
        // of it is refused with the right reason.
        endedAtExit_ = true;
        requestStop(closedBy);
    }

    // Whether the end of the process has closed the session: what the
    // program's threads still ask is refused, saying so.
    bool endedAtExit() const { return endedAtExit_.load(); }

    // Waits for the close, as stopAtExit or the release timed it, and joins
    // the threads; on a thread of the plug-in (exit() called by a callback or
    // a handler) hands them to the exit joiner instead. A second call
    // returns once the first has joined.
    void closeAtExit() override {
        const bool handOver = opcua::detail::onPluginThread();
        // Never held on a thread of the plug-in, which someone may be joining.
        std::unique_lock<std::mutex> joining(joinMutex_, std::defer_lock);
        // A second caller waits here until the first has joined, then finds no threads left to
        // take and returns.
        if (!handOver) joining.lock();
        // Empty as well when release() has handed the threads over already; then the exit joiner
        // waits for them, not this call.
        std::vector<OwnedThread> threads = takeThreads();
        for (auto& thread : threads) {
            if (handOver) {
                ExitJoiner::instance().adopt(std::move(thread));
            } else {
                thread.thread.join();
            }
        }
        // The thread that asio's resolver started for the first connection
        // ends with the context's services; the entities that still hold
        // this core would keep it until the process is gone.
        if (!handOver && !threads.empty()) io_.shutdown();
    }

    // Null before the first session is active and between two connections. The returned reference
    // keeps the connection object alive for the caller, but it may be closed at any moment.
    std::shared_ptr<Connection> currentConnection() {
        std::lock_guard<std::mutex> lock(mutex_);
        return connection_;
    }

    const std::string& endpoint() const { return endpoint_; }
    // Tells monitor() that waiting would block the thread that has to deliver the answer.
    bool onIoThread() const { return std::this_thread::get_id() == ioId_; }

    // Registers the item locally, queues its creation for the control thread and waits for the
    // verdict. The handle comes back when the server accepted the item, when the answer is late
    // and when the connection is down; a refusal is thrown.
    Monitored::Handle monitor(const NodeId& nodeId, std::chrono::milliseconds samplingInterval,
                              std::function<void(UA_DataValue*)> callback) {
        // Refused on the caller's thread, since createItems puts the node's pointer into the
        // request without looking at it.
        if (!nodeId) throw TavoException("cannot monitor an empty node id");
        // The entry must be in the queue before its id is handed to the control thread:
        // handleCreates looks the id up there and passes over ids it does not find.
        Monitored::Handle handle = monitored_->add(OpcUaClient::MonitoredNode{nodeId, samplingInterval, std::move(callback)});
        // Shared, because this call may time out and return while the control thread still has to
        // set the value.
        auto created = std::make_shared<std::promise<std::string>>();
        auto result = created->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            toCreate_.emplace_back(handle.id(), created);
        }
        cv_.notify_all();
        // The I/O thread must not wait for work that needs it.
        if (onIoThread()) return handle;
        const auto limit = std::chrono::milliseconds(settings_.connectTimeoutMs);
        const bool confirmed = util::waitWatched(std::chrono::steady_clock::now() + limit, [&result](auto end) {
            return result.wait_until(end) == std::future_status::ready;
        });
        // Not an error: the request stays with the control thread, and the item is registered, so
        // a later connection creates it too.
        if (!confirmed) {
            TAVO_LOG_WARN(logger_, "Monitored item of " << endpoint_ << " not confirmed within " << limit.count()
                                                         << " ms; it is created when the server answers");
            return handle;
        }
        // An empty text means accepted, or put off until the next connection: waitBeforeRetry and
        // a failing serve() answer with it as well.
        const std::string error = result.get();
        if (!error.empty()) throw TavoException(error);
        return handle;
    }

    // The callbacks run on the dispatch thread with true after a reconnection and false after a
    // loss. The first connection is not announced.
    Callbacks::Handle addConnectionCallback(OpcUaClient::ConnectionCallback callback) {
        return callbacks_->add(std::move(callback));
    }

private:
    // The control thread gives up what it waits for (a keep-alive, a
    // service call, a connection attempt, the delay before the next one)
    // and closes the session, waiting for the answer until `closedBy`.
    void requestStop(Clock::time_point closedBy) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The first request fixes the time. If a release at 0 ms set the close for 500 ms and
            // the exit work at 300 ms asks for 800 ms, it stays at 500 ms, so a close under way is
            // not prolonged.
            if (!stopping_) {
                stopping_ = true;
                closedBy_ = closedBy;
            }
            // A connection being opened need not run out its time-out.
            if (attempt_) attempt_->abort("client closed", true);
        }
        // Wakes the control thread wherever it waits on cv_: in callSync, in serve or in
        // waitBeforeRetry. Each of these checks stopping_ again.
        cv_.notify_all();
    }

    // Moves the threads out, so that each gets exactly one owner to join it. Later calls find them
    // no longer joinable and return an empty list.
    std::vector<OwnedThread> takeThreads() {
        std::vector<OwnedThread> threads;
        std::lock_guard<std::mutex> lock(threadsMutex_);
        // In the order in which they are told to end: the control thread stops the dispatch thread
        // and the I/O context as its last acts.
        for (OwnedThread* thread : {&controlThread_, &dispatchThread_, &ioThread_}) {
            if (thread->thread.joinable()) threads.push_back(std::move(*thread));
        }
        return threads;
    }

    // Sets the flag under the mutex, so that the control thread cannot miss it between testing its
    // condition and falling asleep.
    void wake() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            removals_ = true;
        }
        cv_.notify_all();
    }

    // ---- Control thread --------------------------------------------------

    // What a call of the control thread throws when the client is closed
    // meanwhile: the call stays pending on a connection that stays open, so
    // that the session can still be closed on it.
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("client closed") {}
    };

    // One service call, waited for until `deadline`. Once the client is
    // being closed, a call whose answer closing needs (CreateSession's
    // token, CloseSession's own) is waited for until the close's time at the
    // latest, any other no more.
    template <class Decode>
    auto callSync(const std::shared_ptr<Connection>& connection,
                  const std::function<std::string(const RequestContext&)>& encode, Decode decode,
                  Clock::time_point deadline, bool neededToClose = false) -> decltype(decode(std::string())) {
        using Result = decltype(decode(std::string()));
        // Shared with the completion, which may run long after this call has given up on a
        // time-out or a stop; the late value then goes to a promise nobody reads.
        auto promise = std::make_shared<std::promise<Result>>();
        auto future = promise->get_future();
        // The completion runs on the I/O thread, which holds this core.
        connection->call(encode, [this, promise, decode](const std::string* body, std::exception_ptr error) {
            // Decoding happens here on the I/O thread, but an exception from it travels through
            // the future and is thrown on the control thread by future.get().
            if (error) {
                promise->set_exception(error);
            } else {
                try {
                    promise->set_value(decode(*body));
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            }
            { std::lock_guard<std::mutex> lock(mutex_); }
            // The lock taken and released just before closes a gap: the waiter tests the future
            // while holding the mutex, so it either sees the result or is already waiting when
            // this notification comes.
            cv_.notify_all();
        });
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The future is tested before the stop flag, so an answer that has arrived is returned
            // even while the client is closing. The loop also absorbs wake-ups meant for something
            // else, such as a new item.
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                if (stopping_ && !neededToClose) throw Stopped();
                // While closing, the earlier time counts: with 5 s left to the deadline and 500 ms
                // to the end of the close, the wait lasts 500 ms.
                const auto until = stopping_ ? std::min(deadline, closedBy_) : deadline;
                if (Clock::now() >= until) {
                    // Running out of time during a close is reported as the close, not as a server
                    // that does not answer.
                    if (stopping_) throw Stopped();
                    throw TimeoutException("no answer from " + endpoint_);
                }
                cv_.wait_until(lock, until);
            }
        }
        return future.get();
    }

    // Turns a bad service result into an exception that names the service. Callers that can live
    // with a refusal, such as the deletions, test the result themselves.
    static void requireGood(const UA_ResponseHeader& header, const char* what) {
        if (header.serviceResult != UA_STATUSCODE_GOOD) {
            throw TavoException(std::string(what) + " refused: " + UA_StatusCode_name(header.serviceResult));
        }
    }

    // Makes one attempt: socket and channel, CreateSession, ActivateSession. Returns a connection
    // with an active session, or null with the reason in error. The steps share a single time
    // limit; closing a half-made session can take up to closeSessionWait more.
    std::shared_ptr<Connection> connectOnce(std::string& error) {
        std::weak_ptr<ClientCore> weak = shared_from_this();
        std::shared_ptr<Connection> connection;
        try {
            // The core owns the connection and the connection owns this callback, so the callback
            // holds the core weakly.
            connection = std::make_shared<Connection>(io_, connectionSettings_, [weak](const std::string& reason) {
                if (auto self = weak.lock()) self->onLost(reason);
            });
        } catch (const std::exception& e) {
            // The first socket of the I/O context makes its reactor, which
            // fails without a descriptor to spare: an attempt that failed,
            // retried as any other, rather than the end of the process.
            error = e.what();
            return nullptr;
        }
        // Shared, since the open may report its result after the wait below has timed out.
        auto opened = std::make_shared<std::promise<std::string>>();
        auto openedFuture = opened->get_future();
        connection->open([opened](const std::string& reason) { opened->set_value(reason); });
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // From here requestStop can find the attempt and abort it, which ends the wait below
            // early.
            attempt_ = connection;
            // A stop that came before attempt_ was set had nothing to abort, so it is made up for
            // here.
            if (stopping_) connection->abort("client closed", true);
        }
        // One limit for opening and both session calls: with 5000 ms, a channel that took 3000 ms
        // leaves 2000 ms for the rest.
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
        const bool opening = openedFuture.wait_until(deadline) == std::future_status::ready;
        {
            // From here on a close waits for the session calls instead.
            std::lock_guard<std::mutex> lock(mutex_);
            attempt_.reset();
        }
        if (!opening) {
            // Quiet, because the attempt reports its own failure; onLost is for connections that
            // were in use.
            connection->abort("connect timed out", true);
            error = "no answer within " + std::to_string(settings_.connectTimeoutMs) + " ms";
            return nullptr;
        }
        error = openedFuture.get();
        if (!error.empty()) return nullptr;
        bool sessionCreated = false;
        try {
            // Waited for even during a close: without the token in its answer, the session the
            // server may just have made could not be closed.
            const CreateSessionResult session = callSync(
                connection,
                [&](const RequestContext& ctx) {
                    return encodeCreateSession(ctx, endpoint_, "tavo", settings_.sessionTimeoutMs);
                },
                decodeCreateSession, deadline, true);
            requireGood(session.header, "CreateSession");
            // Must come before the next call, as the connection puts this token into the requests
            // it encodes. CloseSession needs it too, so the flag is set after it.
            connection->setAuthenticationToken(session.authenticationToken);
            sessionCreated = true;
            if (!session.anonymousPolicyId) throw TavoException("the server offers no anonymous login");
            const std::string policyId = *session.anonymousPolicyId;
            // Not needed for closing: a stop raises Stopped here, and the handler below closes the
            // session that exists by now.
            const UA_ResponseHeader activated = callSync(
                connection, [&](const RequestContext& ctx) { return encodeActivateSession(ctx, policyId); },
                [](const std::string& body) { return decodeHeaderOnly(body, ids::ActivateSessionResponse); }, deadline);
            requireGood(activated, "ActivateSession");
        } catch (const std::exception& e) {
            // A session the server made is not left to its time-out.
            if (sessionCreated) {
                // A close in progress has its own limit; otherwise the server gets 500 ms from
                // now. This delays the next attempt by that much at most.
                closeGracefully(connection, stopping() ? closedBy() : Clock::now() + closeSessionWait);
            } else {
                connection->abort(e.what(), true);
            }
            error = e.what();
            return nullptr;
        }
        return connection;
    }

    // Called on the I/O thread, so it just records the loss and wakes the control thread, which
    // does the cleaning up and reconnecting.
    void onLost(const std::string& reason) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lost_ = true;
            lostReason_ = reason;
        }
        cv_.notify_all();
    }

    // The life of the control thread: connect, serve until the connection is lost or the client is
    // closed, clean up, start again. After the loop it ends the other two threads, so each way out
    // of the loop must lead there.
    void controlLoop() {
        int delayMs = settings_.reconnectDelayMs;
        unsigned failures = 0;
        bool everConnected = false;
        auto lastDownLog = Clock::now();
        while (!stopping()) {
            std::string error;
            auto connection = connectOnce(error);
            if (!connection && stopping()) break;  // the close ended the attempt
            if (!connection) {
                ++failures;
                // The counter starts again after each successful connection, so each outage begins
                // with one warning.
                if (failures == 1) {
                    TAVO_LOG_WARN(logger_, "Cannot connect to " << endpoint_ << ": " << error << "; retrying");
                    lastDownLog = Clock::now();
                } else if (Clock::now() - lastDownLog >= stillDownLogInterval) {
                    TAVO_LOG_WARN(logger_, "Still cannot connect to " << endpoint_ << " after " << failures
                                                                       << " attempts: " << error);
                    lastDownLog = Clock::now();
                } else {
                    TAVO_LOG_DEBUG(logger_, "Cannot connect to " << endpoint_ << ": " << error);
                }
                firstAttempt(error);
                waitBeforeRetry(delayMs);
                // Doubles up to the maximum. With the defaults the waits are 100, 200, 400, 800,
                // 1600, 3200 and then 5000 ms each; a success sets the delay back to the first
                // value.
                delayMs = std::min(delayMs * 2, settings_.reconnectMaxDelayMs);
                continue;
            }
            if (failures > 0) TAVO_LOG_INFO(logger_, "Connected to " << endpoint_ << " again");
            failures = 0;
            delayMs = settings_.reconnectDelayMs;
            {
                // The connection becomes visible to callers only now, with its session active, so
                // their reads and writes are not sent too early.
                std::lock_guard<std::mutex> lock(mutex_);
                lost_ = false;
                connection_ = connection;
            }
            firstAttempt("");
            serve(connection, everConnected);
            everConnected = true;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Withdrawn before anything is torn down, so that new calls fail at once as not
                // connected.
                connection_.reset();
            }
            // These ids belong to the session that has ended. Left in place, they would make
            // ensureSubscription and createItems skip the work on the next connection.
            subscriptionId_ = 0;
            serverItems_.clear();
            {
                std::lock_guard<std::mutex> lock(ackMutex_);
                // The acknowledgements name sequence numbers of a subscription that is gone, so
                // they must not go out with the next one's first publish request.
                acks_.clear();
            }
            if (stopping()) {
                closeGracefully(connection, closedBy());
                break;
            }
            // Fails what callers still have pending. Quiet, because this thread knows of the loss
            // and handles it right here.
            connection->abort("connection given up", true);
            TAVO_LOG_WARN(logger_, "Connection to " << endpoint_ << " lost: " << lostReason());
            // A connection lost while its items were being re-created was
            // never reported up.
            if (reportedUp_) postConnectionChange(false);
            reportedUp_ = false;
        }
        // Frees a caller still waiting in waitFirstAttempt; without effect if an outcome was
        // recorded before.
        firstAttempt("client closed");
        {
            std::lock_guard<std::mutex> lock(dispatchMutex_);
            // Nothing more is queued from here on. The dispatch thread empties its queue and then
            // ends.
            dispatchStop_ = true;
        }
        dispatchCv_.notify_all();
        work_.reset();
        // After the handlers that close the connection and fail what is
        // still pending, which were posted before.
        boost::asio::post(io_, [this] { io_.stop(); });
    }

    // The first outcome wins, so neither a later reconnection nor the final close changes what
    // create() reports.
    void firstAttempt(const std::string& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (firstAttemptDone_) return;
        firstAttemptDone_ = true;
        firstError_ = error;
        cv_.notify_all();
    }

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    Clock::time_point closedBy() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closedBy_;
    }

    // The fallback text is for a connection that ended without a reason ever having been recorded.
    std::string lostReason() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lostReason_.empty() ? "keep-alive failed" : lostReason_;
    }

    void waitBeforeRetry(int delayMs) {
        // A fixed end: wake-ups by new items or removals are dealt with in the loop and do not
        // lengthen the delay.
        const auto until = Clock::now() + std::chrono::milliseconds(delayMs);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // Items registered meanwhile are created once connected.
            for (auto& [id, promise] : toCreate_) promise->set_value("");
            toCreate_.clear();
            removals_ = false;
            if (cv_.wait_until(lock, until) == std::cv_status::timeout) break;
        }
        // Released first, because wake() takes this mutex too and the queue should not be called
        // while it is held.
        lock.unlock();
        // Forget what was dropped while the server was away.
        monitored_->takeRemoved();
    }

    // Runs one connection until it is lost, fails or the client is closed, and returns in each
    // case without throwing. The caller withdraws the connection and, unless closing, reports the
    // loss.
    void serve(const std::shared_ptr<Connection>& connection, bool reconnection) {
        // Items that exist already (after a reconnection) come back first.
        if (!monitored_->empty()) {
            try {
                ensureSubscription(connection);
                // A node refused here costs only its own item: it is logged and the others go on.
                // A failed call as a whole gives up the connection instead.
                const auto errors = createItems(connection, monitored_->snapshot());
                for (const auto& [id, error] : errors) {
                    TAVO_LOG_ERROR(logger_, "Cannot monitor a node of " << endpoint_ << ": " << error);
                }
            } catch (const std::exception& e) {
                if (stopping()) return;
                TAVO_LOG_WARN(logger_, "Cannot re-create the monitored items of " << endpoint_ << ": " << e.what());
                connection->abort(e.what(), true);
                return;
            }
        }
        // The first connection is made before anybody can register.
        if (reconnection) postConnectionChange(true);
        // Set on the first connection too, although that one is not announced, so that its loss
        // is.
        reportedUp_ = true;

        auto nextKeepAlive = Clock::now() + std::chrono::milliseconds(settings_.keepAliveIntervalMs);
        while (true) {
            std::deque<std::pair<uint32_t, std::shared_ptr<std::promise<std::string>>>> creates;
            bool removals = false;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Sleeps until there is work or the next keep-alive is due. The predicate is
                // tested under the mutex with which the flags are set, so no change is missed.
                cv_.wait_until(lock, nextKeepAlive,
                               [&] { return stopping_ || lost_ || !toCreate_.empty() || removals_; });
                if (stopping_ || lost_) return;
                // Takes the whole batch at once, so that the service calls run without the mutex
                // and new items can be queued meanwhile.
                creates.swap(toCreate_);
                removals = removals_;
                removals_ = false;
            }
            if (!connection->isOpen()) return;
            try {
                if (!creates.empty()) handleCreates(connection, creates);
                if (removals) handleRemovals(connection);
                // Asks the clock rather than the result of the wait, so a steady flow of new items
                // cannot put the keep-alive off. The next one counts from the answer: due at 2000
                // ms and answered at 2300 ms, it is followed at 4300 ms.
                if (Clock::now() >= nextKeepAlive) {
                    keepAlive(connection);
                    nextKeepAlive = Clock::now() + std::chrono::milliseconds(settings_.keepAliveIntervalMs);
                }
            } catch (const std::exception& e) {
                // The items are still registered and are created on the next connection, so their
                // callers are told to go on rather than given an error. Promises answered before
                // the failure raise future_error, which is ignored.
                for (auto& [id, promise] : creates) {
                    try {
                        promise->set_value("");
                    } catch (const std::future_error&) {
                    }
                }
                // Closing: the connection is kept for the CloseSession.
                if (stopping()) return;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // If the connection itself reported the loss, its reason is the cause and this
                    // exception merely a consequence, so the first one is kept.
                    if (lostReason_.empty() || !lost_) lostReason_ = e.what();
                }
                connection->abort(e.what(), true);
                return;
            }
        }
    }

    // Reads the server's current time to learn whether connection and session still work. It
    // throws when they do not, which makes serve() give up the connection.
    void keepAlive(const std::shared_ptr<Connection>& connection) {
        UA_ReadValueId id{};
        // The zeroed id is already numeric and in namespace 0, so setting the number completes it.
        // It owns no memory and needs no clearing.
        id.nodeId.identifier.numeric = ids::ServerCurrentTime;
        id.attributeId = UA_ATTRIBUTEID_VALUE;
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.keepAliveIntervalMs);
        ReadResponsePtr response(nullptr, UA_ReadResponse_delete);
        try {
            response = callSync(
                connection, [&](const RequestContext& ctx) { return encodeRead(ctx, &id, 1); }, decodeRead, deadline);
        } catch (const TimeoutException&) {
            // Replaces the general message, so that the log tells a missed keep-alive from other
            // time-outs.
            throw TimeoutException("keep-alive read not answered within " +
                                   std::to_string(settings_.keepAliveIntervalMs) + " ms");
        }
        const UA_StatusCode status = response->responseHeader.serviceResult;
        // Other bad results do not end the connection: the server has answered, which is what the
        // keep-alive is there to find out.
        if (status == 0x80250000 || status == 0x80260000 || status == 0x80270000) {
            // The session is gone (BadSessionIdInvalid, BadSessionClosed,
            // BadSessionNotActivated): start over.
            throw TavoException(std::string("session lost: ") + UA_StatusCode_name(status));
        }
    }

    void ensureSubscription(const std::shared_ptr<Connection>& connection) {
        // One subscription serves all items of a connection. It is made when first needed, and 0
        // stands for none.
        if (subscriptionId_ != 0) return;
        const double interval = settings_.publishingIntervalMs;
        // A keep-alive every second or so, and a lifetime that outlasts a
        // few missed publish cycles.
        const uint32_t keepAliveCount = std::max<uint32_t>(1, static_cast<uint32_t>(1000 / interval));
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
        const CreateSubscriptionResult created = callSync(
            connection,
            [&](const RequestContext& ctx) {
                // With an interval of 100 ms the keep-alive count is 10 and the lifetime count
                // 100, so 1 s and 10 s. With 3000 ms the division gives 0, which is raised to 1,
                // and the lifetime is 10 cycles or 30 s.
                return encodeCreateSubscription(ctx, interval, keepAliveCount * 10, keepAliveCount);
            },
            decodeCreateSubscription, deadline);
        requireGood(created.header, "CreateSubscription");
        subscriptionId_ = created.subscriptionId;
        // Starts the publish chains: each usable response sends the next request, so the number at
        // the server stays the same without the control thread.
        for (std::size_t i = 0; i < publishRequestsInFlight; ++i) sendPublish(connection);
    }

    // Creates the given items; returns the error text of each refused one.
    std::map<uint32_t, std::string> createItems(const std::shared_ptr<Connection>& connection,
                                                const std::vector<std::shared_ptr<Monitored::Entry>>& entries) {
        std::vector<MonitoredItemRequest> requests;
        std::vector<uint32_t> handles;
        for (const auto& entry : entries) {
            // An item can come twice: queued by monitor() while connecting, and in the snapshot
            // with which serve() begins. The second time it is passed over, so the server has it
            // once.
            if (serverItems_.count(entry->id) != 0) continue;
            const auto& node = entry->item;
            // The entry's id doubles as the client handle, by which notifications find their
            // callback again. The node pointer is borrowed; the entries keep it alive while the
            // request is encoded.
            requests.push_back({node.nodeId.get(), entry->id, static_cast<double>(node.samplingInterval.count()),
                                static_cast<uint32_t>(settings_.monitoredQueueSize)});
            // Results carry no handle and are matched by position, so this list must grow in step
            // with the requests.
            handles.push_back(entry->id);
        }
        std::map<uint32_t, std::string> errors;
        if (requests.empty()) return errors;
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
        const uint32_t subscriptionId = subscriptionId_;
        const CreateMonitoredItemsResult created = callSync(
            connection,
            [&](const RequestContext& ctx) { return encodeCreateMonitoredItems(ctx, subscriptionId, requests); },
            decodeCreateMonitoredItems, deadline);
        requireGood(created.header, "CreateMonitoredItems");
        // With another number of results the positions would no longer match, so the answer is
        // rejected before any of it is used.
        if (created.results.size() != handles.size()) {
            throw TavoException("CreateMonitoredItems answered " + std::to_string(created.results.size()) +
                                " results for " + std::to_string(handles.size()) + " items");
        }
        for (std::size_t i = 0; i < handles.size(); ++i) {
            const auto& result = created.results[i];
            if (result.status == UA_STATUSCODE_GOOD) {
                // Accepted items alone are recorded, so a refused one is tried again on the next
                // connection as long as it stays registered.
                serverItems_[handles[i]] = result.monitoredItemId;
            } else {
                errors[handles[i]] = std::string("cannot monitor node: ") + UA_StatusCode_name(result.status);
            }
        }
        return errors;
    }

    void handleCreates(const std::shared_ptr<Connection>& connection,
                       std::deque<std::pair<uint32_t, std::shared_ptr<std::promise<std::string>>>>& creates) {
        // Indexed by id, because a handle may have been dropped between monitor() and now; such an
        // item is not created.
        std::map<uint32_t, std::shared_ptr<Monitored::Entry>> live;
        for (auto& entry : monitored_->snapshot()) live[entry->id] = entry;
        std::vector<std::shared_ptr<Monitored::Entry>> entries;
        for (const auto& [id, promise] : creates) {
            if (const auto it = live.find(id); it != live.end()) entries.push_back(it->second);
        }
        std::map<uint32_t, std::string> errors;
        if (!entries.empty()) {
            ensureSubscription(connection);
            errors = createItems(connection, entries);
        }
        for (auto& [id, promise] : creates) {
            const auto it = errors.find(id);
            // Empty for accepted items, for those dropped meanwhile and for those that existed
            // already; the server's refusal otherwise.
            promise->set_value(it == errors.end() ? "" : it->second);
        }
        // Tells serve() that these callers have their answers, should a later step of the same
        // round fail.
        creates.clear();
    }

    void handleRemovals(const std::shared_ptr<Connection>& connection) {
        std::vector<uint32_t> itemIds;
        for (uint32_t handle : monitored_->takeRemoved()) {
            const auto it = serverItems_.find(handle);
            // An item the server refused or never saw has nothing to delete there.
            if (it == serverItems_.end()) continue;
            itemIds.push_back(it->second);
            serverItems_.erase(it);
        }
        if (subscriptionId_ == 0) return;
        const uint32_t subscriptionId = subscriptionId_;
        // Both tests are needed: an item registered but not yet created is missing from
        // serverItems_ and still wants the subscription. The server drops the items along with
        // their subscription, so they need no request of their own.
        if (serverItems_.empty() && monitored_->empty()) {
            // Nothing left to watch: the subscription goes, and its publish
            // requests end with it; the next monitor() makes a new one.
            subscriptionId_ = 0;
            const UA_ResponseHeader deleted = callSync(
                connection,
                [&](const RequestContext& ctx) { return encodeDeleteSubscriptions(ctx, {subscriptionId}); },
                [](const std::string& body) { return decodeHeaderOnly(body, ids::DeleteSubscriptionsResponse); },
                Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs));
            // A refusal is only noted, as the subscription is forgotten on this side either way.
            // No answer at all is different: callSync throws, and the connection is given up.
            if (deleted.serviceResult != UA_STATUSCODE_GOOD) {
                TAVO_LOG_DEBUG(logger_, "DeleteSubscriptions of " << endpoint_ << ": "
                                                                   << UA_StatusCode_name(deleted.serviceResult));
            }
            return;
        }
        // Reached without ids when the dropped items had never been created on the server.
        if (itemIds.empty()) return;
        const auto deadline = Clock::now() + std::chrono::milliseconds(settings_.connectTimeoutMs);
        const UA_ResponseHeader deleted = callSync(
            connection,
            [&](const RequestContext& ctx) { return encodeDeleteMonitoredItems(ctx, subscriptionId, itemIds); },
            [](const std::string& body) { return decodeHeaderOnly(body, ids::DeleteMonitoredItemsResponse); },
            deadline);
        if (deleted.serviceResult != UA_STATUSCODE_GOOD) {
            TAVO_LOG_DEBUG(logger_, "DeleteMonitoredItems of " << endpoint_ << ": "
                                                                << UA_StatusCode_name(deleted.serviceResult));
        }
    }

    // Sends CloseSession whatever is still pending on the connection, and
    // waits for its answer until `closedBy`. A server that does not answer
    // (stopped, hung) finds the request when it runs again; one that never
    // does keeps the session until its time-out.
    void closeGracefully(const std::shared_ptr<Connection>& connection, Clock::time_point closedBy) {
        if (connection->isOpen()) {
            try {
                callSync(
                    connection, [](const RequestContext& ctx) { return encodeCloseSession(ctx); },
                    [](const std::string& body) { return decodeHeaderOnly(body, ids::CloseSessionResponse); },
                    closedBy, true);
                // A server may answer CloseSession before the writes and
                // reads sent earlier, which it carries out all the same:
                // their callers get the answers rather than a failure.
                auto answered = std::make_shared<std::promise<void>>();
                auto allAnswered = answered->get_future();
                connection->whenAllAnswered([answered] { answered->set_value(); });
                // Shares the limit of the CloseSession before it, so both together end by
                // closedBy. The callback also comes when the connection ends, which cuts the wait
                // short.
                allAnswered.wait_until(closedBy);
            } catch (const std::exception&) {
                // Closing anyway.
            }
        }
        connection->close();
        // Whatever is still pending fails now rather than with the context.
        connection->abort("client closed", true);
    }

    // ---- I/O thread: the publish loop --------------------------------------

    void sendPublish(const std::shared_ptr<Connection>& connection) {
        // Runs on the control thread when a subscription starts and on the I/O thread afterwards.
        // The swap under the lock gives each acknowledgement to exactly one of the requests under
        // way.
        std::vector<Acknowledgement> acks;
        {
            std::lock_guard<std::mutex> lock(ackMutex_);
            acks.swap(acks_);
        }
        std::weak_ptr<ClientCore> weak = shared_from_this();
        connection->call([acks](const RequestContext& ctx) { return encodePublish(ctx, acks); },
                         [weak, connection](const std::string* body, std::exception_ptr error) {
                             auto self = weak.lock();
                             // A failed call ends this chain: the connection is over, and a new
                             // subscription starts new chains. The core is held weakly, so a
                             // waiting request does not keep it alive.
                             if (!self || error) return;
                             self->onPublishResponse(connection, *body);
                         });
    }

    // Takes what a response brings and sends the next request. A path that returns without
    // sendPublish ends one of the chains for good.
    void onPublishResponse(const std::shared_ptr<Connection>& connection, const std::string& body) {
        PublishResult result;
        try {
            result = decodePublish(body);
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger_, "Cannot decode a publish response of " << endpoint_ << ": " << e.what());
            // The request is used up even if its answer cannot be read, so it is replaced;
            // otherwise the server would run out of requests to answer.
            sendPublish(connection);
            return;
        }
        const UA_StatusCode status = result.header.serviceResult;
        // A request that timed out at the server is no failure of the subscription, so it goes on
        // below and is sent again.
        if (status != UA_STATUSCODE_GOOD && status != UA_STATUSCODE_BADTIMEOUT) {
            // No subscription, too many requests, a dead session: this chain
            // ends; the control thread repairs what needs repairing.
            TAVO_LOG_DEBUG(logger_, "Publish of " << endpoint_ << ": " << UA_StatusCode_name(status));
            return;
        }
        if (result.hasNotifications) {
            std::lock_guard<std::mutex> lock(ackMutex_);
            // Responses without notifications are keep-alives, which have nothing to acknowledge.
            // This must happen before the sendPublish at the end, so that the acknowledgement can
            // go with it.
            acks_.push_back({result.subscriptionId, result.sequenceNumber});
        }
        if (result.subscriptionStatus) {
            TAVO_LOG_WARN(logger_, "Subscription of " << endpoint_ << " changed: "
                                                       << UA_StatusCode_name(*result.subscriptionStatus));
        }
        if (!result.changes.empty()) {
            // Handed to the dispatch thread, so that a callback that takes long or waits for a
            // read does not stop the I/O thread.
            post([self = shared_from_this(), changes = std::move(result.changes)] {
                for (const auto& change : changes) {
                    self->monitored_->with(change.clientHandle, [&](OpcUaClient::MonitoredNode& node) {
                        try {
                            // The value belongs to the task and is freed with it; a callback that
                            // wants to keep it must copy it. Exceptions are caught for each
                            // change, so one failure does not lose the rest.
                            node.callback(change.value.get());
                        } catch (const std::exception& e) {
                            TAVO_LOG_ERROR(self->logger_, "Monitored-item callback failed: " << e.what());
                        } catch (...) {
                            TAVO_LOG_ERROR(self->logger_, "Monitored-item callback failed");
                        }
                    });
                }
            });
        }
        sendPublish(connection);
    }

    // ---- Callback thread ------------------------------------------------------

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(dispatchMutex_);
            // After the stop nobody would run the task, and as tasks hold the core, one left in
            // the core's own queue would keep it alive for good.
            if (dispatchStop_) return;
            tasks_.push_back(std::move(task));
        }
        dispatchCv_.notify_one();
    }

    void postConnectionChange(bool connected) {
        post([self = shared_from_this(), connected] {
            self->callbacks_->forEach([&](OpcUaClient::ConnectionCallback& callback) {
                // Caught for each callback, so that one that throws neither keeps the others from
                // being called nor ends the thread.
                try {
                    callback(connected);
                } catch (const std::exception& e) {
                    TAVO_LOG_ERROR(self->logger_, "Connection callback failed: " << e.what());
                } catch (...) {
                    TAVO_LOG_ERROR(self->logger_, "Connection callback failed");
                }
            });
        });
    }

    // Runs the tasks one at a time in the order they were posted, so callbacks of one client never
    // overlap each other.
    void dispatchLoop() {
        while (true) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(dispatchMutex_);
                dispatchCv_.wait(lock, [&] { return dispatchStop_ || !tasks_.empty(); });
                // Tested after the wait instead of the flag: tasks queued before the stop, such as
                // a last notification, are still taken.
                if (tasks_.empty()) return;
                // Moved out so that the task runs without the lock and may post others. It is
                // destroyed at the end of each round, and its hold on the core with it.
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            // Listeners run here: what they let go of another middleware's
            // entities is released once they have returned, on a thread of
            // its own. None starts once the end of the program has begun.
            util::ListenerThreadMark call;
            // Goes on instead of returning, so the remaining tasks are taken and dropped until the
            // stop flag ends the loop.
            if (util::programEnding()) continue;
            task();
        }
    }

    const std::string endpoint_;
    const ConnectionSettings connectionSettings_;
    const ClientSettings settings_;
    log4cplus::Logger logger_;

    // io_context keeps shutdown() to itself.
    struct IoContext : boost::asio::io_context {
        using boost::asio::io_context::shutdown;
    };
    // Declared before the work guard, which is constructed from it and must be destroyed first.
    IoContext io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    // Held for as long as the joins last, unlike threadsMutex_, which covers just the moving of
    // the thread objects.
    std::mutex joinMutex_;
    std::mutex threadsMutex_;
    OwnedThread ioThread_;
    OwnedThread dispatchThread_;
    OwnedThread controlThread_;
    std::thread::id ioId_;

    // Guards the members from here down to toCreate_, except the atomic endedAtExit_. It is not
    // held while a callback of a listener runs.
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::atomic<bool> endedAtExit_{false};
    // Has a meaning only once stopping_ is true; both are set together and do not change
    // afterwards.
    Clock::time_point closedBy_;
    bool lost_ = false;
    bool removals_ = false;
    std::string lostReason_;
    bool firstAttemptDone_ = false;
    std::string firstError_;
    // Set while serve() runs a connection with an active session, null otherwise.
    std::shared_ptr<Connection> connection_;
    // The connection being opened, so that a close can abort it; null once the session calls
    // begin.
    std::shared_ptr<Connection> attempt_;
    std::deque<std::pair<uint32_t, std::shared_ptr<std::promise<std::string>>>> toCreate_;

    // Control thread only.
    std::atomic<uint32_t> subscriptionId_{0};
    std::map<uint32_t, uint32_t> serverItems_;  // client handle -> monitored item id
    // Whether a loss has to be reported, so that listeners do not hear of a loss without a
    // connection before it.
    bool reportedUp_ = false;

    // Separate, since acknowledgements are added on the I/O thread and cleared by the control
    // thread between connections.
    std::mutex ackMutex_;
    std::vector<Acknowledgement> acks_;

    std::shared_ptr<Monitored> monitored_;
    std::shared_ptr<Callbacks> callbacks_;

    // Guards the task queue and its stop flag alone, so posting a task does not contend with
    // callers that use mutex_.
    std::mutex dispatchMutex_;
    std::condition_variable dispatchCv_;
    std::deque<std::function<void()>> tasks_;
    bool dispatchStop_ = false;
};

}  // namespace detail

// Returns without waiting for the server, and an unreachable one is retried in the background.
// Only an unusable endpoint is thrown here, before a thread has started.
std::shared_ptr<OpcUaClient> OpcUaClient::start(const std::string& endpoint, const Properties& properties) {
    Uri uri;
    try {
        uri = Uri(endpoint);
    } catch (const std::exception& e) {
        throw TavoException("Invalid OPC UA endpoint " + endpoint + ": " + e.what());
    }
    if (uri.scheme() != "opc.tcp" || uri.host().empty()) {
        throw TavoException("Invalid OPC UA endpoint " + endpoint + ": expected opc.tcp://host[:port][/path]");
    }
    const detail::ClientSettings settings = detail::readSettings(properties);
    opcua::detail::ConnectionSettings connection;
    connection.host = uri.host();
    connection.port = uri.has_port() ? uri.port() : "4840";
    connection.endpointUrl = endpoint;
    connection.channelLifetimeMs = static_cast<uint32_t>(settings.channelLifetimeMs);

    auto core = std::make_shared<detail::ClientCore>(endpoint, connection, settings);
    core->start();
    return std::shared_ptr<OpcUaClient>(new OpcUaClient(core));
}

// Unlike start(), insists on the first attempt. If it fails, the exception destroys the client,
// whose destructor ends the retries.
std::shared_ptr<OpcUaClient> OpcUaClient::create(const std::string& endpoint, const Properties& properties) {
    std::shared_ptr<OpcUaClient> client = start(endpoint, properties);
    client->awaitFirstConnection();
    return client;
}

void OpcUaClient::awaitFirstConnection() const {
    const std::string error = core_->waitFirstAttempt();
    if (!error.empty()) throw TavoException("Cannot connect to OPC UA server " + endpoint() + ": " + error);
}

bool OpcUaClient::firstConnectionFailed() const { return core_->firstAttemptFailed(); }

OpcUaClient::OpcUaClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

// Does not wait for the session to close: the threads go on with it and keep the core alive until
// they are done.
OpcUaClient::~OpcUaClient() { core_->release(); }

// A snapshot that may be out of date on return, so a call made after it can still fail as not
// connected.
bool OpcUaClient::isConnected() const {
    const auto connection = core_->currentConnection();
    return connection && connection->isOpen();
}

const std::string& OpcUaClient::endpoint() const { return core_->endpoint(); }

namespace {

// One service call whose response `decode` turns into the future's value;
// a session the end of the process has closed (`ended`), no connection, a
// failed call or an undecodable response fail the future.
template <class Response, class Encode, class Decode>
boost::future<Response> callService(const std::shared_ptr<Connection>& connection, bool ended,
                                    const std::string& endpoint, const char* service, Encode&& encode,
                                    Decode decode) {
    // Shared, because the completion is a std::function, which must be copyable, while a promise
    // can only be moved.
    auto promise = std::make_shared<boost::promise<Response>>();
    auto future = promise->get_future();
    // Tested before the connection, which is null after the close as well; the other way round the
    // message would hide that the program is ending.
    if (ended) {
        promise->set_exception(boost::copy_exception(
            TavoException("The program is ending: the OPC UA session with " + endpoint + " is closed")));
        return future;
    }
    if (!connection) {
        promise->set_exception(boost::copy_exception(TavoException("OPC UA client not connected to " + endpoint)));
        return future;
    }
    // The request is encoded before call() returns, so the encoders may capture the caller's
    // arrays by reference. The completion outlives this function and therefore captures by value.
    connection->call(std::forward<Encode>(encode),
                     [promise, endpoint, service, decode](const std::string* body, std::exception_ptr error) {
                         if (error) {
                             detail::failPromise(*promise, error);
                             return;
                         }
                         try {
                             // A response that cannot be decoded gets a message naming service and
                             // endpoint, while a failure of the call itself keeps its class
                             // through failPromise.
                             promise->set_value(Response(decode(*body)));
                         } catch (const std::exception& e) {
                             promise->set_exception(boost::copy_exception(TavoException(
                                 std::string("Cannot decode the ") + service + " response of " + endpoint + ": " +
                                 e.what())));
                         }
                     });
    return future;
}

}  // namespace

boost::future<WriteResponse> OpcUaClient::writeValuesAsync(UA_WriteValue* values, size_t count,
                                                           std::chrono::steady_clock::time_point /*deadline*/) {
    return callService<WriteResponse>(
        core_->currentConnection(), core_->endedAtExit(), endpoint(), "write",
        [&](const RequestContext& ctx) { return encodeWrite(ctx, values, count); },
        [](const std::string& body) { return decodeWrite(body); });
}

boost::future<ReadResponse> OpcUaClient::readValuesAsync(UA_ReadValueId* ids, size_t count,
                                                         std::chrono::steady_clock::time_point /*deadline*/) {
    return callService<ReadResponse>(
        core_->currentConnection(), core_->endedAtExit(), endpoint(), "read",
        [&](const RequestContext& ctx) { return encodeRead(ctx, ids, count); },
        [](const std::string& body) { return decodeRead(body); });
}

// Builds one request for the value attribute per node, in the same order. An empty node id fails
// the whole list, and the position in the message counts from 0.
std::vector<UA_ReadValueId> OpcUaClient::makeReadValueIds(const std::vector<NodeId>& nodeIds) {
    std::vector<UA_ReadValueId> ids(nodeIds.size());
    for (std::size_t i = 0; i < nodeIds.size(); ++i) {
        if (!nodeIds[i]) throw TavoException("empty node id at position " + std::to_string(i));
        ids[i] = UA_ReadValueId{};
        // A shallow copy: a string identifier still belongs to the NodeId. The node ids must
        // outlive the result, and its elements must not be cleared.
        ids[i].nodeId = *nodeIds[i];
        ids[i].attributeId = UA_ATTRIBUTEID_VALUE;
    }
    return ids;
}

NotificationQueue<OpcUaClient::MonitoredNode>::Handle OpcUaClient::monitor(
    const NodeId& nodeId, std::chrono::milliseconds samplingInterval, std::function<void(UA_DataValue*)> callback) {
    return core_->monitor(nodeId, samplingInterval, std::move(callback));
}

NotificationQueue<OpcUaClient::ConnectionCallback>::Handle OpcUaClient::addConnectionCallback(
    ConnectionCallback callback) {
    return core_->addConnectionCallback(std::move(callback));
}

}  // namespace quon::tavo::util
