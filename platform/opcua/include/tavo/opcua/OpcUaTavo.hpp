#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/opcua/OpcUaClient.hpp>

namespace quon::tavo {

namespace opcua::detail {
class ContextThread;
}

// The OPC UA middleware instance of a process (URI scheme "opc.ps",
// middleware word "opcua"). It shares one client, hence one TCP connection,
// per server endpoint among all entities, and owns the I/O context on whose
// single thread the entities run their timers and posted reads. The client's
// own I/O never runs there. The thread is joined when the instance goes; when
// its last owner lets go on a thread of the plug-in (that thread itself, a
// client's), or the process ends while entities hold the instance, it is
// joined when the process exits.
class OpcUaTavo : public Tavo {
public:
    OpcUaTavo();
    explicit OpcUaTavo(Properties defaults);
    ~OpcUaTavo() override;

    OpcUaTavo(const OpcUaTavo&) = delete;
    OpcUaTavo& operator=(const OpcUaTavo&) = delete;

    // The client of `endpoint` ("opc.tcp://host[:port][/path]"), connected;
    // the one that exists already when some entity still holds it, else a
    // new one made with `properties` (the client's settings are those of its
    // first user). Throws TavoException when it cannot connect. Makes of an
    // endpoint whose first connection is under way wait for that one, and
    // share its outcome.
    std::shared_ptr<util::OpcUaClient> getClient(const std::string& endpoint, const Properties& properties);

    boost::asio::io_context& getIoContext();

    // Entities come from libtavo-opcua-<libraryName>.so through its entry
    // points generated_opcua_<Role>_<typeName>.
    void* createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                          const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                          const Properties& properties) override;
    void* createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                           const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                           const Properties& properties) override;
    void* createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                              const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                              const Properties& properties) override;
    // OPC UA has no request/reply entities here: throws TavoException.
    void* createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                       const std::vector<std::shared_ptr<rr::qos::QoS>>& qos, const Properties& properties) override;
    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override;

    std::string middleware() const override;

private:
    std::shared_ptr<OpcUaTavo> self();

    std::mutex clientsMutex_;
    std::map<std::string, std::weak_ptr<util::OpcUaClient>> clients_;

    const std::shared_ptr<opcua::detail::ContextThread> ioThread_;
};

namespace opcua {

// Signatures of the binding entry points that OpcUaTavo calls; they return
// the interface pointer the factory asked for, passed on as void*.
using PubSubEntryPoint = void* (*)(const Uri& uri, const std::vector<std::shared_ptr<::quon::tavo::ps::qos::QoS>>& qos,
                                   const Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware);
using DataEntityEntryPoint = void* (*)();

}  // namespace opcua
}  // namespace quon::tavo

// Found by KorrFactory for the scheme "opc.ps".
extern "C" quon::tavo::Tavo* tavo_create_opcua();
