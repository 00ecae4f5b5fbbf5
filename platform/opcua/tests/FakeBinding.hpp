#pragma once
// What the entry points of the fake binding libtavo-opcua-opcuatestif.so hand
// back: the arguments they were called with and the client they obtained.
#include <memory>
#include <string>

#include <tavo/opcua/OpcUaTavo.hpp>

namespace opcuatest {

struct Captured {
    std::string role;
    quon::tavo::Uri uri;
    std::size_t qosCount = 0;
    quon::tavo::Properties properties;
    std::shared_ptr<quon::tavo::OpcUaTavo> middleware;
    std::shared_ptr<quon::tavo::util::OpcUaClient> client;
};

}  // namespace opcuatest
