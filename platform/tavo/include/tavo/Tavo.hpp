#pragma once
#include <memory>
#include <string>
#include <vector>

#include <tavo/TavoProperties.hpp>
#include <tavo/Uri.hpp>

namespace quon::tavo::ps::qos {
class QoS;
}
namespace quon::tavo::rr::qos {
class QoS;
}
namespace quon::tavo::rr {
class Server;
}

namespace quon::tavo {

// One middleware (vyn, dds, opcua) inside the process. KorrFactory shares a
// single instance per middleware among everyone who holds it; the entities it
// creates may keep it alive through shared_from_this().
//
// The create operations find the generated binding of the requested type and
// hand back a new object that the caller owns. The result is typeless so that
// this interface does not depend on any interface library, but it must have
// been converted to void* from exactly the requested interface pointer
// (ps::Publisher<T>*, ps::Subscriber<T>*, ps::MrvSubscriber<T>*, T* for
// clients and data entities): with virtual bases, the address of an
// implementation object differs from that of its interfaces.
class Tavo : public std::enable_shared_from_this<Tavo> {
public:
    using Properties = quon::tavo::Properties;

    virtual ~Tavo();

    // The defaults this instance was made with; callers' properties are
    // merged over a copy.
    virtual Properties getDefaultProperties() const;

    virtual void* createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                  const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                  const Properties& properties) = 0;
    virtual void* createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                   const Properties& properties) = 0;
    virtual void* createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                      const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                      const Properties& properties) = 0;
    virtual void* createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                               const std::vector<std::shared_ptr<rr::qos::QoS>>& qos,
                               const Properties& properties) = 0;
    virtual void* createDataEntity(const std::string& libraryName, const std::string& typeName) = 0;

    // The word of the URI schemes it serves: "vyn", "dds", "opcua".
    virtual std::string middleware() const = 0;

    // A new request/reply server bound at the URI's authority. Throws
    // TavoException for a middleware without request/reply.
    virtual std::shared_ptr<rr::Server> createServer(const Uri& uri);

protected:
    explicit Tavo(Properties defaults = {});

private:
    const Properties defaults_;
};

}  // namespace quon::tavo
