#include <tavo/dds/DdsTavo.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/rtps/transport/TransportInterface.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Plugin.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsUri.hpp>
#include <tavo/dds/FastDdsLog.hpp>
#include <tavo/dds/Network.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/util/Descriptors.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/PropertyKeys.hpp>
#include <tavo/util/Signals.hpp>

#include "ParticipantProfiles.hpp"

namespace quon::tavo {

using eprosima::fastdds::dds::DomainParticipant;
using eprosima::fastdds::dds::DomainParticipantFactory;
using eprosima::fastdds::dds::DomainParticipantQos;
using eprosima::fastrtps::types::ReturnCode_t;

namespace {

log4cplus::Logger internalLogger() { return logging::getLogger("korr.tavo.dds.internal"); }

// Every key that the plug-in and the DDS bindings read; another key of the
// "dds." namespace is told, once, as most likely a misspelt one: a network
// property that is not read leaves the participant on loopback. Never
// destroyed: made at the first DDS instance, after libtavo's end of the
// program, it would otherwise be gone while that end still waits for the
// listener calls under way, which may make entities.
const util::PropertyKeys& propertyKeys() {
    static const auto* const keys = new util::PropertyKeys{
        "dds",
        {"dds."},
        {dds::INTERFACES_PROPERTY, dds::DISCOVERY_PEERS_PROPERTY, dds::WAIT_FOR_ACK_TIMEOUT_PROPERTY,
         dds::QOS_PROFILE_LIBRARY_PROPERTY, "dds.qos.profile.participant", "dds.qos.profile.topic",
         "dds.qos.profile.publisher", "dds.qos.profile.subscriber", "dds.qos.profile.datawriter",
         "dds.qos.profile.datareader"}};
    return *keys;
}

[[noreturn]] void fail(const std::string& text) {
    TAVO_LOG_ERROR(internalLogger(), text);
    throw TavoException(text);
}

// The profiles files Fast DDS has loaded in this process, the ones this
// plug-in loads and its default files, read again in the order Fast DDS
// loaded them (see ParticipantProfiles). Never destroyed, like Participants.
struct LoadedProfiles {
    static LoadedProfiles& instance() {
        static LoadedProfiles* const loaded = new LoadedProfiles();
        return *loaded;
    }

    // Fast DDS refuses to load a file's profiles a second time, and a loaded
    // file stays loaded for the life of the process.
    void load(DomainParticipantFactory& factory, const std::string& file) {
        std::lock_guard<std::mutex> lock(mutex);
        if (libraries.count(file) != 0) return;
        if (factory.load_XML_profiles_file(file) != ReturnCode_t::RETCODE_OK) {
            fail("Failed to load DDS QoS profiles from " + file);
        }
        libraries.insert(file);
        profiles.read(file);
    }

    // Fast DDS reads its default profiles once, at its first participant. A
    // file it refuses it tells of only in its parser's errors, if at all
    // (never for the working directory's), and the participants then take
    // what no file gives.
    void loadDefaults(DomainParticipantFactory& factory) {
        std::lock_guard<std::mutex> lock(mutex);
        factory.load_profiles();
        if (defaultsRead) return;
        defaultsRead = true;
        for (const std::string& file : profiles.readDefaultFiles()) {
            TAVO_LOG_WARN(internalLogger(), "Fast DDS applied none of its default profiles file "
                                                 << file << ": it could not read the file or refused its XML");
        }
    }

    // Whether the participant profile `name`, or the default participant
    // profile when `name` is empty, names the discovery writers' history
    // memory policy.
    bool namesWriterHistoryPolicy(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        return name.empty() ? profiles.defaultNamesWriterHistoryPolicy() : profiles.namesWriterHistoryPolicy(name);
    }

