#include <tavo/vyn/VynTavo.hpp>
#include <tavo/vyn/VynServer.hpp>

#include <mutex>
#include <system_error>

#include <google/protobuf/stubs/logging.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/PropertyKeys.hpp>
#include <tavo/util/Signals.hpp>

#include "Limits.hpp"
#include "Poller.hpp"
#include "SocketLimit.hpp"

namespace quon::tavo {
namespace {

// Protocol Buffers writes its own complaints (a malformed message from a peer
// among them) to stderr; here they go to a named logger, bounded, since a
// peer can provoke them at will.
void protobufLog(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
    // Never destroyed: a peer's message may be parsed while the program ends.
    static const auto* const logger = new log4cplus::Logger(logging::getLogger("korr.tavo.vyn.protobuf"));
    static auto* const throttle = new util::LogThrottle();
    if (level == google::protobuf::LOGLEVEL_INFO) {
        TAVO_LOG_DEBUG(*logger, message);
        return;
    }
    std::string note;
    if (!throttle->admit(note)) return;
    if (level == google::protobuf::LOGLEVEL_FATAL) {
        TAVO_LOG_ERROR(*logger, message << " [" << filename << ":" << line << "]" << note);
    } else {
        TAVO_LOG_WARN(*logger, message << note);
    }
}

// Every key that the plug-in and the vyn bindings read; another key of the
// "vyn." namespace is told, once, as most likely a misspelt one. Never
// destroyed, like every table a make reads: a listener may make an entity
// while the program ends.
const util::PropertyKeys& propertyKeys() {
    static const auto* const keys = new util::PropertyKeys{"vyn",
                                         {"vyn."},
                                         {vyn::detail::MAX_MESSAGE_SIZE.key, vyn::detail::SEND_HIGH_WATER_MARK.key,
                                          vyn::detail::RECEIVE_HIGH_WATER_MARK.key, "vyn.ps.disableTypeHashCheck",
                                          "vyn.ps.slowJoinerDelayMs", "vyn.rr.callTimeoutSec",
                                          "vyn.rr.heartbeatIntervalMs", "vyn.rr.heartbeatLiveness"}};
    return *keys;
}

}  // namespace

void VynTavo::routeProtobufLog() {
    static std::once_flag once;
    std::call_once(once, [] { google::protobuf::SetLogHandler(&protobufLog); });
}

Properties VynTavo::defaultProperties() {
    return {{"vyn.ps.disableTypeHashCheck", "false"},
            {"vyn.ps.slowJoinerDelayMs", "0"},
            {"vyn.rr.callTimeoutSec", "0"},
            {vyn::detail::MAX_MESSAGE_SIZE.key, std::to_string(vyn::detail::MAX_MESSAGE_SIZE.defaultValue)},
            {vyn::detail::SEND_HIGH_WATER_MARK.key, std::to_string(vyn::detail::SEND_HIGH_WATER_MARK.defaultValue)},
            {vyn::detail::RECEIVE_HIGH_WATER_MARK.key,
             std::to_string(vyn::detail::RECEIVE_HIGH_WATER_MARK.defaultValue)}};
}

VynTavo::VynTavo() : VynTavo(defaultProperties()) {}

VynTavo::VynTavo(Properties defaults) : Tavo(std::move(defaults)) {
    util::warnUnknownProperties(propertyKeys(), getDefaultProperties(), "the vyn middleware instance",
                                logging::getLogger("korr.tavo.vyn.internal"));
    const log4cplus::Logger logger = logging::getLogger("korr.tavo.vyn.internal");
    const char* const failure = "Cannot start the vyn middleware";
    try {
        vyn::detail::requireDescriptors(logger, failure, vyn::detail::START_DESCRIPTORS);
        // ZeroMQ starts its threads with the poller's first socket; each
        // blocks the signals itself, once it runs.
        const util::AsynchronousSignalsBlocked blocked;
        poller_ = std::make_shared<vyn::detail::Poller>(getDefaultProperties());
    } catch (const zmq::error_t& e) {
        vyn::detail::failSocket(logger, failure, e);
    } catch (const std::system_error& e) {
        // The poller's wake-up found no descriptor.
        vyn::detail::failSocket(logger, failure, e);
    }
    routeProtobufLog();
    poller_->start();
}

VynTavo::~VynTavo() { poller_->stop(); }

std::unique_ptr<zmq::socket_t> VynTavo::createDealer() { return poller_->createDealer(); }

void VynTavo::registerPublisher(const std::string& endpoint, const std::string& identity,
                                const std::weak_ptr<EventsHandler>& handler, const Properties& /*properties*/) {
    poller_->registerPublisher(endpoint, identity, handler);
}

void VynTavo::unregisterPublisher(const std::string& endpoint, const std::string& identity,
                                  const std::weak_ptr<EventsHandler>& handler) {
    poller_->unregisterPublisher(endpoint, identity, handler);
}

void VynTavo::registerSubscriber(const Uri& uri, const std::string& topicIdFrame,
                                 const std::weak_ptr<EventsHandler>& handler) {
    poller_->registerSubscriber(uri, topicIdFrame, handler);
}

void VynTavo::unregisterSubscriber(const std::shared_ptr<zmq::socket_t>& socket,
                                   const std::weak_ptr<EventsHandler>& handler) {
    poller_->unregisterSubscriber(socket, handler);
}

void VynTavo::registerClient(const std::string& identity, const Uri& uri, const std::weak_ptr<EventsHandler>& handler,
                             const Properties& properties) {
    poller_->registerClient(identity, uri, handler, properties);
}

void VynTavo::unregisterClient(const std::string& identity, const std::weak_ptr<EventsHandler>& handler,
                               const std::shared_ptr<zmq::socket_t>& socket) {
    poller_->unregisterClient(identity, handler, socket);
}

std::shared_ptr<vyn::ServerLink> VynTavo::serverLink(const std::string& identity) {
    return poller_->serverLink(identity);
}

std::shared_ptr<vyn::PublisherLink> VynTavo::publisherLink(const std::string& identity) {
    return poller_->publisherLink(identity);
}

zmq::context_t& VynTavo::context() { return poller_->context(); }

bool VynTavo::isPollerThread() const { return poller_->isPollerThread(); }

void VynTavo::awaitDelivered(const std::weak_ptr<EventsHandler>& handler,
                             std::chrono::steady_clock::time_point deadline) {
    poller_->awaitDelivered(handler, deadline);
}

void VynTavo::deferReading() { poller_->deferReading(); }

namespace {

// The instance whose listeners the calling thread runs outside its poller.
const VynTavo*& listenerOfThisThread() {
    thread_local const VynTavo* instance = nullptr;
    return instance;
}

}  // namespace

bool VynTavo::isListenerThread() const { return isPollerThread() || listenerOfThisThread() == this; }

VynTavo::ListenerOnThisThread::ListenerOnThisThread(const VynTavo& instance) : previous_(listenerOfThisThread()) {
    listenerOfThisThread() = &instance;
}

VynTavo::ListenerOnThisThread::~ListenerOnThisThread() { listenerOfThisThread() = previous_; }

std::uint64_t VynTavo::droppedSamples() const { return poller_->droppedSamples(); }

std::shared_ptr<VynTavo> VynTavo::self() { return std::static_pointer_cast<VynTavo>(shared_from_this()); }

namespace {

// The instance's limits cannot change per entity: its sockets share them. A
// value an entity is given is still checked, and its uselessness told.
void checkEntityLimits(const char* role, const Uri& uri, const Properties& properties, const Properties& instance) {
    for (const vyn::detail::InstanceLimit* limit : vyn::detail::INSTANCE_LIMITS) {
        const auto given = properties.find(limit->key);
        if (given == properties.end()) continue;
        const auto own = instance.find(limit->key);
        if (own != instance.end() && own->second == given->second) continue;
        vyn::detail::limitValue(properties, *limit);
        TAVO_LOG_WARN(logging::getLogger("korr.tavo.vyn.internal"),
                       "Property " << limit->key << "=" << given->second << " given to the " << role << " of "
                                   << uri.string() << " has no effect: it is a limit of the vyn middleware instance"
                                   << ", which uses "
                                   << vyn::detail::limitValue(instance, *limit));
    }
}

template <class EntryPoint, class QoSList>
void* createEntity(const char* role, const std::string& libraryName, const std::string& typeName, const Uri& uri,
                   const QoSList& qos, const Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
    util::warnUnknownProperties(propertyKeys(), properties, std::string("the ") + role + " of " + uri.string(),
                                logging::getLogger("korr.tavo.vyn.internal"));
    checkEntityLimits(role, uri, properties, tavo->getDefaultProperties());
    auto entry = reinterpret_cast<EntryPoint>(findEntryPoint("vyn", libraryName, role, typeName));
    return entry(uri, qos, properties, tavo);
}

}  // namespace

void* VynTavo::createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                               const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity<vyn::PubSubEntryPoint>("Publisher", libraryName, typeName, uri, qos, properties, self());
}

void* VynTavo::createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity<vyn::PubSubEntryPoint>("Subscriber", libraryName, typeName, uri, qos, properties, self());
}

void* VynTavo::createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                   const Properties& properties) {
    return createEntity<vyn::PubSubEntryPoint>("MrvSubscriber", libraryName, typeName, uri, qos, properties, self());
}

void* VynTavo::createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                            const std::vector<std::shared_ptr<rr::qos::QoS>>& qos, const Properties& properties) {
    return createEntity<vyn::ClientEntryPoint>("Client", libraryName, typeName, uri, qos, properties, self());
}

void* VynTavo::createDataEntity(const std::string& libraryName, const std::string& typeName) {
    auto entry = reinterpret_cast<vyn::DataEntityEntryPoint>(findEntryPoint("vyn", libraryName, "DataEntity", typeName));
    return entry();
}

std::string VynTavo::middleware() const { return "vyn"; }

std::shared_ptr<rr::Server> VynTavo::createServer(const Uri& uri) { return std::make_shared<rr::VynServer>(uri, self()); }

}  // namespace quon::tavo

extern "C" quon::tavo::Tavo* tavo_create_vyn() { return new quon::tavo::VynTavo(); }
