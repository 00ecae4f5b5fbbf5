// libtavo-dds-ddstestif.so: a binding library with one type,
// "ddstestif_Thing", whose entry points do what a real one does first: ask
// the middleware instance for the participant of their URI.
#include "FakeBinding.hpp"

using namespace quon::tavo;
using ddstest::Captured;

namespace {

void* capture(const char* role, const std::shared_ptr<DdsTavo>& tavo, const Uri& uri, std::size_t qosCount,
              const Properties& properties) {
    return new Captured{role, uri, qosCount, properties, tavo, tavo->getDomainParticipant(uri, properties)};
}

}  // namespace

extern "C" {

// Declared through the plug-in's signature, so that any drift between the
// two fails to compile here.
quon::tavo::dds::PubSubEntryPoint generated_dds_Publisher_ddstestif_Thing;
quon::tavo::dds::PubSubEntryPoint generated_dds_Subscriber_ddstestif_Thing;
quon::tavo::dds::PubSubEntryPoint generated_dds_MrvSubscriber_ddstestif_Thing;
quon::tavo::dds::DataEntityEntryPoint generated_dds_DataEntity_ddstestif_Thing;

void* generated_dds_Publisher_ddstestif_Thing(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                              const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                              const Properties& properties) {
    return capture("Publisher", tavo, uri, qos.size(), properties);
}

void* generated_dds_Subscriber_ddstestif_Thing(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                               const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                               const Properties& properties) {
    return capture("Subscriber", tavo, uri, qos.size(), properties);
}

void* generated_dds_MrvSubscriber_ddstestif_Thing(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                                  const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                                  const Properties& properties) {
    return capture("MrvSubscriber", tavo, uri, qos.size(), properties);
}

void* generated_dds_DataEntity_ddstestif_Thing() { return new Captured{"DataEntity", {}, 0, {}, nullptr, nullptr}; }

}  // extern "C"
