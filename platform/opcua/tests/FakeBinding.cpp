// libtavo-opcua-opcuatestif.so: a binding library with one type,
// "opcuatestif_Thing", for the plug-in's factory tests. Its entry points hand
// back what they were called with, and the client of the URI's endpoint.
#include <tavo/opcua/OpcUaTavo.hpp>

#include "FakeBinding.hpp"

using namespace quon::tavo;
using opcuatest::Captured;

namespace {

// The result leaves as a bare void pointer, so the caller has to cast it back to Captured and
// delete it.
void* capture(const char* role, const Uri& uri, const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
              const Properties& properties, const std::shared_ptr<OpcUaTavo>& middleware) {
    auto* captured = new Captured{role, uri, qos.size(), properties, middleware, nullptr};
    captured->client = middleware->getClient("opc.tcp://" + uri.authority() + uri.path(), properties);
    return captured;
}

}  // namespace

extern "C" {

// The plug-in looks this function up by a name made of role and type. C linkage keeps that name
// unmangled; renaming the function breaks the lookup at run time, not the build.
void* generated_opcua_Publisher_opcuatestif_Thing(const Uri& uri, const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                                  const Properties& properties,
                                                  const std::shared_ptr<OpcUaTavo>& middleware) {
    return capture("Publisher", uri, qos, properties, middleware);
}

void* generated_opcua_Subscriber_opcuatestif_Thing(const Uri& uri,
                                                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                                   const Properties& properties,
                                                   const std::shared_ptr<OpcUaTavo>& middleware) {
    return capture("Subscriber", uri, qos, properties, middleware);
}

void* generated_opcua_MrvSubscriber_opcuatestif_Thing(const Uri& uri,
                                                      const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                                      const Properties& properties,
                                                      const std::shared_ptr<OpcUaTavo>& middleware) {
    return capture("MrvSubscriber", uri, qos, properties, middleware);
}

// A data entity belongs to no URI, so there is no middleware to ask and the client stays null.
void* generated_opcua_DataEntity_opcuatestif_Thing() { return new Captured{"DataEntity", {}, 0, {}, nullptr, nullptr}; }

}  // extern "C"
