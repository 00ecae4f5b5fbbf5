#pragma once
// The asynchronous vyn request/reply client: the engine that frames requests,
// keeps the pending calls and matches replies, and the front that owns it
// together with the executor on which the stubs' reply continuations run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/executors/loop_executor.hpp>
#include <boost/thread/future.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>
#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Future.hpp>
#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Tracing.hpp>
#include <tavo/Uri.hpp>
#include <tavo/Util.hpp>
#include <tavo/rr/NotificationQueue.hpp>
#include <tavo/rr/RrEntity.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>
#include <tavo/util/Deadline.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/Signals.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/vyn/Interrupted.hpp>
#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynUri.hpp>

#include <kesh/proto/vyn.pb.h>

namespace quon {
namespace tavo {
namespace rr {

// The 32-bit type hash of a command interface, the same in client and
// server; each binding specialises it for its client interfaces.
template <typename Intf>
struct InterfaceTypeHash;

// What a vyn listener (a callback on the poller thread, which reads every
// reply of the process) is refused: a wait for a reply could only end once
// that thread is back in its loop. Texts in one place, because applications
// and tests match on them.
inline constexpr const char* BLOCKING_CALL_IN_LISTENER = " cannot be made inside a vyn listener";
inline constexpr const char* FUTURE_WAIT_IN_LISTENER =
    "A vyn client's future cannot be waited for inside a vyn listener";

namespace detail {

// Logs `text` at ERROR on `logger`, bounded for the whole process (a
// listener may try it at every sample), and throws it as TavoException.
[[noreturn]] inline void refuseInsideListener(const std::string& text, const log4cplus::Logger& logger) {
    // Never destroyed: a listener may run while the program ends.
    static auto* const refusals = new util::LogThrottle();
    std::string note;
    if (refusals->admit(note)) TAVO_LOG_ERROR(logger, text << note);
    throw_exception(TavoException(text));
}

// The wait callback of a client's futures (set on their promises): a wait on
// one that is not ready yet is refused on the poller thread of the client's
// middleware, which would complete it. It holds the middleware weakly, since
// the future may outlive the client.
struct ListenerWaitCheck {
    using result_type = void;  // for boost::bind

    template <class Promise>
    void operator()(Promise& /*promise*/) const {
        const std::shared_ptr<VynTavo> instance = tavo.lock();
        if (instance && instance->isListenerThread()) refuseInsideListener(text, logger);
    }

