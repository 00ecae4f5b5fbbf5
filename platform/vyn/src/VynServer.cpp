#include <tavo/vyn/VynServer.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Util.hpp>
#include <tavo/vyn/Frames.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/Signals.hpp>
#include <tavo/vyn/VynUri.hpp>

#include "HostLookup.hpp"
#include "Limits.hpp"
#include "Listener.hpp"
#include "MessageSize.hpp"
#include "SocketLimit.hpp"
#include "WakeUp.hpp"

namespace quon::tavo::rr {
namespace {

using vyn::detail::WakeUp;

// Requests served per pass before the executor and the wake-up are looked at
// again.
constexpr int BURST = 64;
// Service names a refusal for an unknown service tells at most.
constexpr std::size_t MAX_NAMES_TOLD = 16;

log4cplus::Logger internalLogger() { return logging::getLogger("korr.tavo.vyn.internal"); }

[[noreturn]] void fail(const std::string& text) {
    TAVO_LOG_ERROR(internalLogger(), text);
    throw TavoException(text);
}

// One whole message on the ROUTER, without blocking. The ROUTER takes it
// whole or refuses its first frame: EAGAIN for a requester that does not
// read, EHOSTUNREACH (ZMQ_ROUTER_MANDATORY) for one that is gone.
bool sendWhole(zmq::socket_t& router, std::initializer_list<zmq::const_buffer> frames) {
    std::size_t i = 0;
    try {
        for (const zmq::const_buffer& frame : frames) {
            const bool last = ++i == frames.size();
            const zmq::send_flags flags =
                last ? zmq::send_flags::dontwait : zmq::send_flags::sndmore | zmq::send_flags::dontwait;
            if (!router.send(frame, flags)) return false;
        }
    } catch (const zmq::error_t& e) {
        if (e.num() == EHOSTUNREACH) return false;
        throw;
    }
    return true;
}

// The third frame of a heartbeat's echo for a topic without a service.
const std::string& noServiceHeader() {
    // Never destroyed: the poller answers heartbeats until it is stopped.
    static const auto* const header = new std::string([] {
        quon::tavo::vyn::rr::ReplyHeader status;
        status.set_code(quon::tavo::vyn::rr::NO_SUCH_SERVICE);
        return status.SerializeAsString();
    }());
    return *header;
}

std::string serviceTopic(const std::string& name) { return !name.empty() && name[0] == '/' ? name : "/" + name; }

std::string hexId(uint32_t topicId) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", topicId);
    return text;
}

// A continuation may still be handed to the executor of a server long gone:
// the future it waits for can complete at any time on any thread. Executors
// are therefore closed and kept until the process ends, so that such a late
// hand-over is refused instead of touching freed memory. A parked executor
// holds no descriptor: its notifier reaches the server's wake-up only while
// the server lives (a hand-over refused by the closed queue never calls it).
// The list is never destroyed, so that a server that ends during the
// process's own exit can still park its executor.
void park(std::unique_ptr<detail::pollable_thread_pool> pool) {
    static std::mutex mutex;
    static auto* parked = new std::vector<std::unique_ptr<detail::pollable_thread_pool>>;
    std::lock_guard<std::mutex> lock(mutex);
    parked->push_back(std::move(pool));
}

}  // namespace

struct VynServer::State {
    struct Service {
        std::string name;
        std::shared_ptr<VynRrEntity> entity;
    };

    // Throws std::system_error when no descriptor is left for the wake-up.
    State()
        : wake(std::make_shared<WakeUp>()),
          pool(std::make_unique<detail::pollable_thread_pool>([weak = std::weak_ptr<WakeUp>(wake)] {
              if (const auto live = weak.lock()) live->signal();
          })) {}