    std::mutex mutex;
    std::set<std::string> libraries;
    bool defaultsRead = false;
    dds::detail::ParticipantProfiles profiles;
};

bool usesProfiles(const Properties& properties) {
    const auto library = properties.find(dds::QOS_PROFILE_LIBRARY_PROPERTY);
    return library != properties.end() && !library->second.empty();
}

// What a participant is made from, as "key=value" entries: the profile
// library and participant profile when profiles are used, and the network
// the properties choose.
std::map<std::string, std::string> participantSettings(const Properties& properties,
                                                       const dds::NetworkSettings& network) {
    const auto joined = [](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
        return text;
    };
    std::map<std::string, std::string> settings{{dds::INTERFACES_PROPERTY, joined(network.interfaces)},
                                                {dds::DISCOVERY_PEERS_PROPERTY, joined(network.peers)}};
    if (usesProfiles(properties)) {
        settings[dds::QOS_PROFILE_LIBRARY_PROPERTY] = properties.at(dds::QOS_PROFILE_LIBRARY_PROPERTY);
        settings["dds.qos.profile.participant"] = getProfileNameByProfileType(PARTICIPANT, properties);
    }
    return settings;
}

// Every entity made or deleted is announced by the participant's discovery
// writers, reliably: an announcement stays until every peer participant has
// acknowledged it, so while a peer does not answer (a process stopped or
// starved, until its lease runs out) they pile up. Fast DDS's default
// histories keep their payloads in pools that never shrink while the
// participant lives, at the size of the longest backlog there ever was; a
// dynamic history gives the memory back once the announcements are
// acknowledged. Only the writers': with dynamic histories, Fast DDS 2.9's
// discovery readers missed writers of a peer process that had made twenty
// at once (dds_keshif_publisher_tests). A policy that the participant's
// profile names stays, Fast DDS's default among them: any other value was
// named, and whether the default was only the profile's XML tells.
void useDynamicDiscoveryWriterHistories(DomainParticipantQos& qos, bool profileNamesPolicy) {
    auto& builtin = qos.wire_protocol().builtin;
    if (!profileNamesPolicy &&
        builtin.writerHistoryMemoryPolicy == eprosima::fastrtps::rtps::BuiltinAttributes().writerHistoryMemoryPolicy) {
        builtin.writerHistoryMemoryPolicy = eprosima::fastrtps::rtps::DYNAMIC_RESERVE_MEMORY_MODE;
    }
}

// The network comes from the first of: the network properties, the
// participant profile of the user's library, Fast DDS's default participant
// profile (its FASTRTPS_DEFAULT_PROFILES_FILE or the working directory's
// DEFAULT_FASTRTPS_PROFILES.xml, which the default QoS carries), and the
// loopback set-up. A profile counts when it defines the network. `own`
// tells whether the network is the plug-in's set-up (the first or the last).
DomainParticipantQos participantQos(DomainParticipantFactory& factory, const Properties& properties,
                                    const dds::NetworkSettings& network, int domain, bool& own) {
    LoadedProfiles& loaded = LoadedProfiles::instance();
    loaded.loadDefaults(factory);
    const DomainParticipantQos defaults = factory.get_default_participant_qos();
    DomainParticipantQos qos = defaults;
    std::string profile;
    if (usesProfiles(properties)) {
        const std::string name = getProfileNameByProfileType(PARTICIPANT, properties);
        if (factory.get_participant_qos_from_profile(name, qos) == ReturnCode_t::RETCODE_OK) {
            profile = name;
        } else {
            qos = defaults;
        }
    }
    own = true;
    if (dds::choosesNetwork(properties)) {
        if (dds::definesNetwork(qos) || dds::definesNetwork(defaults)) {
            TAVO_LOG_INFO(internalLogger(), "The DDS participant of domain "
                                                 << domain << " takes its network from " << dds::INTERFACES_PROPERTY
                                                 << " and " << dds::DISCOVERY_PEERS_PROPERTY << ", not from "
                                                 << (!profile.empty() && dds::definesNetwork(qos)
                                                         ? "the profile " + profile
                                                         : std::string("Fast DDS's default participant profile")));
        }
        dds::applyNetwork(qos, network, static_cast<uint32_t>(domain));
    } else if (dds::definesNetwork(qos)) {
        // The profile's network, as it stands.
        own = false;
    } else if (dds::definesNetwork(defaults)) {
        dds::takeNetwork(qos, defaults);
        own = false;
    } else {
        dds::applyNetwork(qos, network, static_cast<uint32_t>(domain));
    }
    useDynamicDiscoveryWriterHistories(qos, loaded.namesWriterHistoryPolicy(profile));
    return qos;
}

// The plug-in's mark on its participants: a listener of no status, which
// Fast DDS calls only for what discovery finds, where it does nothing. By
// it the plug-in finds a participant that Fast DDS's creation left in its
// factory as it threw. Never destroyed, like the participants' factory.
eprosima::fastdds::dds::DomainParticipantListener& ourMark() {
    static auto* const mark = new eprosima::fastdds::dds::DomainParticipantListener();
    return *mark;
}

// The participant id of `participant`: the one its QoS sets, else the one
// Fast DDS chose for it, which the last four bytes of its GUID prefix carry.
int32_t idOf(const DomainParticipant& participant) {
    const int32_t given = participant.get_qos().wire_protocol().participant_id;
    if (given >= 0) return given;
    const auto& prefix = participant.guid().guidPrefix.value;
    return static_cast<int32_t>(static_cast<uint32_t>(prefix[8]) | static_cast<uint32_t>(prefix[9]) << 8 |
                                static_cast<uint32_t>(prefix[10]) << 16 | static_cast<uint32_t>(prefix[11]) << 24);
}

// Fast DDS's deletion of `participant`, a function of its own so that
// ThreadSanitizer's stacks show deleteParticipant as its caller: they show a
// function of ours by the call it makes to another instrumented function,
// never by a call into Fast DDS.
[[gnu::noinline]] ReturnCode_t deleteInFastDds(DomainParticipantFactory& factory, DomainParticipant* participant) {
    return factory.delete_participant(participant);
}

// Deletes a participant that the plug-in made. Fast DDS deletes the first
// participant of the domain that is the one given or has its GUID, and two
// participants of the process have one GUID when they have one participant
// id: one of the program's made before ours with our id stays, and so does
// ours (RETCODE_PRECONDITION_NOT_MET).
ReturnCode_t deleteOurs(DomainParticipantFactory& factory, DomainParticipant* participant) {
    for (DomainParticipant* other : factory.lookup_participants(participant->get_domain_id())) {
        if (other == participant) break;
        if (other->guid() == participant->guid()) return ReturnCode_t::RETCODE_PRECONDITION_NOT_MET;
    }
    return deleteInFastDds(factory, participant);
}

// The plug-in's UDP transport as Fast DDS uses it for one participant: each
// call goes to Fast DDS's own UDPv4 transport; what the participant found as
// it started is looked at once it is made.
class WatchedTransport : public eprosima::fastdds::rtps::TransportInterface {
public:
    using Locator = eprosima::fastdds::rtps::Locator;
    using LocatorList = eprosima::fastdds::rtps::LocatorList;

