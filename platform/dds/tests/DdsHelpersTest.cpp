// URIs, QoS profile names, the default properties and the type-identifier
// pair: the plug-in's pieces that need no participant.
#include <gtest/gtest.h>

#include <tavo/TavoException.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/DdsUri.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/dds/TypeIdentifierPair.hpp>
#include <kesh/testing/LogCapture.hpp>

using namespace quon::tavo;

TEST(DdsUriHelper, AcceptsDomainAndTopic) {
    struct Case {
        const char* uri;
        int domain;
        const char* topic;
    };
    for (const Case& c : {Case{"dds.ps://0/kesh/gp/sv", 0, "kesh/gp/sv"}, Case{"dds.ps://232/x", 232, "x"},
                          Case{"dds.ps://17/a_b-c.d", 17, "a_b-c.d"}, Case{"dds.other://3/t", 3, "t"}}) {
        SCOPED_TRACE(c.uri);
        const Uri uri(c.uri);
        EXPECT_TRUE(DdsUriHelper::checkUri(uri, true));
        EXPECT_EQ(DdsUriHelper::domainId(uri), c.domain);
        EXPECT_EQ(DdsUriHelper::topic(uri, true), c.topic);
    }
    EXPECT_TRUE(DdsUriHelper::isPubSubUri(Uri("dds.ps://1/t")));
    EXPECT_FALSE(DdsUriHelper::isPubSubUri(Uri("dds.other://1/t")));
    EXPECT_FALSE(DdsUriHelper::isPubSubUri(Uri("vyn.ps://127.0.0.1:5/t")));
}

TEST(DdsUriHelper, RefusesWithTheReasonLogged) {
    struct Case {
        const char* uri;
        const char* reason;
    };
    for (const Case& c : {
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
        const std::string expected = std::string("Uri ") + c.uri + " " + c.reason;
        EXPECT_FALSE(DdsUriHelper::checkUri(uri, false));
        EXPECT_EQ(DdsUriHelper::topic(uri, false), "");

        kesh::testing::LogCapture log("korr.tavo.dds.internal");
        try {
            DdsUriHelper::checkUri(uri, true);
            ADD_FAILURE() << "accepted";
        } catch (const TavoException& e) {
            EXPECT_EQ(e.what(), expected);
        }
        EXPECT_THROW(DdsUriHelper::topic(uri, true), TavoException);
        EXPECT_THROW(DdsUriHelper::domainId(uri), TavoException);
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
    EXPECT_EQ(static_cast<int>(TOPIC), 1);
    EXPECT_EQ(static_cast<int>(DATA_WRITER), 2);
    EXPECT_EQ(static_cast<int>(PUBLISHER), 3);
    EXPECT_EQ(static_cast<int>(DATA_READER), 4);
    EXPECT_EQ(static_cast<int>(SUBSCRIBER), 5);

    const Properties properties{{"dds.qos.profile.library", ""}, {"dds.qos.profile.datawriter", "station.writer"}};
    EXPECT_EQ(getProfileNameByProfileType(DATA_WRITER, properties), "station.writer");
    EXPECT_EQ(getProfileNameByProfileType(DATA_READER, properties), "tavo.datareader");
    EXPECT_THROW(getProfileNameByProfileType(static_cast<ProfileType>(6), {}), TavoException);
    EXPECT_THROW(getProfileNameByProfileType(static_cast<ProfileType>(-1), {}), TavoException);
}

TEST(DdsTavo, DefaultPropertiesWaitForAcksWithoutProfiles) {
    DdsTavo tavo;
    const Properties defaults = tavo.getDefaultProperties();
    EXPECT_EQ(defaults, (Properties{{"dds.wait_for_ack.timeout_ms", "5000"}}));
    EXPECT_EQ(defaults.count("dds.qos.profile.library"), 0u);
    EXPECT_EQ(tavo.middleware(), "dds");
}

namespace {

using eprosima::fastrtps::types::TypeIdentifier;
namespace types = eprosima::fastrtps::types;

TypeIdentifier hashed(types::octet kind, types::octet firstByte) {
    TypeIdentifier identifier;
    identifier._d(kind);
    identifier.equivalence_hash()[0] = firstByte;
    return identifier;
}

TypeIdentifier primitive(types::octet kind) {
    TypeIdentifier identifier;
    identifier._d(kind);
    return identifier;
}

TypeIdentifier arrayOf(const TypeIdentifier& element, types::octet kind) {
    TypeIdentifier identifier;
    identifier._d(types::TI_PLAIN_ARRAY_SMALL);
    identifier.array_sdefn().header().equiv_kind(kind);
    identifier.array_sdefn().array_bound_seq().push_back(3);
    identifier.array_sdefn().element_identifier(&element);
    return identifier;
}

}  // namespace

TEST(TypeIdentifierPair, CompleteIdentifierWhereverThePairHoldsIt) {
    const dds::TypeIdentifierPair empty;
    EXPECT_TRUE(empty.empty());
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
        const TypeIdentifier* expected;
    };
    const TypeIdentifier completeArray = arrayOf(complete, types::EK_COMPLETE);
    const TypeIdentifier none = primitive(types::TK_NONE);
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
        bool ok = !c.found;
        const TypeIdentifier& result = c.pair.complete(ok);
        EXPECT_EQ(ok, c.found);
        if (c.expected != nullptr) {
            EXPECT_TRUE(result == *c.expected);
        }
    }

    dds::TypeIdentifierPair filled;
    filled.type_identifier2(complete);
    EXPECT_EQ(filled, dds::TypeIdentifierPair(none, complete));
    EXPECT_NE(filled, empty);
}