    std::weak_ptr<VynTavo> tavo;
    std::string text;
    log4cplus::Logger logger;
};

// Intf: the future-returning client interface; TReq/TRep: its request and
// reply messages.
template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public EventsHandler,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>> {
public:
    enum State { INITIALIZING = 0, INITIALIZED = 1, CLOSED = 2 };
    static constexpr std::int64_t NO_TIMEOUT = 2147483647;

    ClientAsyncImpl(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Tavo::Properties& properties,
                    const std::shared_ptr<VynTavo>& vynTavo)
        : uri(uri),
          properties(properties),
          vynTavo(vynTavo),
          logger(logging::getLogger("korr.tavo.vyn.client")),
          connectionListeners(std::make_shared<details::NotificationQueue<std::function<void(bool)>>>()),
          vynVersion(VynTavo::VYN_VERSION) {
        util::checkVynUri(uri, true, false);
        socket = std::shared_ptr<zmq::socket_t>(vynTavo->createDealer());
        const std::string topicName = uri.path();
        const std::uint32_t topicIdHash = util::topicNameHash(topicName);
        topicIdFrame = util::createFrame0(topicIdHash);
        heartbeatHeaderFrame = vyn::rr::VynHeader().SerializeAsString();

        const std::int64_t fromProperty = std::int64_t(util::getLongProperty(properties, "vyn.rr.callTimeoutSec", 0)) * 1000;
        const std::int64_t replyTime = util::getReplyTimeQoS(qos);
        callTimeoutMs = (replyTime == NO_TIMEOUT && fromProperty > 0) ? fromProperty : replyTime;

        TAVO_LOG_TRACE(logger, "ClientAsyncImpl topicName:" << topicName << " topicIdHash:" << topicIdHash
                                                             << " topicIdFrame:" << util::hexStr(topicIdFrame)
                                                             << "Call timeout in milliseconds:" << callTimeoutMs);
    }

    ~ClientAsyncImpl() override {
        if (state.load() != CLOSED) {
            destructing = true;
            try {
                close();
            } catch (const std::exception& e) {
                TAVO_LOG_ERROR(logger, "ClientAsync close failed while destroyed: " << e.what());
            } catch (...) {
                TAVO_LOG_ERROR(logger, "ClientAsync close failed while destroyed");
            }
        }
    }

    // Registers with the middleware and waits for REGISTERED.
    void init() {
        TAVO_LOG_TRACE(logger, "Register ClientAsyncImpl with TAVO ");
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        identity = util::getSocketIdentity(*socket);
        vynTavo->registerClient(identity, uri, handler, properties);
        {
            std::unique_lock<std::mutex> lock(eventMutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs);
            util::waitWatched(lock, eventCondition, deadline, [this] { return lastEvent == REGISTERED; });
            if (lastEvent != REGISTERED) {
                TAVO_LOG_ERROR(logger, "ClientAsyncImpl did not receive registered event");
                throw TavoException("ClientAsyncImpl did not receive registered event");
            }
        }
        state = INITIALIZED;
        // A time-out of zero is applied by the call itself, as it is sent.
        if (callTimeoutMs != NO_TIMEOUT && callTimeoutMs != 0) {
            // Its thread is the libraries': it takes none of the process's signals.
            const util::AsynchronousSignalsBlocked blocked;
            timeoutTask = std::async(std::launch::async, [this] { runTimeoutTask(); });
        }
    }

    void checkState() const {
        const int now = state.load();
        if (now == CLOSED) {
            TAVO_LOG_ERROR(logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        if (now == INITIALIZING) {
            TAVO_LOG_ERROR(logger, "ClientAsync is not INITIALIZED");
            throw IllegalStateException("ClientAsync is not INITIALIZED");
        }
    }

    // Frames and sends one request; the future completes with the matching
    // reply, whatever its code, or fails by time-out or disconnection. The
    // call's id goes to `requestId` when given, for abandon().
    future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int = 0,
                             std::int32_t* requestId = nullptr) {
        checkState();
        // Once the end of the program has begun the poller may be stopped
        // already: nothing would carry the request, nor its reply.
        if (util::programEnding()) {
            throw TavoException("The program is ending: the call is not made Uri: " + uri.string());
        }
        request.mutable_header()->CopyFrom(vyn::rr::RequestHeader());
        // A request that the server's end would drop for its size is refused
        // here, at once and saying why, before it takes an id.
        const std::size_t requestSize = request.ByteSizeLong();
        if (link) {
            const std::string refused = link->refusal(requestSize);
            if (!refused.empty()) {
                TAVO_LOG_ERROR(logger, refused);
                throw TavoException(refused);
            }
        }
        vyn::rr::VynHeader header;
        header.set_typehash(InterfaceTypeHash<Intf>::value);
        if (span) {
            if (auto provider = opentelemetry::trace::Provider::GetTracerProvider()) {
                if (provider->GetTracer(util::tracing::kRequestReplyTracer, "", "")) header.set_tracecontext(util::tracing::serializeSpan(span));
            }
        }
        zmq::message_t frame1(topicIdFrame.data(), topicIdFrame.size());
        zmq::message_t frame3(requestSize);
        request.SerializePartialToArray(frame3.data(), static_cast<int>(frame3.size()));

        boost::promise<TRep> promise;
        future<TRep> result = promise.get_future();
        bool entered = false;
        bool wakeTimeoutTask = false;
        std::int32_t id = 0;
        bool sent = false;
        vyn::ServerLink::Sent handed = vyn::ServerLink::Sent::NO;
        {
            // Requests are handed to the link in the order of their ids, in
            // which they leave: the calls that went with a lost connection
            // are those up to the one it names (lostThrough).
            std::lock_guard<std::mutex> sending(sendMutex);
            {
                std::lock_guard<std::mutex> lock(pendingMutex);
                // A call that passed checkState while close() ran must not be
                // entered after close() cancelled the table: nothing would ever
                // complete it, and its broken promise would later run the stub's
                // continuation on an executor that no longer exists.
                if (acceptingCalls) {
                    entered = true;
                    // The id is taken in the same hold as the send time, so that
                    // pending calls in the order of their ids, read round from the
                    // next id, are in the order in which they fall due.
                    id = nextRequestId.fetch_add(1);
                    // After a wrap a still-pending old call keeps its entry: the new
                    // promise is dropped, and its future reports the broken promise.
                    pendingRequests.emplace(id, std::make_tuple(std::chrono::steady_clock::now(), std::move(promise)));
                    if (timeoutTaskIdle.load(std::memory_order_relaxed)) {
                        timeoutTaskIdle = false;
                        wakeTimeoutTask = true;
                    }
                }
            }
            if (entered) {
                header.set_sampleseq(id);
                zmq::message_t frame2(header.SerializeAsString());
                if (link) {
                    // Straight to the server on the registration's link; the
                    // DEALER is left to the middleware.
                    zmq::message_t frames[3] = {std::move(frame1), std::move(frame2), std::move(frame3)};
                    handed = link->send(frames, 3, true, id);
                    sent = handed != vyn::ServerLink::Sent::NO;
                } else {
                    sent = sendFrame(frame1, zmq::send_flags::sndmore | zmq::send_flags::dontwait,
                                     "ClientAsync sending first fragment (topicIdFrame) failed: code:") &&
                           sendFrame(frame2, zmq::send_flags::sndmore | zmq::send_flags::dontwait,
                                     "ClientAsync sending vynHeaderFrame and vynRequest failed: code:") &&
                           sendFrame(frame3, zmq::send_flags::dontwait,
                                     "ClientAsync sending vynHeaderFrame and vynRequest failed: code:");
                }
            }
        }
        if (!entered) {
            TAVO_LOG_ERROR(logger, "ClientAsync closed");
            throw IllegalStateException("ClientAsync closed");
        }
        if (requestId != nullptr) *requestId = id;
        if (wakeTimeoutTask) {
            // Through timeoutMutex, so that the task is either still to test
            // its idleness or already waiting.
            { std::lock_guard<std::mutex> lock(timeoutMutex); }
            timeoutCondition.notify_one();
        }
        // Kept for a server that has not answered yet: a time-out,
        // disconnection or close() that ended the call meanwhile could not
        // withdraw a request that was not there yet.
        if (handed == vyn::ServerLink::Sent::KEPT) {
            std::lock_guard<std::mutex> lock(pendingMutex);
            if (pendingRequests.find(id) == pendingRequests.end()) link->withdraw(id);
        }
        if (!sent) {
            bool ended;
            {
                std::lock_guard<std::mutex> lock(pendingMutex);
                ended = pendingRequests.erase(id) == 0;
            }
            // close() (or the time-out) has already ended the call, and
            // ended its registration with it: the call ends as that says.
            if (ended) return result;
            TAVO_LOG_ERROR(logger, "Failed to send request, send queue full.");
            throw TavoException("Failed to send request, send queue full.");
        }
        // A time-out of zero gives up now that the request is on its way,
        // unless the reply has already been decoded.
        if (callTimeoutMs == 0) abandon(id);
        return result;
    }

    bool events(std::shared_ptr<zmq::socket_t>& eventSocket, VynTavoEvent event) override {
        switch (event) {
            case POLLER_READABLE:
                TAVO_LOG_TRACE(logger, "POLLER_READABLE event received for ClientAsync ");
                // False tells the poller that the socket is empty.
                return registeredSocket && readData();
            case REGISTERED:
                TAVO_LOG_TRACE(logger, "REGISTERED event received for ClientAsync ");
                registeredSocket = eventSocket;
                link = vynTavo->serverLink(identity);
                recordEvent(REGISTERED);
                break;
            case UNREGISTERED:
                TAVO_LOG_TRACE(logger, "UNREGISTERED event received for ClientAsync ");
                recordEvent(UNREGISTERED);
                break;
            case CONNECTED:
                TAVO_LOG_TRACE(logger, "CONNECTED event received for ClientAsync ");
                {
                    std::lock_guard<std::mutex> lock(pendingMutex);
                    connected = true;
                    everConnected = true;
                    if (connectPromise) {
                        connectPromise->set_value();
                        connectPromise.reset();
                    }
                }
                notifyConnectionChange(true);
                break;
            case CONNECTION_LOST:
                TAVO_LOG_TRACE(logger, "CONNECTION_LOST event received for ClientAsync ");
                // The replies that the lost connection brought answer their
                // calls first.
                while (registeredSocket && readData()) {
                }
                if (link) {
                    bool told;
                    {
                        std::lock_guard<std::mutex> lock(pendingMutex);
                        if (const auto last = link->lostThrough()) failSentThrough(static_cast<std::int32_t>(*last));
                        told = connected.exchange(false);
                    }
                    if (told) notifyConnectionChange(false);
                }
                break;
            case DISCONNECTED:
                TAVO_LOG_TRACE(logger, "DISCONNECTED event received for ClientAsync ");
                {
                    bool told;
                    {
                        std::lock_guard<std::mutex> lock(pendingMutex);
                        cancelAllPendingRequests();
                        told = connected.exchange(false);
                    }
                    // Once per loss: the loss of the connection the server
                    // answered on may have been told already.
                    if (told) notifyConnectionChange(false);
                }
                break;
            case HEARTBEAT_REQUEST:
                TAVO_LOG_TRACE(logger, "HEARTBEAT_REQUEST event received for ClientAsync ");
                checkForPendingRequestsTimeout();
                if (state.load() == INITIALIZED && connected.load()) sendHeartbeat();
                break;
            default:
                break;
        }
        return true;
    }

    std::shared_ptr<Tavo> getTavo() const override { return vynTavo; }

    future<void> asyncConnect() override {
        checkState();
        std::lock_guard<std::mutex> lock(pendingMutex);
        if (connectPromise) {
            TAVO_LOG_WARN(logger, "Connect called with already set promise");
            throw TavoException("Connect called with already set promise");
        }
        connectPromise = std::make_unique<boost::promise<void>>();
        connectPromise->set_wait_callback(listenerWaitCheck());
        future<void> result = connectPromise->get_future();
        if (connected.load()) {
            connectPromise->set_value();
            connectPromise.reset();
        }
        return result;
    }

    ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        return ListenerRegistration(connectionListeners->add(listener));
    }

    void close() override {
        // The client is closed here whatever its unregistration meets: the
        // calls fail, the time-out task ends, and only then does a failure
        // go to the caller. Left half open, its destruction would wait for
        // the time-out task for good.
        std::exception_ptr failure;
        try {
            unregister();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(pendingMutex);
            acceptingCalls = false;
            cancelAllPendingRequests();
        }
        {
            std::lock_guard<std::mutex> lock(timeoutMutex);
            state = CLOSED;
        }
        if (timeoutTask.valid()) {
            timeoutCondition.notify_all();
            timeoutTask.get();
        }
        if (failure) std::rethrow_exception(failure);
    }

    void unregister() {
        if (!registeredSocket) return;
        const std::string identity = util::getSocketIdentity(*socket);
        if (destructing.load()) {
            vynTavo->unregisterClient(identity, std::weak_ptr<EventsHandler>(), registeredSocket);
            return;
        }
        std::weak_ptr<EventsHandler> handler = std::static_pointer_cast<EventsHandler>(this->shared_from_this());
        vynTavo->unregisterClient(identity, handler, registeredSocket);
        // On the poller thread (closed by a listener) the registration has
        // ended by now, and UNREGISTERED could only come once this thread is
        // back in its loop; a listener of another middleware does not wait
        // for it either (see VynBasePubSub::waitForEvent).
        if (!vynTavo->isPollerThread() && !util::insideListenerThreadMark()) {
            std::unique_lock<std::mutex> lock(eventMutex);
            util::waitWatched(lock, eventCondition,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(registrationTimeoutMs),
                              [this] { return lastEvent == UNREGISTERED; });
        }
    }

    // What a call that times out fails with: "timeout", and for a client
    // whose server ZeroMQ has never connected to "timeout: no connection
    // was ever made to <URI>". A server that was reached but has not
    // answered (busy in a blocking service, say) gets the plain text.
    std::string timeoutText() const {
        return everConnected.load() || (link && link->everReached())
                   ? std::string("timeout")
                   : "timeout: no connection was ever made to " + uri.string();
    }

    // Fails every call older than the call time-out with timeoutText().
    // A request that still waits for its server is withdrawn first, so that
    // a call its caller was told had failed never reaches the server later.
    void checkForPendingRequestsTimeout() { (void)expireCalls(false); }

    // Ends the call `id` for a caller that has stopped waiting for it (a
    // blocking wait that timed out or was interrupted): a request that still
    // waits for its server never leaves, and a reply finds nobody.
    void abandon(std::int32_t id) {
        std::lock_guard<std::mutex> lock(pendingMutex);
        const auto it = pendingRequests.find(id);
        if (it != pendingRequests.end()) failTimedOut(it, timeoutText());
    }

    // The caller holds pendingMutex. Requests that wait for the server are
    // withdrawn with their calls.
    void cancelAllPendingRequests() {
        TAVO_LOG_INFO(logger, "Cancel " << pendingRequests.size() << " pending requests. ");
        if (link) link->withdrawAll();
        for (auto& entry : pendingRequests) std::get<1>(entry.second).set_exception(lostServer());
        pendingRequests.clear();
    }

    // Refuses, before anything is sent, a blocking call (`method`: the
    // interface's and the method's name) made on the thread that would read
    // its reply.
    void refuseBlockingCallInListener(const char* method) const {
        if (!vynTavo->isListenerThread()) return;
        refuseInsideListener(std::string("A vyn client's blocking call ") + method + BLOCKING_CALL_IN_LISTENER +
                                 " Uri: " + uri.string(),
                             logger);
    }

    // The wait callback of this client's futures.
    ListenerWaitCheck listenerWaitCheck() const {
        return ListenerWaitCheck{vynTavo, std::string(FUTURE_WAIT_IN_LISTENER) + " Uri: " + uri.string(), logger};
    }

    std::int64_t getCallTimeoutMs() const { return callTimeoutMs; }
    bool isTimeoutTaskRunning() const { return timeoutTask.valid(); }
    void setDestructing() { destructing = true; }

private:
    using Clock = std::chrono::steady_clock;
    using PendingRequests = std::map<std::int32_t, std::tuple<Clock::time_point, boost::promise<TRep>>>;

    // What checkForPendingRequestsTimeout() does, oldest call first: it stops
    // at the first call that has not expired, as every later one is younger.
    // Returns when the oldest call left falls due, or nothing when none is
    // left; `idleWhenEmpty` then marks the time-out task idle in the same
    // hold of pendingMutex, so that the next call entered wakes it.
    std::optional<Clock::time_point> expireCalls(bool idleWhenEmpty) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(pendingMutex);
        std::string text;
        auto it = pendingRequests.lower_bound(nextRequestId.load());
        while (!pendingRequests.empty()) {
            if (it == pendingRequests.end()) it = pendingRequests.begin();
            const auto due = util::deadlineAfter(std::get<0>(it->second), callTimeoutMs);
            if (!(due < now)) return due;
            if (text.empty()) text = timeoutText();
            it = failTimedOut(it, text);
        }
        if (idleWhenEmpty) timeoutTaskIdle = true;
        return std::nullopt;
    }