    explicit WatchedTransport(eprosima::fastdds::rtps::TransportInterface* udp)
        : TransportInterface(udp->kind()), udp_(udp) {}

    // Whether Fast DDS could make a socket to send from: the participant's
    // list of them, as its last opening of an output channel left it, is not
    // empty.
    bool sends() const { return sends_.load(); }

    bool init(const eprosima::fastrtps::rtps::PropertyPolicy* properties) override { return udp_->init(properties); }
    bool IsInputChannelOpen(const Locator& locator) const override { return udp_->IsInputChannelOpen(locator); }
    bool IsLocatorSupported(const Locator& locator) const override { return udp_->IsLocatorSupported(locator); }
    bool is_locator_allowed(const Locator& locator) const override { return udp_->is_locator_allowed(locator); }
    Locator RemoteToMainLocal(const Locator& remote) const override { return udp_->RemoteToMainLocal(remote); }
    bool transform_remote_locator(const Locator& remote, Locator& result) const override {
        return udp_->transform_remote_locator(remote, result);
    }
    bool OpenOutputChannel(eprosima::fastdds::rtps::SendResourceList& senders, const Locator& locator) override {
        const bool opened = udp_->OpenOutputChannel(senders, locator);
        sends_.store(!senders.empty());
        return opened;
    }
    bool OpenInputChannel(const Locator& locator, eprosima::fastdds::rtps::TransportReceiverInterface* receiver,
                          uint32_t maxMessageSize) override {
        return udp_->OpenInputChannel(locator, receiver, maxMessageSize);
    }
    bool CloseInputChannel(const Locator& locator) override { return udp_->CloseInputChannel(locator); }
    bool DoInputLocatorsMatch(const Locator& one, const Locator& other) const override {
        return udp_->DoInputLocatorsMatch(one, other);
    }
    LocatorList NormalizeLocator(const Locator& locator) override { return udp_->NormalizeLocator(locator); }
    void select_locators(eprosima::fastrtps::rtps::LocatorSelector& selector) const override {
        udp_->select_locators(selector);
    }
    bool is_local_locator(const Locator& locator) const override { return udp_->is_local_locator(locator); }
    eprosima::fastdds::rtps::TransportDescriptorInterface* get_configuration() override {
        return udp_->get_configuration();
    }
    void AddDefaultOutputLocator(LocatorList& locators) override { udp_->AddDefaultOutputLocator(locators); }
    bool getDefaultMetatrafficMulticastLocators(LocatorList& locators, uint32_t port) const override {
        return udp_->getDefaultMetatrafficMulticastLocators(locators, port);
    }
    bool getDefaultMetatrafficUnicastLocators(LocatorList& locators, uint32_t port) const override {
        return udp_->getDefaultMetatrafficUnicastLocators(locators, port);
    }
    bool getDefaultUnicastLocators(LocatorList& locators, uint32_t port) const override {
        return udp_->getDefaultUnicastLocators(locators, port);
    }
    bool fillMetatrafficMulticastLocator(Locator& locator, uint32_t port) const override {
        return udp_->fillMetatrafficMulticastLocator(locator, port);
    }
    bool fillMetatrafficUnicastLocator(Locator& locator, uint32_t port) const override {
        return udp_->fillMetatrafficUnicastLocator(locator, port);
    }
    bool configureInitialPeerLocator(Locator& locator, const eprosima::fastrtps::rtps::PortParameters& ports,
                                     uint32_t domain, LocatorList& list) const override {
        return udp_->configureInitialPeerLocator(locator, ports, domain, list);
    }
    bool fillUnicastLocator(Locator& locator, uint32_t port) const override {
        return udp_->fillUnicastLocator(locator, port);
    }
    uint32_t max_recv_buffer_size() const override { return udp_->max_recv_buffer_size(); }
    void shutdown() override { udp_->shutdown(); }
    void update_network_interfaces() override { udp_->update_network_interfaces(); }

private:
    const std::unique_ptr<eprosima::fastdds::rtps::TransportInterface> udp_;
    // Fast DDS's threads open output channels as they meet peers.
    std::atomic<bool> sends_{false};
};

// The descriptor of the plug-in's UDP transport: the transport it makes is
// watched, and looked at once the participant is made, while it is the
// plug-in's alone.
class WatchedUdpTransport : public eprosima::fastdds::rtps::UDPv4TransportDescriptor {
public:
    explicit WatchedUdpTransport(const UDPv4TransportDescriptor& descriptor) : UDPv4TransportDescriptor(descriptor) {}

