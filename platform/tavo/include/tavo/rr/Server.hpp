#pragma once
#include <memory>
#include <string>

#include <tavo/rr/RrEntity.hpp>

namespace quon::tavo::rr {

// The request/reply server of a middleware: the services registered with it
// answer the requests addressed to their names. Applications obtain one from
// KorrFactory::getServer; the middleware's own server class implements it.
class Server {
public:
    virtual ~Server() = default;

    // Registers `service` under `name` through the binding's registration
    // entry point of the service interface `typeName` in the interface
    // library `libraryName`, which checks the interface and keeps its own
    // owner of `service` for as long as the server serves it. Throws when the
    // entry point refuses it or cannot be found.
    virtual void registerService(const std::string& name, std::shared_ptr<RrEntity> service,
                                 const std::string& libraryName, const std::string& typeName) = 0;

    // Requests for `name` are no longer served.
    virtual void unregisterService(const std::string& name) = 0;

    // Stops serving and lets every service go, once a request being served
    // has returned. Later calls do nothing; registering afterwards throws.
    virtual void close() = 0;
};

}  // namespace quon::tavo::rr
