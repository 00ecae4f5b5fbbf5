#pragma once
#include <memory>
#include <string>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>

namespace eprosima::fastdds::dds {
class DomainParticipant;
}  // namespace eprosima::fastdds::dds

namespace quon::tavo {

// The DDS middleware instance of a process, over Fast DDS. It creates
// entities through the binding libraries' entry points and hands them the
// participant of their domain.
//
// A process has one DomainParticipant per DDS domain, whichever instance of
// this class asks for it: every publisher and subscriber of every binding,
// Python's included, shares it, so that discovery and its traffic grow with
// the processes of a domain, not with their entities. A participant lives
// while some entity holds it and a second longer: a request for its domain
// with its settings meanwhile takes it back, else it is deleted then (at
// once at the end of the process, or for a request with other settings),
// and the next request makes a new one. Each participant also holds Fast
// DDS's participant factory, so that the factory, and the threads and the
// type registry it owns, outlive every participant even at process exit.
class DdsTavo : public Tavo {
public:
    // "dds.wait_for_ack.timeout_ms" 5000. "dds.qos.profile.library" is not
    // among them: without it the bindings use their built-in QoS.
    static Properties defaultProperties();

    DdsTavo();
    explicit DdsTavo(Properties defaults);
    ~DdsTavo() override;

    DdsTavo(const DdsTavo&) = delete;
    DdsTavo& operator=(const DdsTavo&) = delete;

    // The participant of the URI's domain (DdsUriHelper::domainId) in this
    // process, created on first use. When "dds.qos.profile.library" names an
    // XML file, the file is loaded first (once per process), and the
    // participant takes the profile getProfileNameByProfileType(PARTICIPANT)
    // when the file defines it, else the default participant QoS, which the
    // file or Fast DDS's own default profiles file may have set. The network
    // (tavo/dds/Network.hpp) comes from the first of these that chooses one:
    // the properties "dds.transport.interfaces" and "dds.discovery.peers";
    // the participant profile of the library, when it defines transports,
    // locators, ports or the discovery protocol; Fast DDS's default
    // participant profile, likewise; the loopback set-up. Its discovery
    // writers keep dynamic histories, which give back the memory that
    // announcements waiting for a silent peer took, unless the profile names
    // another policy than Fast DDS's default. Properties of later calls do
    // not change an existing participant; one that would have made
    // a different participant is logged at WARN. Fast DDS's own log goes to
    // log4cplus from the first call on (tavo/dds/FastDdsLog.hpp). Throws
    // TavoException for a URI that DdsUriHelper refuses, an invalid network
    // property, an XML file that cannot be loaded, or a participant that
    // Fast DDS refuses (logged at ERROR on "korr.tavo.dds.internal").
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> getDomainParticipant(const Uri& uri,
                                                                                   const Properties& properties);

    // Entities are made by the binding library of `libraryName`
    // (libtavo-dds-<libraryName>.so) through its entry point
    // generated_dds_<Role>_<typeName>.
    void* createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                          const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                          const Properties& properties) override;
    void* createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                           const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                           const Properties& properties) override;
    void* createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                              const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                              const Properties& properties) override;
    // DDS serves no request/reply: throws TavoException.
    void* createClient(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                       const std::vector<std::shared_ptr<rr::qos::QoS>>& qos, const Properties& properties) override;
    void* createDataEntity(const std::string& libraryName, const std::string& typeName) override;

    std::string middleware() const override;

private:
    std::shared_ptr<DdsTavo> self();
};

namespace dds {

// Signatures of the binding entry points that DdsTavo calls, as function
// types so that a binding can declare its entry points with them:
//   extern "C" quon::tavo::dds::PubSubEntryPoint generated_dds_Publisher_keshif_GpSv;
// They return the entity as the interface pointer the factory asked for
// (Publisher<T>*, Subscriber<T>*, MrvSubscriber<T>*, or T* for data
// entities), converted to void* unchanged; the caller owns it.
using PubSubEntryPoint = void*(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                               const std::vector<std::shared_ptr<::quon::tavo::ps::qos::QoS>>& qos,
                               const Properties& properties);
using DataEntityEntryPoint = void*();

}  // namespace dds
}  // namespace quon::tavo

// Found by KorrFactory for the scheme "dds.ps".
extern "C" quon::tavo::Tavo* tavo_create_dds();