    eprosima::fastdds::rtps::TransportInterface* create_transport() const override {
        auto* transport = new WatchedTransport(UDPv4TransportDescriptor::create_transport());
        made_.store(transport);
        return transport;
    }

    // The transport of the participant just made; null once forgotten.
    const WatchedTransport* made() const { return made_.load(); }
    void forget() const { made_.store(nullptr); }

private:
    // The participant's QoS keeps this descriptor, and a copy of that QoS
    // may make another participant on another thread.
    mutable std::atomic<WatchedTransport*> made_{nullptr};
};

eprosima::fastrtps::rtps::Locator_t udpLocator(const std::string& address, uint32_t port) {
    eprosima::fastrtps::rtps::Locator_t locator;
    locator.kind = LOCATOR_KIND_UDPv4;
    eprosima::fastrtps::rtps::IPLocator::setIPv4(locator, address);
    locator.port = port;
    return locator;
}

// Why a participant of the plug-in's network, just made, cannot work; empty
// when it can. Fast DDS makes such a participant all the same when, as it
// starts, it cannot list the host's interfaces (getifaddrs, which takes a
// descriptor: it logs "All whitelist interfaces were filtered out" when its
// transport does not find them, and nothing when it then makes no socket to
// send from, nor looks again) or open a socket, and the participant then
// neither hears nor reaches a peer for the rest of its life. Its ports are
// the domain's well-known ones of its participant id, or those that Fast DDS
// moved on to from there, a participant id further at each try, while
// another process held them.
std::string unusable(const DomainParticipant& participant, int domain, const WatchedUdpTransport& udp) {
    const WatchedTransport* transport = udp.made();
    if (transport == nullptr) return "Fast DDS made no transport for it";
    std::string interfaces;
    bool found = udp.interfaceWhiteList.empty();
    for (const std::string& address : udp.interfaceWhiteList) {
        found = found || transport->is_locator_allowed(udpLocator(address, 0));
        interfaces += (interfaces.empty() ? "" : ", ") + address;
    }
    if (!found) {
        return "Fast DDS found none of its interfaces (" + interfaces +
               ") as it started: it could not list the host's interfaces";
    }
    const auto& wire = participant.get_qos().wire_protocol();
    const auto& port = wire.port;
    const uint32_t first = port.portBase + port.domainIDGain * static_cast<uint32_t>(domain) +
                           port.participantIDGain * static_cast<uint32_t>(idOf(participant));
    const auto opened = [&](uint32_t wellKnown) {
        for (uint32_t tries = 0; tries <= wire.builtin.mutation_tries; ++tries) {
            if (transport->IsInputChannelOpen(udpLocator(dds::LOOPBACK_ADDRESS, wellKnown))) return true;
            wellKnown += port.participantIDGain;
        }
        return false;
    };
    if (!opened(first + port.offsetd1)) return "it could open no socket for discovery";
    if (!opened(first + port.offsetd3)) return "it could open no socket for data";
    for (const auto& group : wire.builtin.metatrafficMulticastLocatorList) {
        if (!transport->IsInputChannelOpen(group)) return "it could open no socket for the discovery group";
    }
    if (!transport->sends()) return "it could open no socket to send from: it could not list the host's interfaces";
    return {};
}

// Participant ids, which choose a participant's well-known ports, are
// unique process-wide in Fast DDS, whatever the domain. Fast DDS counts the
// ids it chooses itself up for ever within a process, and never chooses one
// again that it chose once, so a process that makes and drops participants
// would soon have ids that no peer probes (and ports that run into the next
// domain's). This plug-in lets Fast DDS choose the id of a participant of its
// own, and gives the ids Fast DDS chose for its participants to its later
// ones, the lowest first: the participants of the program, made with Fast
// DDS's factory beside the plug-in's, thus keep the ids that Fast DDS chooses
// for them, whether made before, during or after. An id that the program set
// itself for one of its participants is not given (the plug-in reads those
// from the factory, of domains 0 to 232, whose ports Fast DDS can give).
// Fast DDS itself moves past ids whose ports another process holds.
class ParticipantIds {
public:
    // Ids of participants made outside this plug-in make a creation fail;
    // give up after this many.
    static constexpr int MAX_REFUSALS = 4;

    // Shared, like the participant factory, by every participant's deleter,
    // which may run after this file's statics are gone; the share here is
    // never destroyed, for a make while the program ends.
    static std::shared_ptr<ParticipantIds> instance() {
        static const auto* const ids = new std::shared_ptr<ParticipantIds>(std::make_shared<ParticipantIds>());
        return *ids;
    }

    // A participant made; or null, and what Fast DDS threw if it threw, or
    // why the participant made could not work (it is gone again) or was not
    // made.
    struct Created {
        DomainParticipant* participant = nullptr;
        std::string thrown;
        std::string refused;
    };