    // What a call fails with when its server is lost.
    static boost::exception_ptr lostServer() { return boost::copy_exception(TavoException("Client disconnected")); }

    // Fails, oldest first, the calls whose requests had left when that of
    // the call `last` did: they went with a connection that has been lost.
    // Those after it have not left, and wait for the next connection. The
    // caller holds pendingMutex.
    void failSentThrough(std::int32_t last) {
        // Ids read round from the next one: the oldest call first.
        const auto next = static_cast<std::uint32_t>(nextRequestId.load());
        const auto age = [next](std::int32_t id) { return static_cast<std::uint32_t>(id) - next; };
        std::size_t failed = 0;
        auto it = pendingRequests.lower_bound(static_cast<std::int32_t>(next));
        while (!pendingRequests.empty()) {
            if (it == pendingRequests.end()) it = pendingRequests.begin();
            if (age(it->first) > age(last)) break;
            std::get<1>(it->second).set_exception(lostServer());
            it = pendingRequests.erase(it);
            ++failed;
        }
        if (failed != 0) TAVO_LOG_INFO(logger, "Cancel " << failed << " requests sent on a lost connection. ");
    }

    // Fails the call at `it` with `text`, its request withdrawn first if it
    // still waits for the server; the next entry. The caller holds
    // pendingMutex.
    typename PendingRequests::iterator failTimedOut(typename PendingRequests::iterator it, const std::string& text) {
        if (link) link->withdraw(it->first);
        std::get<1>(it->second).set_exception(boost::copy_exception(TimeoutException(text)));
        return pendingRequests.erase(it);
    }