    std::shared_ptr<VynTavo> tavo;
    std::string endpoint;
    // What the listening socket is bound to, as ZeroMQ resolved it.
    std::string boundAddress;
    // Lent to the executor's notifier, which may run after the server has
    // gone (see park()).
    std::shared_ptr<WakeUp> wake;
    std::unique_ptr<detail::pollable_thread_pool> pool;
    log4cplus::Logger logger = internalLogger();
    // What peers send is theirs to choose: its warnings are bounded.
    util::LogThrottle peerLog;
    util::LogThrottle sizeLog;
    // When a peer could not connect.
    util::LogThrottle refusalLog{1, std::chrono::seconds(10)};
    // "vyn.maxMessageSize" here, and the smaller ones requesters told when
    // they connected, by routing id (server thread only; a bounded memory
    // for a rare case: forgetting costs only an early refusal).
    std::int64_t maxMessageSize = 0;
    std::unordered_map<std::string, std::int64_t> smallerLimits;
    static constexpr std::size_t SMALLER_LIMITS_KEPT = 4096;

    std::mutex servicesMutex;
    std::map<uint32_t, Service> services;
    // Unregistered or replaced services: continuations may still refer to them.
    std::vector<std::shared_ptr<VynRrEntity>> retired;

    std::thread thread;
    // Set as the thread leaves run(), so that a close can wait for it in
    // slices (it may be serving a request for as long as the service takes).
    std::promise<void> ran;
    std::future<void> hasRun = ran.get_future();
    std::atomic<std::thread::id> threadId{};
    const util::OwningProcess process;
    std::atomic<bool> stopping{false};
    std::atomic<bool> closed{false};
    // When the last reply went out (server thread only).
    std::chrono::steady_clock::time_point lastReply{};
    // The listening socket while the thread runs (server thread only).
    vyn::detail::Listener* listener = nullptr;
    // Set by a close from a service, on the server thread: the thread then
    // waits for its listener itself.
    bool closedFromService = false;
    // What the thread leaves to close() as it ends: the socket, whose
    // listener it has closed.
    std::unique_ptr<zmq::socket_t> closingRouter;

    ~State() {
        // Only a server that served can have handed its executor out.
        if (pool && !boundAddress.empty()) park(std::move(pool));
    }

    // The outcome of the bind: bound, refused (the error), or the port taken
    // by a listener of this process that is closing, which the make waits
    // for on its own thread before it tries again.
    struct Bound {
        std::optional<std::string> failure;
        bool closeUnderWay = false;
    };
    // Reports the outcome of the bind through `bound`.
    void run(std::promise<Bound>& bound);
    void checkAccepts();
    bool serveOne(zmq::socket_t& router);
    void runTasks() {
        while (!stopping && pool->try_executing_one()) {
        }
    }
    std::shared_ptr<VynRrEntity> find(uint32_t topicId, std::string& name) {
        std::lock_guard<std::mutex> lock(servicesMutex);
        const auto it = services.find(topicId);
        if (it == services.end()) return nullptr;
        name = it->second.name;
        return it->second.entity;
    }
    std::string noServiceText(uint32_t topicId);
    // `first` is the first frame after `routing`: ZeroMQ gives the routing
    // frame the connection's properties only now and then.
    void noteLimit(const zmq::message_t& routing, const zmq::message_t& first);
    std::int64_t limitOf(const std::string& routing) const {
        if (smallerLimits.empty()) return 0;
        const auto it = smallerLimits.find(routing);
        return it == smallerLimits.end() ? 0 : it->second;
    }
    void replyStatus(zmq::socket_t& router, const std::string& routing, const std::string& frame0,
                     const std::string& header, quon::tavo::vyn::rr::CompletionCode code, const std::string& text);
};