    // A participant id that the QoS sets itself is used as it stands. What
    // Fast DDS throws (its sockets' library, out of descriptors) ends the
    // attempts, and so does a participant that could not work: the next id
    // would meet the same. `watched`, the transport of the QoS when it is
    // the plug-in's, tells whether the participant made can work.
    Created create(DomainParticipantFactory& factory, int domain, DomainParticipantQos qos,
                   const WatchedUdpTransport* watched) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int32_t given = qos.wire_protocol().participant_id;
        // The participant's threads take the calling thread's mask, and
        // Fast DDS (Boost.Interprocess within it) tries no system call again
        // that a signal cuts short: the signals wait until it has returned,
        // as they do around every make and deletion of a Fast DDS entity.
        const util::AsynchronousSignalsBlocked blocked;
        if (given >= 0) {
            if (heldElsewhere(factory).count(given) != 0 || inUse_.count(given) != 0) {
                return {nullptr, {}, "its participant id " + std::to_string(given) +
                                         " is held by another participant of this process"};
            }
            const Attempt made = attempt(factory, domain, qos, watched);
            if (made.participant != nullptr) take(made.participant, given);
            return made;
        }
        for (int refusals = 0; refusals < MAX_REFUSALS; ++refusals) {
            const int32_t id = lowestFree(heldElsewhere(factory));
            qos.wire_protocol().participant_id = id;
            const Attempt made = attempt(factory, domain, qos, watched);
            if (made.participant != nullptr) {
                chosen_.insert(made.id);
                take(made.participant, made.id);
                return made;
            }
            // Fast DDS takes the id before it makes the participant's
            // transports and keeps it for the life of the process when they
            // fail (or when a participant made elsewhere holds it): a later
            // creation with it would fail and log "RTPSParticipant with the
            // same ID already exists".
            if (made.kept) chosen_.erase(made.id);
            if (!made.thrown.empty() || !made.refused.empty()) return made;
        }
        return {};
    }

    // Deletes a participant that create made.
    ReturnCode_t remove(DomainParticipantFactory& factory, DomainParticipant* participant) {
        std::lock_guard<std::mutex> lock(mutex_);
        const ReturnCode_t code = util::withAsynchronousSignalsBlocked([&] { return deleteOurs(factory, participant); });
        if (code == ReturnCode_t::RETCODE_OK) {
            const auto it = mine_.find(participant);
            if (it != mine_.end()) {
                inUse_.erase(it->second);
                mine_.erase(it);
            }
        }
        return code;
    }

private:
    // Fast DDS's ports of higher domains would pass 65535.
    static constexpr uint32_t LAST_DOMAIN = 232;

    struct Attempt : Created {
        // The participant's id, when known, and whether Fast DDS keeps it.
        int32_t id = -1;
        bool kept = false;
    };

    // Made with Fast DDS's factory as the program set it up (which may
    // enable it), and enabled here if it did not. A participant whose
    // enabling threw is left in the factory: found by the mark, it is ours
    // to delete.
    Attempt attempt(DomainParticipantFactory& factory, int domain, const DomainParticipantQos& qos,
                    const WatchedUdpTransport* watched) {
        Attempt made;
        DomainParticipant* participant = nullptr;
        try {
            participant = factory.create_participant(static_cast<eprosima::fastdds::dds::DomainId_t>(domain), qos,
                                                     &ourMark(), eprosima::fastdds::dds::StatusMask::none());
            if (participant == nullptr) {
                // Fast DDS deleted it; what it made, it made with the id.
                made.id = qos.wire_protocol().participant_id;
                made.kept = true;
                return made;
            }
            made.id = idOf(*participant);
            if (participant->enable() != ReturnCode_t::RETCODE_OK) {
                made.kept = true;
                deleteOurs(factory, participant);
                return made;
            }
        } catch (const std::exception& e) {
            made.thrown = *e.what() != '\0' ? e.what() : "an exception";
            if (participant == nullptr) participant = leftOver(factory, domain);
            made.kept = true;
            if (participant != nullptr) {
                made.id = idOf(*participant);
                deleteOurs(factory, participant);
            }
            return made;
        }
        if (watched != nullptr) {
            made.refused = unusable(*participant, domain, *watched);
            watched->forget();
            if (!made.refused.empty()) {
                made.kept = deleteOurs(factory, participant) != ReturnCode_t::RETCODE_OK;
                return made;
            }
        }
        made.participant = participant;
        return made;
    }

    // A participant that bears the mark and is none of those made before:
    // the one Fast DDS's creation left as it threw.
    DomainParticipant* leftOver(DomainParticipantFactory& factory, int domain) const {
        for (DomainParticipant* participant :
             factory.lookup_participants(static_cast<eprosima::fastdds::dds::DomainId_t>(domain))) {
            if (participant->get_listener() == &ourMark() && mine_.count(participant) == 0) return participant;
        }
        return nullptr;
    }

    // The ids of the participants of the process that are not the plug-in's.
    std::set<int32_t> heldElsewhere(DomainParticipantFactory& factory) const {
        std::set<int32_t> held;
        for (uint32_t domain = 0; domain <= LAST_DOMAIN; ++domain) {
            for (DomainParticipant* participant : factory.lookup_participants(domain)) {
                if (mine_.count(participant) == 0) held.insert(idOf(*participant));
            }
        }
        return held;
    }

    // The lowest id that Fast DDS chose for a participant of the plug-in and
    // that no participant holds now; -1 when there is none.
    int32_t lowestFree(const std::set<int32_t>& held) const {
        for (const int32_t id : chosen_) {
            if (inUse_.count(id) == 0 && held.count(id) == 0) return id;
        }
        return -1;
    }