    bool sendFrame(zmq::message_t& frame, zmq::send_flags flags, const char* errorText) {
        try {
            return vyn::retryInterrupted([&] { return socket->send(frame, flags); }).has_value();
        } catch (const zmq::error_t& e) {
            TAVO_LOG_ERROR(logger, errorText << e.num() << " msg:" << e.what());
            return false;
        }
    }

    void recordEvent(VynTavoEvent event) {
        {
            std::lock_guard<std::mutex> lock(eventMutex);
            lastEvent = event;
        }
        eventCondition.notify_one();
    }

    void notifyConnectionChange(bool isConnected) {
        connectionListeners->visit([isConnected](const std::function<void(bool)>& listener) { listener(isConnected); });
    }

    void sendHeartbeat() {
        zmq::message_t frame1(topicIdFrame.data(), topicIdFrame.size());
        zmq::message_t frame2(heartbeatHeaderFrame.data(), heartbeatHeaderFrame.size());
        std::lock_guard<std::mutex> lock(sendMutex);
        if (link) {
            // A heartbeat that cannot go now is of no use later.
            zmq::message_t frames[2] = {std::move(frame1), std::move(frame2)};
            (void)link->send(frames, 2, false, 0);
            return;
        }
        try {
            if (socket->send(frame1, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
                socket->send(frame2, zmq::send_flags::dontwait);
            }
            TAVO_LOG_TRACE(logger, "ClientAsync sent heartbeat back to TAVO");
        } catch (const zmq::error_t& e) {
            TAVO_LOG_ERROR(logger, "AsyncClient heart beat: sending heartbeat (topicIdFrame, vynHeaderFrameMsg) failed: code:"
                                        << e.num() << " msg:" << e.what());
        }
    }

    // At most one reply from the socket handed over with REGISTERED, on the
    // poller thread, not waiting for it: false when there was none.
    bool readData() {
        zmq::message_t first;
        try {
            if (!registeredSocket->recv(first, zmq::recv_flags::dontwait)) return false;
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, "Failed to process reply. msg:" << e.what());
            return false;
        }
        readReply(first);
        return true;
    }

