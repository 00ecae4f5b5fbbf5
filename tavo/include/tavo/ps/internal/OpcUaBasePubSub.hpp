#pragma once
// The common base of the OPC UA publish/subscribe entities: the entry
// point's arguments, the node ids that the URI names (one per field of the
// data type, in field order), the client of the URI's endpoint, and the
// entity state with its check.
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/opcua/OpcUaClient.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>
#include <tavo/opcua/OpcUaUri.hpp>
#include <tavo/opcua/UaCpp.hpp>
#include <tavo/ps/internal/EntityState.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

template <typename T, typename ST>
class OpcUaBasePubSub {
public:
    using QoSList = std::vector<std::shared_ptr<qos::QoS>>;

    // Checks the URI and its node count, then takes the endpoint's client.
    // std::invalid_argument for a URI that is not publish/subscribe or names
    // as many nodes as T has fields; the URI helpers' and the client's
    // exceptions pass unchanged. The state is INITIALIZING afterwards: the
    // entry point sets INITIALIZED once the entity is wrapped.
    OpcUaBasePubSub(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                    const std::shared_ptr<OpcUaTavo>& middleware)
        : logger(logging::getLogger("korr.tavo.opcua.internal")),
          state(INITIALIZING),
          uri(uri),
          qos(qos),
          properties(properties),
          middleware(middleware) {
        if (!OpcUaUriHelper::isPubSubUri(uri)) {
            throw std::invalid_argument("URI is not publish/subscribe URI uri:" + uri.string());
        }
        util::checkUri(uri, false, true);
        nodeIds = util::getNodeIds(uri);
        const std::size_t fields = ST().getDataValueCount();
        if (nodeIds.size() != fields) {
            throw std::invalid_argument("number of OPC-UA nodes in the URI (" + std::to_string(nodeIds.size()) +
                                        ") does not match the number of fields in the data type (" +
                                        std::to_string(fields) + ") Uri:" + uri.string());
        }
        if (!middleware) throw std::invalid_argument("no OPC UA middleware instance for Uri:" + uri.string());
        client = middleware->getClient("opc.tcp://" + uri.authority() + uri.path(), properties);
    }

    virtual ~OpcUaBasePubSub() = default;

    OpcUaBasePubSub(const OpcUaBasePubSub&) = delete;
    OpcUaBasePubSub& operator=(const OpcUaBasePubSub&) = delete;

    // Refuses an entity that is not open, with an ERROR line and
    // IllegalStateException; free of locks and allocations when it is.
    void checkState() const {
        const std::int32_t now = state.load();
        if (now == CLOSED) refuse("Entity closed.");
        if (now == INITIALIZING) refuse("Entity is not INITIALIZED.");
    }

    EntityState getState() const { return static_cast<EntityState>(state.load()); }
    // For the entry points (INITIALIZED) and the derived close() (CLOSED).
    void setState(EntityState next) { state.store(next); }

protected:
    // "korr.tavo.opcua.internal": where the state check's refusals go.
    log4cplus::Logger logger;
    // Read without a lock by checkState on any thread.
    std::atomic<std::int32_t> state;
    const Uri uri;
    const QoSList qos;
    const Tavo::Properties properties;
    const std::shared_ptr<OpcUaTavo> middleware;
    // Node i is field i. Fixed once built.
    std::vector<util::NodeId> nodeIds;
    std::shared_ptr<util::OpcUaClient> client;

private:
    // Every call is refused; the lines of an entity used again and again
    // once closed are bounded by `stateRefusals`.
    [[noreturn]] void refuse(const char* what) const {
        const std::string text = std::string(what) + " Uri:" + uri.string();
        std::string note;
        if (stateRefusals.admit(note)) TAVO_LOG_ERROR(logger, text << note);
        throw IllegalStateException(text);
    }
    mutable util::LogThrottle stateRefusals;
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
