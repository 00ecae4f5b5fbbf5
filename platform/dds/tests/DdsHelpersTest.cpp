// URIs, QoS profile names, the default properties, the network settings and
// the type-identifier pair: the plug-in's pieces that need no participant.
#include <algorithm>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/utils/IPLocator.h>
#include <gtest/gtest.h>

#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/DdsUri.hpp>
#include <tavo/dds/Network.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/dds/TypeIdentifierPair.hpp>
#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>

using namespace quon::tavo;

namespace {

// A topic of `length` characters in segments.
std::string topicOfLength(std::size_t length) {
    // The prefix has 10 characters, so a shorter length still gives 10. A slash lands at index 39,
    // 79 and so on up to 239, which leaves the lengths used here, 251 and 252, ending in x. A
    // multiple of 40 would end in a slash, and so in an empty segment.
    std::string topic = "kesh/long/";
    while (topic.size() < length) topic += topic.size() % 40 == 39 ? '/' : 'x';
    return topic;
}

}  // namespace

TEST(DdsUriHelper, AcceptsDomainAndTopic) {
    struct Case {
        std::string uri;
        int domain;
        std::string topic;
    };
    const std::string longest = topicOfLength(DdsUriHelper::MAX_TOPIC_NAME_LENGTH);
    // Ties the constant to the number that the refusal message spells out; the next test takes 252
    // as the first length that is too long.
    ASSERT_EQ(longest.size(), 251u);
    for (const Case& c : {Case{"dds.ps://0/kesh/gp/sv", 0, "kesh/gp/sv"}, Case{"dds.ps://232/x", 232, "x"},
                          Case{"dds.ps://17/a_b-c.d", 17, "a_b-c.d"}, Case{"dds.other://3/t", 3, "t"},
                          Case{"dds.ps://5/" + longest, 5, longest}}) {
        SCOPED_TRACE(c.uri);
        const Uri uri(c.uri);
        // With true, a refusal throws instead of returning false, so a failing case shows its
        // reason in the test's output.
        EXPECT_TRUE(DdsUriHelper::checkUri(uri, true));
        EXPECT_EQ(DdsUriHelper::domainId(uri), c.domain);
        EXPECT_EQ(DdsUriHelper::topic(uri, true), c.topic);
    }
    // dds.other passed checkUri() above, so being a valid dds URI and being a pub/sub one are
    // separate questions. The vyn.ps case shows that the ps part alone does not make it one.
    EXPECT_TRUE(DdsUriHelper::isPubSubUri(Uri("dds.ps://1/t")));
    EXPECT_FALSE(DdsUriHelper::isPubSubUri(Uri("dds.other://1/t")));
    EXPECT_FALSE(DdsUriHelper::isPubSubUri(Uri("vyn.ps://127.0.0.1:5/t")));
}