    void take(DomainParticipant* participant, int32_t id) {
        mine_[participant] = id;
        inUse_.insert(id);
    }

    std::mutex mutex_;
    std::map<DomainParticipant*, int32_t> mine_;
    std::set<int32_t> inUse_;
    // The ids Fast DDS chose for the plug-in's participants, less those it
    // keeps of participants that failed.
    std::set<int32_t> chosen_;
};

// What a participant may hold at once as it starts: the epoll instance,
// wake-up and timer of its UDP transport's I/O, its discovery and data
// sockets, a socket that reads the system's buffer sizes and the one with
// which Fast DDS looks up the host's interfaces (11 on loopback, measured),
// and some to spare; more for each further interface. A network that a
// profile sets up may hold Fast DDS's shared memory transport too (its
// segment, its ports' files and their locks).
constexpr std::size_t PARTICIPANT_DESCRIPTORS = 16;
constexpr std::size_t INTERFACE_DESCRIPTORS = 4;
constexpr std::size_t PROFILE_NETWORK_DESCRIPTORS = 32;

// What a participant of `qos` needs free as it starts.
std::size_t descriptorsOf(const DomainParticipantQos& qos) {
    const auto& transports = qos.transport().user_transports;
    const auto* udp = transports.size() == 1
                          ? dynamic_cast<const eprosima::fastdds::rtps::UDPv4TransportDescriptor*>(transports[0].get())
                          : nullptr;
    if (qos.transport().use_builtin_transports || udp == nullptr) return PROFILE_NETWORK_DESCRIPTORS;
    const std::size_t interfaces = std::max<std::size_t>(1, udp->interfaceWhiteList.size());
    return PARTICIPANT_DESCRIPTORS + INTERFACE_DESCRIPTORS * (interfaces - 1);
}

// Refuses a participant when fewer than `count` descriptors are free: Fast
// DDS would otherwise throw out of its sockets' library half-way, or make a
// participant that found no interface and never reaches a peer.
void requireDescriptors(std::size_t count, const std::string& what) {
    const int error = util::descriptorsShort(count);
    if (!util::outOfDescriptors(error)) return;
    const long files = util::openFilesLimit();
    fail(what + ": " + std::strerror(error) + " (this process may hold " +
         (files < 0 ? std::string("unlimited") : std::to_string(files)) + " open files, and a DDS participant needs " +
         std::to_string(count) + " free as it starts; raise the limit, e.g. with ulimit -n)");
}

using Settings = std::map<std::string, std::string>;

// How long a participant outlives its last entity. Fast DDS 2.9 may stop a
// process for good when a peer participant goes while the process makes and
// deletes entities: its discovery writer, taking the gone participant's
// readers out, drops an announcement of a deleted entity that its flow
// controller's thread is resending, and waits for that thread, which waits
// for the writer in turn. A program that drops its last entity of a domain
// and makes the next a moment later keeps its participant, so that its
// peers do not see it go and come with them.
constexpr std::chrono::milliseconds PARTICIPANT_LINGER{1000};

// Participants whose last entity has gone, each until its time is up, a
// request with its settings takes it back, or the process ends. Each is held
// by its own share, whose last holder deletes it, on a thread of this class
// that runs while any lingers.
class Lingering {
public:
    // Never destroyed: entities held by statics may let go of participants
    // while the process exits. Made at the first participant, after Fast
    // DDS's factory: the end of the process deletes what lingers before the
    // factory goes.
    static Lingering& instance() {
        static Lingering* const lingering = [] {
            auto* made = new Lingering();
            std::atexit([] { instance().endOfProcess(); });
            return made;
        }();
        return *lingering;
    }

    // Keeps `held` for PARTICIPANT_LINGER; once the process is ending, lets
    // go of it at once. A forked child leaves it to its parent.
    void keep(int domain, std::shared_ptr<DomainParticipant> held, Settings settings) {
        if (util::keepInForkedChild(process_, held)) return;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!ended_) {
            entries_.push_back(
                {domain, std::move(held), std::move(settings), std::chrono::steady_clock::now() + PARTICIPANT_LINGER});
            if (running_ || start()) {
                wake_.notify_all();
                return;
            }
            held = std::move(entries_.back().held);
            entries_.pop_back();
        }
        lock.unlock();
        held.reset();
    }

    // The participant of `domain` that lingers with `settings`, taken back;
    // null when none does. One of other settings is deleted here, as it would
    // have been deleted with its last entity.
    std::shared_ptr<DomainParticipant> takeBack(int domain, const Settings& settings) {
        if (process_.inherited()) return nullptr;
        std::shared_ptr<DomainParticipant> found;
        std::vector<std::shared_ptr<DomainParticipant>> replaced;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->domain != domain) {
                    ++it;
                    continue;
                }
                if (!found && it->settings == settings) {
                    found = std::move(it->held);
                } else {
                    replaced.push_back(std::move(it->held));
                }
                it = entries_.erase(it);
            }
        }
        return found;
    }

