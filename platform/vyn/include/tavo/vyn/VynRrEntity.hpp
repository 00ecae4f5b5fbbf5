#pragma once
#include <string>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <tavo/rr/RrEntity.hpp>

#include <kesh/proto/vyn.pb.h>

namespace quon::tavo::rr {

// A service as VynServer holds it: the binding's dispatcher of one command
// interface, wrapping the application's implementation.
class VynRrEntity : private RrEntity {
public:
    VynRrEntity();
    ~VynRrEntity() override;

    // Called on the server thread for each request addressed to the service,
    // after the server has read the three envelope frames and the header; the
    // request frame, when there is one, is still to be received from
    // `socket`. Every reply goes back through VynServer::sendReply with the
    // three envelope strings unchanged. The server discards what the call
    // leaves of the message.
    virtual void processRequest(zmq::socket_t& socket, const std::string& envelope1, const std::string& envelope2,
                                const std::string& envelope3, const quon::tavo::vyn::rr::VynHeader& header) = 0;

    virtual std::string serviceName() const;
    virtual std::string serviceDescription() const;

protected:
    // "korr.tavo.vyn.server"
    log4cplus::Logger logger;
};

}  // namespace quon::tavo::rr