void VynServer::State::run(std::promise<Bound>& bound) {
    threadId = std::this_thread::get_id();
    // Where the listener finds it until the socket closes.
    std::unique_ptr<zmq::socket_t> made;
    // Closed before the socket, which it needs.
    std::unique_ptr<vyn::detail::Listener> listening;
    try {
        made = std::make_unique<zmq::socket_t>(tavo->context(), zmq::socket_type::router);
        zmq::socket_t& router = *made;
        router.set(zmq::sockopt::linger, 0);
        router.set(zmq::sockopt::ipv6, 1);
        // A reply for a requester that has gone fails at once (and is
        // reported) instead of vanishing inside ZeroMQ.
        router.set(zmq::sockopt::router_mandatory, 1);
        router.set(zmq::sockopt::maxmsgsize, maxMessageSize);
        vyn::detail::announceLimit(router, maxMessageSize);
        vyn::detail::requireDescriptors(logger, "Cannot bind server endpoint " + endpoint,
                                        vyn::detail::BIND_DESCRIPTORS);
        listening = std::make_unique<vyn::detail::Listener>(router, endpoint);
        boundAddress = listening->address();
    } catch (const vyn::detail::OwnCloseUnderWay&) {
        bound.set_value(Bound{std::nullopt, true});
        return;
    } catch (const zmq::error_t& e) {
        const std::string text = vyn::detail::socketFailure("Cannot bind server endpoint " + endpoint, e.num(), e.what());
        TAVO_LOG_ERROR(logger, text);
        bound.set_value(Bound{text});
        return;
    } catch (const TavoException& e) {
        // Logged where it was thrown.
        bound.set_value(Bound{std::string(e.what())});
        return;
    }
    zmq::socket_t& router = *made;
    listener = listening.get();
    pool->setOwner(pthread_self());
    bound.set_value(Bound{});

    using Clock = std::chrono::steady_clock;
    Clock::time_point nextCheck = Clock::now() + vyn::detail::ACCEPT_CHECK_PERIOD;
    while (!stopping) {
        try {
            std::array<zmq::pollitem_t, 2> items{{{nullptr, wake->fd(), ZMQ_POLLIN, 0},
                                                   {router.handle(), 0, ZMQ_POLLIN, 0}}};
            const Clock::time_point now = Clock::now();
            if (now >= nextCheck) {
                checkAccepts();
                nextCheck = now + vyn::detail::ACCEPT_CHECK_PERIOD;
            }
            zmq::poll(items.data(), items.size(), std::chrono::ceil<std::chrono::milliseconds>(nextCheck - now));
            if (items[0].revents & ZMQ_POLLIN) wake->drain();
            runTasks();
            for (int count = 0; count < BURST && !stopping; ++count) {
                if (!serveOne(router)) break;
                runTasks();
            }
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) TAVO_LOG_ERROR(logger, "Vyn server " << endpoint << ": " << e.what());
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, "Vyn server " << endpoint << ": " << e.what());
        }
    }

    // What was served before the close began still answers its caller:
    // replies that the executor holds go out, and the socket lingers until
    // ZeroMQ has sent them. Requests that came after stay unread. A
    // requester's ZeroMQ drops a reply that arrives with the end of its
    // connection, before its client has taken it: the connections stay for
    // a moment after the last reply.
    while (pool->try_executing_one()) {
    }
    pool->close();
    pool->clearOwner();
    pool->discardQueued();
    const auto keptUntil = lastReply + vyn::detail::REPLY_LINGER_MS;
    if (keptUntil > std::chrono::steady_clock::now()) std::this_thread::sleep_until(keptUntil);
    try {
        router.set(zmq::sockopt::linger, static_cast<int>(vyn::detail::REPLY_LINGER_MS.count()));
    } catch (const zmq::error_t&) {
        // The socket goes all the same, with what it held.
    }
    listener = nullptr;
    // The endpoint is free once the listener has gone, before the thread
    // ends; after a close from a service nobody waits for that.
    listening->close();
    if (closedFromService) return;
    closingRouter = std::move(made);
}

void VynServer::State::checkAccepts() {
    const int refusal = listener->acceptRefusal();
    std::string note;
    if (refusal == 0 || !refusalLog.admit(note)) return;
    TAVO_LOG_ERROR(logger, vyn::detail::socketFailure("A peer could not connect to the vyn server at " + endpoint +
                                                          ": its connection cannot be accepted",
                                                      refusal, std::strerror(refusal))
                               << note);
}