private:
    struct Entry {
        int domain;
        std::shared_ptr<DomainParticipant> held;
        Settings settings;
        std::chrono::steady_clock::time_point until;
    };

    // Under the lock. False when no thread could be started.
    bool start() {
        // The previous thread has ended its work, or is ending it.
        if (thread_.joinable()) thread_.join();
        try {
            thread_ = util::startThread([this] { run(); });
        } catch (const std::system_error&) {
            return false;
        }
        running_ = true;
        return true;
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!ended_ && !entries_.empty()) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            std::vector<std::shared_ptr<DomainParticipant>> due;
            for (auto it = entries_.begin(); it != entries_.end();) {
                if (it->until <= now) {
                    due.push_back(std::move(it->held));
                    it = entries_.erase(it);
                } else {
                    next = std::min(next, it->until);
                    ++it;
                }
            }
            if (!due.empty()) {
                lock.unlock();
                due.clear();
                lock.lock();
                continue;
            }
            wake_.wait_until(lock, next);
        }
        running_ = false;
    }

    // At exit: what lingers goes now, with the thread's deletion under way.
    void endOfProcess() {
        if (process_.inherited()) return;
        std::vector<Entry> left;
        std::thread thread;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
            left.swap(entries_);
            thread = std::move(thread_);
        }
        wake_.notify_all();
        if (thread.joinable()) thread.join();
        left.clear();
    }

    const util::OwningProcess process_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Entry> entries_;
    std::thread thread_;
    bool running_ = false;
    bool ended_ = false;
};

// The participants of the process, one per domain, whichever DdsTavo asks:
// each entry is held by the entities that use it, and the settings it was
// made with tell later callers with other settings apart.
struct Participants {
    struct Entry {
        std::weak_ptr<DomainParticipant> participant;
        Settings settings;
    };

    // Never destroyed: entities held by statics may ask for participants
    // while the process exits.
    static Participants& instance() {
        static Participants* const participants = new Participants();
        return *participants;
    }

    std::mutex mutex;
    std::map<int, Entry> byDomain;
};

std::string differences(const std::map<std::string, std::string>& mine, const std::map<std::string, std::string>& theirs) {
    std::string text;
    for (const auto& [key, value] : theirs) {
        const auto it = mine.find(key);
        if (it == mine.end() || it->second != value) text += (text.empty() ? "" : ", ") + key + "=" + value;
    }
    for (const auto& [key, value] : mine) {
        if (theirs.count(key) == 0) text += (text.empty() ? "" : ", ") + key + " unset";
    }
    return text;
}

// Deletes a participant of the process, whose participant id then goes back
// to `ids`. Fast DDS lets go there of its copy of each type support
// registered with the participant, often the last share of it, in code that
// ThreadSanitizer does not see: it sees the type support deleted but not the
// reference count that orders the deletion after other threads' shares went
// (tests/sanitizers/tsan.supp names this function).
[[gnu::noinline]] void deleteParticipant(DomainParticipantFactory& factory, DomainParticipant* participant,
                                         ParticipantIds& ids, int domain) {
    const ReturnCode_t code = ids.remove(factory, participant);
    if (code == ReturnCode_t::RETCODE_OK) {
        TAVO_LOG_TRACE(internalLogger(), "Deleted DDS participant of domain " << domain);
    } else {
        // The participant lives on, with its id.
        TAVO_LOG_ERROR(internalLogger(), "Failed to delete DDS participant of domain " << domain << " code:" << code());
    }
}

}  // namespace

Properties DdsTavo::defaultProperties() {
    return {{dds::WAIT_FOR_ACK_TIMEOUT_PROPERTY, std::to_string(dds::DEFAULT_WAIT_FOR_ACK_TIMEOUT_MS)}};
}

DdsTavo::DdsTavo() : DdsTavo(defaultProperties()) {}

DdsTavo::DdsTavo(Properties defaults) : Tavo(std::move(defaults)) {
    util::warnUnknownProperties(propertyKeys(), getDefaultProperties(), "the dds middleware instance", internalLogger());
}

DdsTavo::~DdsTavo() = default;