TEST(DdsUriHelper, RefusesWithTheReasonLogged) {
    struct Case {
        std::string uri;
        std::string reason;
    };
    // The limits are tried one step beyond what is accepted: a topic of 252 characters against
    // 251, and domain 233 against 232. Each URI has a single fault, so the reason does not depend
    // on the order of the checks.
    for (const Case& c : {
             Case{"dds.ps://1/" + topicOfLength(252),
                  "has a topic longer than 251 characters, the most that DDS discovery carries"},
             Case{"vyn.ps://1/t", "is not a dds URI"},
             Case{"dds.ps://1:7400/t", "must hold nothing but the domain id in its authority"},
             Case{"dds.ps://me@1/t", "must hold nothing but the domain id in its authority"},
             Case{"dds.ps://233/t", "has no DDS domain id (0 to 232) as its host"},
             Case{"dds.ps://localhost/t", "has no DDS domain id (0 to 232) as its host"},
             Case{"dds.ps:///t", "has no DDS domain id (0 to 232) as its host"},
             Case{"dds.ps://-1/t", "has no DDS domain id (0 to 232) as its host"},
             Case{"dds.ps://1000/t", "has no DDS domain id (0 to 232) as its host"},
             Case{"dds.ps://1/", "has no topic in its path"},
             Case{"dds.ps://1", "has no topic in its path"},
             Case{"dds.ps://1/a//b", "has an empty topic segment"},
             Case{"dds.ps://1/a/", "has an empty topic segment"},
             Case{"dds.ps://1/a%20b", "has a character not allowed in a topic name"},
             Case{"dds.ps://1/t?x=1", "has a query or fragment"},
             Case{"dds.ps://1/t#f", "has a query or fragment"},
         }) {
        SCOPED_TRACE(c.uri);
        const Uri uri(c.uri);
        const std::string expected = "Uri " + c.uri + " " + c.reason;
        // With false the same faults give a plain false and an empty topic, and an exception here
        // would fail the test.
        EXPECT_FALSE(DdsUriHelper::checkUri(uri, false));
        EXPECT_EQ(DdsUriHelper::topic(uri, false), "");

        // Begun after the calls above, so that the first event it holds comes from the throwing
        // checkUri() below.
        kesh::testing::LogCapture log("korr.tavo.dds.internal");
        try {
            DdsUriHelper::checkUri(uri, true);
            // Reached when nothing was thrown. It records a failure without leaving the test, so
            // the checks that follow still run.
            ADD_FAILURE() << "accepted";
        } catch (const TavoException& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_THROW(DdsUriHelper::topic(uri, true), TavoException);
        EXPECT_THROW(DdsUriHelper::domainId(uri), TavoException);
        // Stops the test here when nothing was logged, as front() of an empty list is undefined.
        ASSERT_FALSE(log.events().empty());
        EXPECT_EQ(log.events().front(), kesh::testing::LogCapture::Event(log4cplus::ERROR_LOG_LEVEL, expected));
    }
}

TEST(DdsQosProfiles, NamePerProfileTypeOverriddenByProperty) {
    EXPECT_EQ(getProfileNameByProfileType(PARTICIPANT, {}), "tavo.participant");
    EXPECT_EQ(getProfileNameByProfileType(TOPIC, {}), "tavo.topic");
    EXPECT_EQ(getProfileNameByProfileType(DATA_WRITER, {}), "tavo.datawriter");
    EXPECT_EQ(getProfileNameByProfileType(PUBLISHER, {}), "tavo.publisher");
    EXPECT_EQ(getProfileNameByProfileType(DATA_READER, {}), "tavo.datareader");
    EXPECT_EQ(getProfileNameByProfileType(SUBSCRIBER, {}), "tavo.subscriber");
    // The values are indexes into the table of words behind the names, so reordering the enum
    // without the table would hand out the name of another type.
    EXPECT_EQ(static_cast<int>(TOPIC), 1);
    EXPECT_EQ(static_cast<int>(DATA_WRITER), 2);
    EXPECT_EQ(static_cast<int>(PUBLISHER), 3);
    EXPECT_EQ(static_cast<int>(DATA_READER), 4);
    EXPECT_EQ(static_cast<int>(SUBSCRIBER), 5);

    // Just the key that ends in the type's own word counts: the writer's name changes, the reader
    // keeps its default, and the library entry affects neither.
    const Properties properties{{"dds.qos.profile.library", ""}, {"dds.qos.profile.datawriter", "station.writer"}};
    EXPECT_EQ(getProfileNameByProfileType(DATA_WRITER, properties), "station.writer");
    EXPECT_EQ(getProfileNameByProfileType(DATA_READER, properties), "tavo.datareader");
    // One past the last type and one below the first: both must throw rather than index the table.
    EXPECT_THROW(getProfileNameByProfileType(static_cast<ProfileType>(6), {}), TavoException);
    EXPECT_THROW(getProfileNameByProfileType(static_cast<ProfileType>(-1), {}), TavoException);
}

TEST(DdsTavo, DefaultPropertiesWaitForAcksWithoutProfiles) {
    DdsTavo tavo;
    const Properties defaults = tavo.getDefaultProperties();
    // Compares the whole map, so a default property added to the plug-in fails here until it is
    // listed.
    EXPECT_EQ(defaults, (Properties{{"dds.wait_for_ack.timeout_ms", "5000"}}));
    EXPECT_EQ(defaults.count("dds.qos.profile.library"), 0u);
    EXPECT_EQ(tavo.middleware(), "dds");
}

namespace {

using eprosima::fastdds::dds::DomainParticipantQos;

// Gives address:port strings in the order of the list, so that a comparison checks the order too.
// A port nobody has set shows as :0.
std::vector<std::string> addressesOf(const eprosima::fastrtps::rtps::LocatorList_t& locators) {
    std::vector<std::string> addresses;
    for (const auto& locator : locators) {
        addresses.push_back(eprosima::fastrtps::rtps::IPLocator::toIPv4string(locator) + ":" +
                            std::to_string(locator.port));
    }
    return addresses;
}

// The addresses of a host that the settings are checked against.
const std::vector<std::string> kHost{"127.0.0.1", "192.168.1.10", "10.0.0.5"};

}  // namespace

TEST(DdsNetwork, PropertiesChooseInterfacesAndPeers) {
    using List = std::vector<std::string>;
    struct Case {
        Properties properties;
        List interfaces;
        List peers;
    };
    for (const Case& c : {
             Case{{}, {"127.0.0.1"}, {}},
             Case{{{"dds.transport.interfaces", " "}, {"dds.discovery.peers", ""}}, {"127.0.0.1"}, {}},
             Case{{{"dds.discovery.peers", "127.0.0.1"}}, {"127.0.0.1"}, {"127.0.0.1"}},
             Case{{{"dds.transport.interfaces", "192.168.1.10"}}, {"192.168.1.10"}, {}},
             Case{{{"dds.transport.interfaces", "192.168.1.10, 127.0.0.1,192.168.1.10"},
                   {"dds.discovery.peers", "192.168.1.20 ,10.0.0.7"}},
                  {"192.168.1.10", "127.0.0.1"},
                  {"192.168.1.20", "10.0.0.7"}},
         }) {
        // The host's addresses are passed in, so the outcome does not depend on the machine that
        // runs the test.
        const dds::NetworkSettings settings = dds::networkSettings(c.properties, kHost);
        EXPECT_EQ(settings.interfaces, c.interfaces);
        EXPECT_EQ(settings.peers, c.peers);
    }
    // Blank values must not count as a choice here either, in step with networkSettings(), which
    // treats them as not set.
    EXPECT_FALSE(dds::choosesNetwork({{"dds.transport.interfaces", ""}, {"dds.discovery.peers", " "}}));
    EXPECT_TRUE(dds::choosesNetwork({{"dds.discovery.peers", "127.0.0.1"}}));
    // This host has its loopback address at least.
    const std::vector<std::string> host = dds::hostAddresses();
    EXPECT_NE(std::find(host.begin(), host.end(), "127.0.0.1"), host.end());
}

TEST(DdsNetwork, InvalidAddressesAreRefused) {
    for (const char* value : {"localhost", "192.168.1", "192.168.1.300", "010.0.0.1", "1.2.3.4:7400", "0.0.0.0",
                              "239.255.0.1", "255.255.255.255", "1.2.3.4,", ",1.2.3.4", "1.2.3.4;5.6.7.8",
                              "1.2.3.4 5.6.7.8"}) {
        for (const char* key : {"dds.transport.interfaces", "dds.discovery.peers"}) {
            SCOPED_TRACE(std::string(key) + "=" + value);
            EXPECT_EQ(kesh::testing::errorOf([&] { dds::networkSettings({{key, value}}, kHost); }),
                      std::string("Invalid value for property ") + key + ": " + value);
        }
    }
    // An interface of another host (a typo, or its configuration copied),
    // or a loopback address other than the interface's own.
    for (const char* value : {"192.168.1.11", "192.168.1.10,192.168.1.20", "127.0.0.2"}) {
        SCOPED_TRACE(value);
        const std::string address = std::string(value).substr(std::string(value).rfind(',') + 1);
        EXPECT_EQ(kesh::testing::errorOf([&] { dds::networkSettings({{"dds.transport.interfaces", value}}, kHost); }),
                  std::string("Invalid value for property dds.transport.interfaces: ") + value + " (" + address +
                      " is not the address of an interface of this host that is up; those are 127.0.0.1, "
                      "192.168.1.10, 10.0.0.5)");
    }
    // A participant bound to loopback could never reach another host.
    EXPECT_EQ(kesh::testing::errorOf([] {
                  dds::networkSettings({{"dds.transport.interfaces", "127.0.0.1"},
                                        {"dds.discovery.peers", "127.0.0.1,192.168.1.20"}},
                                       kHost);
              }),
              "Invalid value for property dds.discovery.peers: 127.0.0.1,192.168.1.20 (a participant on loopback "
              "interfaces cannot reach 192.168.1.20; set dds.transport.interfaces)");
}

TEST(DdsNetwork, StandardDiscoveryOnTheChosenInterfacesAndLoopback) {
    using List = std::vector<std::string>;
    // What a profile set beside the network stays; its network does not.
    DomainParticipantQos qos;
    qos.name("station");
    // This locator, the CLIENT protocol and the port base of 17400 are each unlike what
    // applyNetwork() must leave behind, so the checks below show that they were replaced and not
    // merely unset from the start.
    qos.wire_protocol().builtin.metatrafficMulticastLocatorList.push_back(eprosima::fastrtps::rtps::Locator_t());
    qos.wire_protocol().builtin.discovery_config.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::CLIENT;
    qos.wire_protocol().port.portBase = 17400;
    // Domain 7 shows in the multicast port: 7400 + 250 * 7 = 9150, by the port rule of the RTPS
    // standard. With the profile's base of 17400 it would be 19150.
    dds::applyNetwork(qos,
                      dds::networkSettings({{"dds.transport.interfaces", "192.168.1.10"},
                                            {"dds.discovery.peers", "192.168.1.20,127.0.0.1"}},
                                           kHost),
                      7);
    EXPECT_EQ(qos.name().to_string(), "station");
    // With the built-in transports left on, Fast DDS would add its own beside the one below, and
    // those know nothing of the chosen interfaces.
    EXPECT_FALSE(qos.transport().use_builtin_transports);
    ASSERT_EQ(qos.transport().user_transports.size(), 1u);
    // The cast gives null for a transport of another type, which the next check catches before the
    // pointer is used.
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        qos.transport().user_transports.front());
    ASSERT_TRUE(udp);
    // Loopback is added although the property names one interface, so that participants on the
    // same host are still reached.
    EXPECT_EQ(udp->interfaceWhiteList, (List{"192.168.1.10", "127.0.0.1"}));
    // For a peer with port 0, Fast DDS tries the discovery ports of the first participant ids;
    // this is how many ids it tries.
    EXPECT_EQ(udp->maxInitialPeersRange, dds::PROBED_PARTICIPANT_IDS);
    const auto& builtin = qos.wire_protocol().builtin;
    EXPECT_EQ(builtin.discovery_config.discoveryProtocol, eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE);
    EXPECT_EQ(qos.wire_protocol().port.portBase, 7400);
    // Domain 7's group and port first; unicast ports are Fast DDS's to fill.
    EXPECT_EQ(addressesOf(builtin.metatrafficMulticastLocatorList), List{"239.255.0.1:9150"});
    // Loopback stands once and before the other peer, although the property lists it last: it is
    // there in any case, and naming it must not add it again.
    EXPECT_EQ(addressesOf(builtin.initialPeersList),
              (List{"239.255.0.1:9150", "127.0.0.1:0", "192.168.1.20:0"}));
    EXPECT_EQ(addressesOf(builtin.metatrafficUnicastLocatorList), (List{"192.168.1.10:0", "127.0.0.1:0"}));
    // Left empty, these let Fast DDS choose the locators for user data from the transport above,
    // which is bound to the chosen interfaces.
    EXPECT_TRUE(qos.wire_protocol().default_unicast_locator_list.empty());
    EXPECT_TRUE(qos.wire_protocol().default_multicast_locator_list.empty());

    DomainParticipantQos loopback;
    // Domain 0 adds nothing to the port base, so the group's port is 7400. The multicast group
    // stays a peer even here, beside loopback.
    dds::restrictToLoopback(loopback, 0);
    EXPECT_EQ(addressesOf(loopback.wire_protocol().builtin.initialPeersList),
              (List{"239.255.0.1:7400", "127.0.0.1:0"}));
    EXPECT_EQ(addressesOf(loopback.wire_protocol().builtin.metatrafficUnicastLocatorList), List{"127.0.0.1:0"});
    // Once restricted, a QoS counts as having a network of its own.
    EXPECT_TRUE(dds::definesNetwork(loopback));
}