bool VynServer::State::serveOne(zmq::socket_t& router) {
    zmq::message_t routing;
    if (!router.recv(routing, zmq::recv_flags::dontwait)) return false;
    if (!util::getSocketHasRcvMore(router)) return true;

    zmq::message_t first;
    util::readFrame(router, first);
    noteLimit(routing, first);
    const std::string frame0 = first.to_string();
    if (frame0.size() < util::FRAME0_SIZE || util::getFrame0Version(frame0) != unsigned(VynTavo::VYN_VERSION)) {
        std::string note;
        if (peerLog.admit(note)) {
            TAVO_LOG_WARN(logger, "Vyn server " << endpoint << " drops a message with topic frame "
                                                 << util::hexPrefix(frame0) << note);
        }
        util::discardFrames(router);
        return true;
    }
    if (!util::getSocketHasRcvMore(router)) {
        std::string note;
        if (peerLog.admit(note)) TAVO_LOG_WARN(logger, "Vyn server " << endpoint << " drops a message without header" << note);
        return true;
    }
    const std::string headerFrame = util::readFrame(router);
    const uint32_t topicId = util::getFrame0TopicId(frame0);
    const std::string replyFrame0 = util::createFrame0(topicId);
    std::string name;
    const std::shared_ptr<VynRrEntity> service = find(topicId, name);

    if (headerFrame.empty() && !util::getSocketHasRcvMore(router)) {
        // A heartbeat: echoed, so that the client knows this thread reads
        // and sends its requests. While the topic has no service the echo
        // carries a third frame, a refusal's header, and the client does not
        // count as connected: only a server that can answer it connects it,
        // and its requests are refused with the names this server serves.
        // Neither is sent to a requester that has gone or does not read.
        if (service) {
            sendWhole(router, {zmq::buffer(routing.data(), routing.size()), zmq::buffer(replyFrame0), zmq::const_buffer()});
        } else {
            sendWhole(router, {zmq::buffer(routing.data(), routing.size()), zmq::buffer(replyFrame0), zmq::const_buffer(),
                               zmq::buffer(noServiceHeader())});
        }
        return true;
    }

    quon::tavo::vyn::rr::VynHeader header;
    if (!header.ParseFromString(headerFrame) || !header.has_sampleseq()) {
        std::string note;
        if (peerLog.admit(note)) {
            TAVO_LOG_WARN(logger, "Vyn server " << endpoint << " drops a request without a readable sample sequence"
                                                 << note);
        }
        util::discardFrames(router);
        return true;
    }
    // The reply header: what the client matches the reply with.
    quon::tavo::vyn::rr::VynHeader replyHeader;
    replyHeader.set_sampleseq(header.sampleseq());
    if (header.has_typehash()) replyHeader.set_typehash(header.typehash());
    const std::string envelopeHeader = replyHeader.SerializeAsString();

    if (!service) {
        util::discardFrames(router);
        replyStatus(router, routing.to_string(), replyFrame0, envelopeHeader, quon::tavo::vyn::rr::NO_SUCH_SERVICE,
                    noServiceText(topicId));
        return true;
    }

    std::string failure;
    try {
        service->processRequest(router, routing.to_string(), replyFrame0, envelopeHeader, header);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unknown";
    }
    util::discardFrames(router);
    if (!failure.empty()) {
        // The caller would otherwise wait for a reply that never comes.
        TAVO_LOG_ERROR(logger, "Service " << name << " failed to process a request: " << failure);
        replyStatus(router, routing.to_string(), replyFrame0, envelopeHeader,
                    quon::tavo::vyn::rr::UNHANDLED_EXCEPTION, failure);
    }
    return true;
}

void VynServer::State::noteLimit(const zmq::message_t& routing, const zmq::message_t& first) {
    const std::int64_t theirs = vyn::detail::announcedLimit(first);
    if (theirs == 0 || theirs >= maxMessageSize) {
        if (!smallerLimits.empty()) smallerLimits.erase(routing.to_string());
        return;
    }
    if (smallerLimits.size() >= SMALLER_LIMITS_KEPT) smallerLimits.clear();
    smallerLimits[routing.to_string()] = theirs;
}

// A request names its service only by the hash of the path, so the server
// cannot repeat the name asked for; the names it does serve let the caller
// see which one was meant.
std::string VynServer::State::noServiceText(uint32_t topicId) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(servicesMutex);
        for (const auto& entry : services) names.push_back(entry.second.name);
    }
    std::sort(names.begin(), names.end());
    std::string text = "No service for topic id " + hexId(topicId) + " at " + endpoint +
                       ": the id is the hash of the service path asked for, and this server serves ";
    if (names.empty()) return text + "no service";
    for (std::size_t i = 0; i < names.size() && i < MAX_NAMES_TOLD; ++i) text += (i > 0 ? ", " : "") + names[i];
    if (names.size() > MAX_NAMES_TOLD) text += ", ... (" + std::to_string(names.size()) + " in all)";
    return text;
}

