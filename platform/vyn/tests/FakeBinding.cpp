// libtavo-vyn-vyntestif.so: a binding library with one type, "vyntestif_Thing",
// and one service interface, "vyntestif_Echo", for the plug-in's factory tests.
#include <tavo/TavoException.hpp>
#include <tavo/vyn/VynServer.hpp>

#include "FakeBinding.hpp"
#include "VynTestSupport.hpp"

using namespace quon::tavo;
using vyntest::Captured;

namespace {

void* capture(const char* role, const Uri& uri, std::size_t qosCount, const Properties& properties,
              const std::shared_ptr<VynTavo>& tavo) {
    return new Captured{role, uri, qosCount, properties, tavo};
}

}  // namespace

extern "C" {

void* generated_vyn_Publisher_vyntestif_Thing(const Uri& uri, const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                              const Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
    return capture("Publisher", uri, qos.size(), properties, tavo);
}

void* generated_vyn_Subscriber_vyntestif_Thing(const Uri& uri, const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                               const Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
    return capture("Subscriber", uri, qos.size(), properties, tavo);
}

void* generated_vyn_MrvSubscriber_vyntestif_Thing(const Uri& uri,
                                                  const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                                  const Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
    return capture("MrvSubscriber", uri, qos.size(), properties, tavo);
}

void* generated_vyn_Client_vyntestif_Echo(const Uri& uri, const std::vector<std::shared_ptr<rr::qos::QoS>>& qos,
                                          const Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
    return capture("Client", uri, qos.size(), properties, tavo);
}

void* generated_vyn_DataEntity_vyntestif_Thing() { return new Captured{"DataEntity", {}, 0, {}, nullptr}; }

void generated_vyn_Server_registerService_vyntestif_Echo(rr::VynServer& server, std::shared_ptr<rr::RrEntity>& service,
                                                        const std::string& name, void*, const std::shared_ptr<Tavo>&) {
    if (!service) throw TavoException("Invalid service implementation. Should be: ::vyntestif::Echo");
    std::shared_ptr<rr::VynRrEntity> entity = std::make_shared<vyntest::EchoService>(server);
    server.registerService(name, entity);
}

}  // extern "C"