std::shared_ptr<DomainParticipant> DdsTavo::getDomainParticipant(const Uri& uri, const Properties& properties) {
    const int domain = DdsUriHelper::domainId(uri);
    dds::routeFastDdsLog();
    // Fast DDS makes its factory in a function-local static whose fast path
    // is inlined into the library; made first behind a guard of ours, its
    // construction is ordered before every thread's use of it in a way the
    // thread sanitizer can see as well.
    static const bool factoryMade = (DomainParticipantFactory::get_shared_instance(), true);
    (void)factoryMade;
    // Held by every participant's deleter; see the class comment.
    std::shared_ptr<DomainParticipantFactory> factory = DomainParticipantFactory::get_shared_instance();

    // Profiles first: the default participant QoS read below may come from
    // them, and the binding's entities may name them even when the
    // participant already exists.
    if (usesProfiles(properties)) {
        LoadedProfiles::instance().load(*factory, properties.at(dds::QOS_PROFILE_LIBRARY_PROPERTY));
    }
    dds::NetworkSettings network;
    try {
        network = dds::networkSettings(properties);
    } catch (const TavoException& e) {
        fail(e.what());
    }
    auto settings = participantSettings(properties, network);

    Participants& participants = Participants::instance();
    std::lock_guard<std::mutex> lock(participants.mutex);
    Participants::Entry& cached = participants.byDomain[domain];
    if (auto live = cached.participant.lock()) {
        if (settings != cached.settings) {
            TAVO_LOG_WARN(internalLogger(), "The DDS participant of domain "
                                                 << domain << " keeps the settings it was made with, not "
                                                 << differences(cached.settings, settings) << " Uri: " << uri.string());
        }
        return live;
    }

    std::shared_ptr<DomainParticipant> held = Lingering::instance().takeBack(domain, settings);
    if (!held) {
        const std::string failed = "Failed to create DDS participant for domain " + std::to_string(domain) +
                                   " Uri: " + uri.string();
        // Before Fast DDS reads its default profiles file, once, which it
        // would take for absent; then what the network chosen takes.
        requireDescriptors(PARTICIPANT_DESCRIPTORS, failed);
        bool ownNetwork = false;
        DomainParticipantQos qos = participantQos(*factory, properties, network, domain, ownNetwork);
        if (const std::size_t needed = descriptorsOf(qos); needed > PARTICIPANT_DESCRIPTORS) {
            requireDescriptors(needed, failed);
        }
        // The plug-in's own transport, watched for what Fast DDS found as
        // the participant started.
        std::shared_ptr<WatchedUdpTransport> watched;
        auto& transports = qos.transport().user_transports;
        if (ownNetwork && transports.size() == 1) {
            if (const auto* udp = dynamic_cast<const eprosima::fastdds::rtps::UDPv4TransportDescriptor*>(
                    transports.front().get())) {
                watched = std::make_shared<WatchedUdpTransport>(*udp);
                transports.front() = watched;
            }
        }
        std::shared_ptr<ParticipantIds> ids = ParticipantIds::instance();
        const ParticipantIds::Created made = ids->create(*factory, domain, std::move(qos), watched.get());
        if (!made.thrown.empty()) fail(failed + ": " + made.thrown);
        if (!made.refused.empty()) {
            const int error = util::descriptorsShort(PARTICIPANT_DESCRIPTORS);
            fail(failed + ": " + made.refused +
                 (util::outOfDescriptors(error) ? std::string(" (") + std::strerror(error) + ")" : std::string()));
        }
        DomainParticipant* raw = made.participant;
        if (raw == nullptr) fail(failed + ": Fast DDS made no participant (its errors are on korr.tavo.dds)");
        TAVO_LOG_TRACE(internalLogger(), "Created DDS participant for domain " << domain);

        held.reset(raw, [factory, ids, domain](DomainParticipant* p) { deleteParticipant(*factory, p, *ids, domain); });
    }
    // The entities' shares: the last of them leaves the participant to linger.
    std::shared_ptr<DomainParticipant> participant(held.get(), [held, domain, settings](DomainParticipant*) mutable {
        Lingering::instance().keep(domain, std::move(held), std::move(settings));
    });
    cached = {participant, std::move(settings)};
    return participant;
}

std::shared_ptr<DdsTavo> DdsTavo::self() { return std::static_pointer_cast<DdsTavo>(shared_from_this()); }

namespace {

void* createEntity(const char* role, const std::string& libraryName, const std::string& typeName, const Uri& uri,
                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties,
                   const std::shared_ptr<DdsTavo>& tavo) {
    util::warnUnknownProperties(propertyKeys(), properties, std::string("the ") + role + " of " + uri.string(),
                                internalLogger());
    auto* entry = reinterpret_cast<dds::PubSubEntryPoint*>(findEntryPoint("dds", libraryName, role, typeName));
    return entry(tavo, uri, qos, properties);
}

}  // namespace

void* DdsTavo::createPublisher(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                               const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity("Publisher", libraryName, typeName, uri, qos, properties, self());
}

void* DdsTavo::createSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                const std::vector<std::shared_ptr<ps::qos::QoS>>& qos, const Properties& properties) {
    return createEntity("Subscriber", libraryName, typeName, uri, qos, properties, self());
}

void* DdsTavo::createMrvSubscriber(const std::string& libraryName, const std::string& typeName, const Uri& uri,
                                   const std::vector<std::shared_ptr<ps::qos::QoS>>& qos,
                                   const Properties& properties) {
    return createEntity("MrvSubscriber", libraryName, typeName, uri, qos, properties, self());
}

void* DdsTavo::createClient(const std::string& /*libraryName*/, const std::string& typeName, const Uri& uri,
                            const std::vector<std::shared_ptr<rr::qos::QoS>>& /*qos*/,
                            const Properties& /*properties*/) {
    fail("The dds middleware has no request/reply clients: " + typeName + " Uri: " + uri.string());
}

void* DdsTavo::createDataEntity(const std::string& libraryName, const std::string& typeName) {
    auto* entry = reinterpret_cast<dds::DataEntityEntryPoint*>(findEntryPoint("dds", libraryName, "DataEntity", typeName));
    return entry();
}

std::string DdsTavo::middleware() const { return "dds"; }

}  // namespace quon::tavo

extern "C" quon::tavo::Tavo* tavo_create_dds() { return new quon::tavo::DdsTavo(); }