    // The rest of the reply whose first frame is `first`.
    void readReply(const zmq::message_t& first) {
        zmq::socket_t& in = *registeredSocket;
        try {
            const std::string frame0 = first.to_string();
            if (frame0.size() < 8) {
                TAVO_LOG_WARN(logger, "ClientAsync: expecting topic id frame to be at least 8 bytes ");
                util::discardFrames(in);
                return;
            }
            const std::uint32_t topicId = util::getFrame0TopicId(frame0);
            const std::uint32_t version = util::getFrame0Version(frame0);
            TAVO_LOG_TRACE(logger, "Vyn ClientAsync: Got topicId = " << topicId << " version=" << version);
            if (version != static_cast<std::uint32_t>(vynVersion)) {
                TAVO_LOG_ERROR(logger, "Vyn ClientAsync: VERSION MISMATCH!!!!!");
                util::discardFrames(in);
                std::lock_guard<std::mutex> lock(pendingMutex);
                cancelAllPendingRequests();
                return;
            }
            if (!util::getSocketHasRcvMore(in)) {
                TAVO_LOG_WARN(logger, "Malformed message received, missing frames.");
                return;
            }
            vyn::rr::VynHeader header;
            if (!header.ParseFromString(util::readFrame(in))) {
                TAVO_LOG_WARN(logger, "Parsing vynHeader failed for ASyncClient socket");
                util::discardFrames(in);
                return;
            }
            if (!util::getSocketHasRcvMore(in)) {
                TAVO_LOG_WARN(logger, "Malformed message received, missing frames.");
                return;
            }
            if (!header.has_sampleseq()) {
                TAVO_LOG_WARN(logger, "Malformed header received (missing sample seq).");
                util::discardFrames(in);
                return;
            }
            const std::string payload = util::readFrame(in);
            // A frame after the third belongs to no protocol step: drop it so that
            // the next reply is read from its own first frame.
            util::discardFrames(in);
            // Parsed with an explicit completeness check: a bare ReplyHeader,
            // which servers send for their own refusals, is an expected
            // reply and must not make Protocol Buffers log a parse error.
            TRep reply;
            if (!reply.ParsePartialFromString(payload) || !reply.IsInitialized()) {
                vyn::rr::ReplyHeader bare;
                if (!bare.ParsePartialFromString(payload) || !bare.IsInitialized()) {
                    TAVO_LOG_WARN(logger, "Reply not recognized for ASyncClient socket. Ignoring reply!");
                    return;
                }
                reply.Clear();
                *reply.mutable_header() = bare;
            }
            std::lock_guard<std::mutex> lock(pendingMutex);
            auto it = pendingRequests.find(header.sampleseq());
            if (it != pendingRequests.end()) {
                std::get<1>(it->second).set_value(reply);
                pendingRequests.erase(it);
            }
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, "Failed to process reply. msg:" << e.what());
            try {
                util::discardFrames(in);
            } catch (...) {
            }
        }
    }