void VynServer::State::replyStatus(zmq::socket_t& router, const std::string& routing, const std::string& frame0,
                                   const std::string& header, quon::tavo::vyn::rr::CompletionCode code,
                                   const std::string& text) {
    quon::tavo::vyn::rr::ReplyHeader status;
    status.set_code(code);
    status.set_errortext(text);
    const std::string reply = status.SerializeAsString();
    lastReply = std::chrono::steady_clock::now();
    if (!sendWhole(router, {zmq::buffer(routing), zmq::buffer(frame0), zmq::buffer(header), zmq::buffer(reply)})) {
        std::string note;
        if (peerLog.admit(note)) {
            TAVO_LOG_WARN(logger, "Vyn server " << endpoint << " could not answer a requester that is gone or too slow"
                                                 << note);
        }
    }
}

VynServer::VynServer(const Uri& uri, const std::shared_ptr<VynTavo>& tavo) {
    if (!tavo) fail("VynServer needs a VynTavo");
    if (!VynUriHelper::isRequestReplyUri(uri)) fail("Uri " + uri.string() + " is not a vyn.rr URI");
    if (uri.host().empty() || !uri.has_port()) fail("Uri " + uri.string() + " has no host and port to bind");
    // ZeroMQ would take any number and bind it modulo 65536, or a random
    // port for 0: a server nobody could find at its URI.
    if (!util::hasValidPort(uri)) fail("Uri " + uri.string() + " has an invalid port");
    if (uri.host() == "*" || uri.host() == "0.0.0.0" || uri.host() == "::") {
        fail("Uri " + uri.string() + " would bind every interface");
    }
    if (!vyn::detail::isIpAddress(uri.host())) {
        fail("Uri " + uri.string() + " " + vyn::detail::namedBindHostRefusal(uri.host(), "a server"));
    }
    const std::string endpoint = VynUriHelper::tcpEndpoint(uri);
    const std::string refusal = "Cannot bind server endpoint " + endpoint;
    for (;;) {
        // Here, on the caller's thread: the server's own thread must not
        // wait for a service (its close from its own service waits for that
        // service), nor a signal's handler wait for that thread.
        vyn::detail::awaitClosingListeners(endpoint, refusal);
        try {
            state_ = std::make_shared<State>();
        } catch (const std::system_error& e) {
            vyn::detail::failSocket(internalLogger(), refusal, e);
        }
        state_->tavo = tavo;
        state_->endpoint = endpoint;
        state_->maxMessageSize =
            vyn::detail::limitValue(tavo->getDefaultProperties(), vyn::detail::MAX_MESSAGE_SIZE);

        // The error comes back as text, not as an exception shared between
        // the threads, for the reason told in Poller::call.
        auto bound = std::make_shared<std::promise<State::Bound>>();
        std::future<State::Bound> result = bound->get_future();
        state_->thread = util::startThread([state = state_, bound] {
            state->run(*bound);
            state->ran.set_value();
        });
        util::waitWatched(result);
        const State::Bound outcome = result.get();
        if (!outcome.closeUnderWay && !outcome.failure) return;
        state_->thread.join();
        if (outcome.failure) throw TavoException(*outcome.failure);
        // A close of this process began between the wait and the bind.
    }
}

// A child forked after the server was made leaves it to the parent, also
// when it closes it: its thread is the parent's.
VynServer::~VynServer() {
    if (util::keepInForkedChild(state_->process, state_)) return;
    close();
}