TEST(DdsNetwork, AProfileDefinesTheNetworkByTransportsLocatorsPortsOrDiscovery) {
    using eprosima::fastrtps::rtps::Locator_t;
    struct Case {
        const char* name;
        std::function<void(DomainParticipantQos&)> change;
    };
    EXPECT_FALSE(dds::definesNetwork(DomainParticipantQos()));
    DomainParticipantQos named;
    named.name("only a name");
    // The participant id does not count as a network setting, although RTPS derives unicast ports
    // from it.
    named.wire_protocol().participant_id = 3;
    EXPECT_FALSE(dds::definesNetwork(named));
    // Each case changes one setting of a default QoS, which by itself defines no network. A
    // setting that definesNetwork() overlooks therefore fails under its own name. A network
    // setting added to that function needs a case here, which then checks takeNetwork() as well.
    for (const Case& c : {
             Case{"user transport",
                  [](auto& q) {
                      q.transport().user_transports.push_back(
                          std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
                  }},
             Case{"no built-in transports", [](auto& q) { q.transport().use_builtin_transports = false; }},
             Case{"initial peers", [](auto& q) { q.wire_protocol().builtin.initialPeersList.push_back(Locator_t()); }},
             Case{"discovery unicast",
                  [](auto& q) { q.wire_protocol().builtin.metatrafficUnicastLocatorList.push_back(Locator_t()); }},
             Case{"discovery multicast",
                  [](auto& q) { q.wire_protocol().builtin.metatrafficMulticastLocatorList.push_back(Locator_t()); }},
             Case{"user unicast", [](auto& q) { q.wire_protocol().default_unicast_locator_list.push_back(Locator_t()); }},
             Case{"user multicast",
                  [](auto& q) { q.wire_protocol().default_multicast_locator_list.push_back(Locator_t()); }},
             Case{"port base", [](auto& q) { q.wire_protocol().port.portBase = 17400; }},
             Case{"discovery server",
                  [](auto& q) {
                      q.wire_protocol().builtin.discovery_config.discoveryProtocol =
                          eprosima::fastrtps::rtps::DiscoveryProtocol_t::CLIENT;
                  }},
         }) {
        SCOPED_TRACE(c.name);
        DomainParticipantQos qos;
        c.change(qos);
        EXPECT_TRUE(dds::definesNetwork(qos));
        // Taken over by a QoS of its own otherwise.
        DomainParticipantQos taker;
        // A name alone defines no network, as shown above, so the check after takeNetwork() can
        // pass only if the case's setting was carried over. The name also shows that the rest of
        // the taker is left alone.
        taker.name("taker");
        dds::takeNetwork(taker, qos);
        EXPECT_TRUE(dds::definesNetwork(taker));
        EXPECT_EQ(taker.name().to_string(), "taker");
    }
}

namespace {

using eprosima::fastrtps::types::TypeIdentifier;
namespace types = eprosima::fastrtps::types;

TypeIdentifier hashed(types::octet kind, types::octet firstByte) {
    TypeIdentifier identifier;
    // The kind comes first, as it selects the union member that the hash belongs to.
    identifier._d(kind);
    identifier.equivalence_hash()[0] = firstByte;
    return identifier;
}

// Given TK_NONE, it also makes the empty identifier that fills an unused place of a pair.
TypeIdentifier primitive(types::octet kind) {
    TypeIdentifier identifier;
    identifier._d(kind);
    return identifier;
}

TypeIdentifier arrayOf(const TypeIdentifier& element, types::octet kind) {
    TypeIdentifier identifier;
    identifier._d(types::TI_PLAIN_ARRAY_SMALL);
    // equivalenceKind() reads the kind from this header and does not look at the element, so the
    // caller has to pass the kind that matches the element.
    identifier.array_sdefn().header().equiv_kind(kind);
    identifier.array_sdefn().array_bound_seq().push_back(3);
    identifier.array_sdefn().element_identifier(&element);
    return identifier;
}

}  // namespace

TEST(TypeIdentifierPair, CompleteIdentifierWhereverThePairHoldsIt) {
    const dds::TypeIdentifierPair empty;
    EXPECT_TRUE(empty.empty());
    // Starts as the opposite of what is expected, so the check fails if complete() leaves it
    // unset.
    bool found = true;
    empty.complete(found);
    EXPECT_FALSE(found);

    const TypeIdentifier minimal = hashed(types::EK_MINIMAL, 1);
    const TypeIdentifier complete = hashed(types::EK_COMPLETE, 2);
    const TypeIdentifier int32 = primitive(types::TK_INT32);

    struct Case {
        const char* name;
        dds::TypeIdentifierPair pair;
        bool found;
        // Null where nothing is found: complete() then returns the first identifier, which means
        // nothing and is not compared.
        const TypeIdentifier* expected;
    };
    const TypeIdentifier completeArray = arrayOf(complete, types::EK_COMPLETE);
    const TypeIdentifier none = primitive(types::TK_NONE);
    // In the first case the second place is EK_COMPLETE and wins at once. int32 has the kind
    // EK_BOTH and is taken beside TK_NONE, but refused beside a minimal identifier. The array is
    // taken for the EK_COMPLETE in its header, although its own kind is TI_PLAIN_ARRAY_SMALL.
    for (const Case& c : {
             Case{"minimal and complete", {minimal, complete}, true, &complete},
             Case{"complete first", {complete, none}, true, &complete},
             Case{"fully descriptive alone", {int32, none}, true, &int32},
             Case{"array of a complete type", {completeArray, none}, true, &completeArray},
             Case{"minimal only", {minimal, none}, false, nullptr},
             Case{"fully descriptive beside another", {int32, minimal}, false, nullptr},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.pair.empty());
        // Again the opposite of the expected value, for cases of either outcome.
        bool ok = !c.found;
        const TypeIdentifier& result = c.pair.complete(ok);
        EXPECT_EQ(ok, c.found);
        if (c.expected != nullptr) {
            // Compared by value, since the result refers to the identifier inside the pair and not
            // to the local one that the case points to.
            EXPECT_TRUE(result == *c.expected);
        }
    }

    dds::TypeIdentifierPair filled;
    // Setting the second place must leave the first at the TK_NONE that the default constructor
    // gave it, which the comparison with an explicitly built pair shows.
    filled.type_identifier2(complete);
    EXPECT_EQ(filled, dds::TypeIdentifierPair(none, complete));
    EXPECT_NE(filled, empty);
}