    // Sleeps until the oldest pending call falls due, while none is pending
    // until a call is entered, and ends at close(): a call fails as its
    // time-out passes, and the calls that are answered in time cost nothing.
    void runTimeoutTask() {
        const auto closed = [this] { return state.load() == CLOSED; };
        while (state.load() == INITIALIZED) {
            const std::optional<Clock::time_point> due = expireCalls(true);
            std::unique_lock<std::mutex> lock(timeoutMutex);
            if (!due) {
                timeoutCondition.wait(lock, [&] { return closed() || !timeoutTaskIdle.load(); });
            } else if (*due == Clock::time_point::max()) {
                // A time-out too long for the clock: no call ever falls due.
                timeoutCondition.wait(lock, closed);
            } else {
                timeoutCondition.wait_until(lock, *due, closed);
            }
        }
    }

    int registrationTimeoutMs = 5000;
    Uri uri;
    Tavo::Properties properties;
    std::shared_ptr<VynTavo> vynTavo;
    log4cplus::Logger logger;
    std::atomic<std::int32_t> nextRequestId{0};
    std::mutex sendMutex;
    std::shared_ptr<zmq::socket_t> socket;
    std::string topicIdFrame;
    std::mutex eventMutex;
    std::condition_variable eventCondition;
    std::shared_ptr<zmq::socket_t> registeredSocket;
    // Set with REGISTERED, before init() returns: where requests and
    // heartbeats go.
    std::shared_ptr<vyn::ServerLink> link;
    std::string identity;
    std::atomic<int> state{INITIALIZING};
    int lastEvent = NO_EVENT;
    std::mutex pendingMutex;
    PendingRequests pendingRequests;
    // Cleared by close() in the same hold of pendingMutex as its cancellation.
    bool acceptingCalls = true;
    std::atomic<bool> connected{false};
    // Set with `connected`, never cleared.
    std::atomic<bool> everConnected{false};
    std::unique_ptr<boost::promise<void>> connectPromise;
    std::atomic<bool> destructing{false};
    std::string heartbeatHeaderFrame;
    std::shared_ptr<details::NotificationQueue<std::function<void(bool)>>> connectionListeners;
    int vynVersion;
    std::int64_t callTimeoutMs = NO_TIMEOUT;
    std::future<void> timeoutTask;
    // The time-out task waits for a call to be entered; set and cleared with
    // pendingMutex held.
    std::atomic<bool> timeoutTaskIdle{false};
    std::condition_variable timeoutCondition;
    std::mutex timeoutMutex;
};

}  // namespace detail

// The front: what the command stubs derive from.
template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>> {
public:
    using Engine = detail::ClientAsyncImpl<Intf, TReq, TRep>;

    ClientAsyncImpl(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos, const Tavo::Properties& properties,
                    const std::shared_ptr<VynTavo>& tavo)
        : impl(std::make_shared<Engine>(uri, qos, properties, tavo)) {
        impl->init();
        executorThread = std::make_unique<std::thread>(util::startThread([this] { executor->loop(); }));
    }

    ~ClientAsyncImpl() override {
        // A forked child has neither the executor's thread nor the engine's:
        // joining or closing them there, or destroying the executor's queue
        // that its thread waited on, would wait for the parent's. Its
        // close() leaves them so too.
        if (util::keepInForkedChild(process, impl)) {
            (void)executorThread.release();
            (void)executor.release();
            return;
        }
        destructing = true;
        if (!closed.exchange(true)) {
            // Fail pending calls while the executor still runs, so their
            // continuations reach the application's futures; no wait for
            // UNREGISTERED when destroyed.
            impl->setDestructing();
            try {
                impl->close();
            } catch (...) {
            }
            stopExecutor();
        }
        // A close() made on the executor thread could not join it; the
        // executor must not go while that thread is still inside it.
        if (executorThread && executorThread->joinable()) {
            if (executorThread->get_id() == std::this_thread::get_id()) {
                executorThread->detach();
            } else {
                executorThread->join();
            }
        }
    }

    std::shared_ptr<Tavo> getTavo() const override { return impl->getTavo(); }

    void close() override {
        if (util::leftToParent(process) || closed.exchange(true)) return;
        // The executor stops whatever the engine's close meets: its thread
        // would otherwise keep the destructor waiting for good.
        std::exception_ptr failure;
        if (!destructing.load()) {
            try {
                impl->close();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        stopExecutor();
        if (failure) std::rethrow_exception(failure);
    }

    future<void> asyncConnect() override { return impl->asyncConnect(); }

    ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
        return impl->registerConnectionListener(listener);
    }

    // What a call that times out fails with (see the engine's).
    std::string timeoutText() const { return impl->timeoutText(); }

    future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span, int flags = 0,
                             std::int32_t* requestId = nullptr) {
        return impl->sendRequest(request, span, flags, requestId);
    }

    // See the engine's.
    void abandon(std::int32_t requestId) { impl->abandon(requestId); }
    void refuseBlockingCallInListener(const char* method) const { impl->refuseBlockingCallInListener(method); }
    detail::ListenerWaitCheck listenerWaitCheck() const { return impl->listenerWaitCheck(); }

    // Where the stubs run their reply continuations.
    boost::executors::loop_executor& continuationExecutor() { return *executor; }

protected:
    const util::OwningProcess process;
    std::shared_ptr<Engine> impl;
    std::unique_ptr<std::thread> executorThread;
    std::atomic<bool> destructing{false};
    std::atomic<bool> closed{false};
    // Runs the stubs' reply continuations, one at a time, on executorThread.
    std::unique_ptr<boost::executors::loop_executor> executor = std::make_unique<boost::executors::loop_executor>();

private:
    void stopExecutor() {
        executor->close();
        // Closed from one of its own continuations, the thread cannot join
        // itself: it ends once it has run what was queued before the close,
        // and the destructor joins it.
        if (executorThread && executorThread->joinable() && executorThread->get_id() != std::this_thread::get_id()) {
            executorThread->join();
        }
    }
};

}  // namespace rr
}  // namespace tavo
}  // namespace quon
