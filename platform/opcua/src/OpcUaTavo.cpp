#include <tavo/opcua/OpcUaTavo.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/PropertyKeys.hpp>

#include "ExitJoiner.hpp"

namespace quon::tavo {

namespace {

// Every key that the client (OpcUaClient.hpp) and the OPC UA bindings read;
// another key of the plug-in's namespaces, its URI scheme's and its word's,
// is told, once, as most likely a misspelt one. Never destroyed: a listener
// may make an entity while the program ends.
const util::PropertyKeys& propertyKeys() {
    static const auto* const keys = new util::PropertyKeys{
        "opcua",
        {"opc.", "opcua."},
        {"opc.ua.connectTimeoutMs", "opc.ua.keepAliveIntervalMs", "opc.ua.reconnectDelayMs",
         "opc.ua.reconnectMaxDelayMs", "opc.ua.secureChannelLifetimeMs", "opc.ua.sessionTimeoutMs",
         "opc.ua.publishingIntervalMs", "opc.ua.monitoredQueueSize", "opc.ps.pollingPeriodMs",
         "opc.ps.usePollSubscriber"}};
    return *keys;
}

}  // namespace

OpcUaTavo::OpcUaTavo() : OpcUaTavo(Properties{}) {}

OpcUaTavo::OpcUaTavo(Properties defaults)
    : Tavo(std::move(defaults)), ioThread_(opcua::detail::ContextThread::start()) {
    util::warnUnknownProperties(propertyKeys(), getDefaultProperties(), "the opcua middleware instance",
                                logging::getLogger("korr.tavo.opcua.internal"));
}

// The last owner may be an entity released by a handler of our own context:
// that thread, which cannot wait for itself, is then joined at exit.
OpcUaTavo::~OpcUaTavo() { ioThread_->stop(); }

std::shared_ptr<util::OpcUaClient> OpcUaTavo::getClient(const std::string& endpoint, const Properties& properties) {
    std::shared_ptr<util::OpcUaClient> client;
    {
        std::lock_guard<std::mutex> lock(clientsMutex_);
        std::weak_ptr<util::OpcUaClient>& cached = clients_[endpoint];
        client = cached.lock();
        // One whose first connection failed is only held by the makes that
        // are being refused because of it.
        if (!client || client->firstConnectionFailed()) {
            client = util::OpcUaClient::start(endpoint, properties);
            cached = client;
        }
    }
    // Without the lock: the makes of other endpoints go on meanwhile, and a
    // make of this one (another thread's, or one that a Python program's
    // signal handler runs inside this wait) joins the wait for the same
    // connection.
    client->awaitFirstConnection();
    return client;
}

boost::asio::io_context& OpcUaTavo::getIoContext() { return ioThread_->context(); }

std::shared_ptr<OpcUaTavo> OpcUaTavo::self() { return std::static_pointer_cast<OpcUaTavo>(shared_from_this()); }

namespace {

void* createEntity(const char* role, const std::string& libraryName, const std::string& typeName, const Uri& uri,
                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties,
                   const std::shared_ptr<OpcUaTavo>& middleware) {
    util::warnUnknownProperties(propertyKeys(), properties, std::string("the ") + role + " of " + uri.string(),
                                logging::getLogger("korr.tavo.opcua.internal"));
    auto entry = reinterpret_cast<opcua::PubSubEntryPoint>(findEntryPoint("opcua", libraryName, role, typeName));
    return entry(uri, qos, properties, middleware);
}

}  // namespace

void* OpcUaTavo::createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                 const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity("Publisher", libraryName, typeName, uri, qos, properties, self());
}

void* OpcUaTavo::createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                  const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity("Subscriber", libraryName, typeName, uri, qos, properties, self());
}

void* OpcUaTavo::createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                     const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                     const Properties& properties) {
    return createEntity("MrvSubscriber", libraryName, typeName, uri, qos, properties, self());
}

void* OpcUaTavo::createClient(const std::string&, const std::string& typeName, const Uri& uri,
                              const std::vector<std::shared_ptr<rr::qos::QoS>>&, const Properties&) {
    throw TavoException("The OPC UA middleware has no request/reply clients (type " + typeName + ", URI " +
                        uri.string() + ")");
}

void* OpcUaTavo::createDataEntity(const std::string& libraryName, const std::string& typeName) {
    auto entry =
        reinterpret_cast<opcua::DataEntityEntryPoint>(findEntryPoint("opcua", libraryName, "DataEntity", typeName));
    return entry();
}

std::string OpcUaTavo::middleware() const { return "opcua"; }

}  // namespace quon::tavo

extern "C" quon::tavo::Tavo* tavo_create_opcua() { return new quon::tavo::OpcUaTavo(); }