void VynServer::close() {
    if (util::leftToParent(state_->process) || state_->closed.exchange(true)) return;
    state_->stopping = true;
    state_->wake->signal();
    if (isServerThread()) {
        // A service let go of its server: the thread ends on its own once the
        // current request returns, keeping the state alive until then. It
        // closes the listener once the connections have lingered after the
        // last reply; a make of this process at the endpoint waits for that.
        if (state_->listener) state_->listener->announceClose();
        state_->closedFromService = true;
        state_->thread.detach();
        return;
    }
    // The endpoint is free for the next server once the thread has run.
    util::waitWatched(state_->hasRun);
    state_->thread.join();
    state_->closingRouter.reset();
    // Let go here rather than when the state goes, which may be on any
    // thread: a service may need the caller's context (a Python service
    // needs the interpreter) to be destroyed.
    std::map<uint32_t, State::Service> services;
    std::vector<std::shared_ptr<VynRrEntity>> retired;
    {
        std::lock_guard<std::mutex> lock(state_->servicesMutex);
        services.swap(state_->services);
        retired.swap(state_->retired);
    }
}

void VynServer::registerService(const std::string& name, std::shared_ptr<VynRrEntity>& entity) {
    if (name.empty()) fail("Invalid service name: argument name of registerService is empty");
    if (!entity) fail("No service entity given for service " + name);
    const std::string topic = serviceTopic(name);
    const uint32_t topicId = util::topicNameHash(topic);
    std::lock_guard<std::mutex> lock(state_->servicesMutex);
    if (state_->closed) fail("Server " + state_->endpoint + " is closed");
    auto it = state_->services.find(topicId);
    if (it != state_->services.end()) {
        if (it->second.name != topic) {
            fail("Service names " + it->second.name + " and " + topic + " have the same topic id " + hexId(topicId));
        }
        TAVO_LOG_WARN(state_->logger, "Service " << topic << " at " << state_->endpoint << " registered again");
        state_->retired.push_back(std::move(it->second.entity));
        it->second.entity = entity;
        return;
    }
    state_->services.emplace(topicId, State::Service{topic, entity});
}

void VynServer::registerService(const std::string& name, std::shared_ptr<RrEntity> service,
                                const std::string& libraryName, const std::string& typeName) {
    auto entry = reinterpret_cast<RegisterServiceEntryPoint>(
        findEntryPoint("vyn", libraryName, "Server_registerService", typeName));
    entry(*this, service, name, nullptr, state_->tavo);
}

void VynServer::unregisterService(const std::string& name) {
    std::lock_guard<std::mutex> lock(state_->servicesMutex);
    const auto it = state_->services.find(util::topicNameHash(serviceTopic(name)));
    if (it == state_->services.end() || it->second.name != serviceTopic(name)) return;
    state_->retired.push_back(std::move(it->second.entity));
    state_->services.erase(it);
}

bool VynServer::sendReply(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                          const std::string& envelope3, const std::string& reply) {
    State& state = *state_;
    state.lastReply = std::chrono::steady_clock::now();
    const std::string refused =
        vyn::detail::oversize("Reply", reply.size(), state.maxMessageSize, state.limitOf(envelope1), "the requester");
    if (refused.empty()) {
        return sendWhole(socket,
                         {zmq::buffer(envelope1), zmq::buffer(envelope2), zmq::buffer(envelope3), zmq::buffer(reply)});
    }
    // The requester would never see it: it is told why instead, at once.
    std::string note;
    if (state.sizeLog.admit(note)) {
        TAVO_LOG_ERROR(state.logger, "Vyn server " << state.endpoint << " to requester " << util::hexPrefix(envelope1)
                                                    << ": " << refused << note);
    }
    quon::tavo::vyn::rr::ReplyHeader status;
    status.set_code(quon::tavo::vyn::rr::UNHANDLED_EXCEPTION);
    status.set_errortext(refused);
    const std::string failure = status.SerializeAsString();
    return sendWhole(socket,
                     {zmq::buffer(envelope1), zmq::buffer(envelope2), zmq::buffer(envelope3), zmq::buffer(failure)});
}

detail::pollable_thread_pool& VynServer::getExecutor() { return *state_->pool; }

std::shared_ptr<VynTavo> VynServer::getTavo() const { return state_->tavo; }

const std::string& VynServer::endpoint() const { return state_->endpoint; }

bool VynServer::isServerThread() const { return state_->threadId.load() == std::this_thread::get_id(); }

}  // namespace quon::tavo::rr
