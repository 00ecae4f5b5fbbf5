// The OPC UA publishers of keshxolif against node-opcua-server, made through
// KorrFactory on "opc.ps" URIs, their writes read back by a node-opcua client
// of its own.
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/spi/loggingevent.h>

#include <kesh/testing/Expect.hpp>
#include <kesh/testing/LogCapture.hpp>
#include <kesh/testing/Timing.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/opcua/KeshxolifOpcUaPubSub.hpp>
#include <keshxolif/vyn/KeshxolifVynImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/OpcUaPublisher.hpp>

#include "OpcUaTestSupport.hpp"
#include "TestServer.hpp"

namespace {

using namespace std::chrono_literals;
using quon::tavo::IllegalStateException;
using quon::tavo::KorrFactory;
using quon::tavo::OpcUaTavo;
using quon::tavo::Tavo;
using quon::tavo::TavoException;
using quon::tavo::TimeoutException;
using quon::tavo::Uri;
using quon::tavo::ps::OpcUaPublisher;
using quon::tavo::ps::OpcUaPublisherDelegator;
using quon::tavo::ps::Publisher;

using Cam = keshxolif::CamMeasurements;
using CamImpl = generated::opcua::keshxolif::CamMeasurements;
using Cs = keshxolif::CsMeasurements;
using CsImpl = generated::opcua::keshxolif::CsMeasurements;
using Pac = keshxolif::PacMeasurements;
using PacImpl = generated::opcua::keshxolif::PacMeasurements;

// Tests compare this wording both with the exception text and with whole log messages, so it must
// match the binding's text character for character.
const char* const kNotOurs = "data type for instance or value is incorrect. Not a OpcUa supported type";
// The log captures hang on this name. A wrong name would break the tests that wait for an error
// line, but the one that expects an empty log would pass without checking anything.
const char* const kPublisherLogger = "korr.tavo.opcua.publisher";

// A client that does not give up on a paused server while a test holds it.
const Tavo::Properties kPatient{{"opc.ua.keepAliveIntervalMs", "60000"}};

// GoogleTest builds a new fixture for each test, so every test has a server of its own and may
// pause or kill it without disturbing the others. The factory is the exception: it is one instance
// for the whole process.
class OpcUaPublisherTest : public ::testing::Test {
protected:
    opcuatest::TestServer server{0, {"--definition", KESHXOLIF_DEFINITION}};
    KorrFactory& factory = KorrFactory::getInstance();

    template <class ST>
    std::string uriText() const {
        return opcuatest::entityUri<ST>(server.port());
    }
    template <class ST>
    Uri uri() const {
        return Uri(uriText<ST>());
    }
    std::string authority() const { return "opc.ps://127.0.0.1:" + std::to_string(server.port()); }

    // Reaches the binding's publisher for calls that Publisher<T> does not offer. The cast throws
    // std::bad_cast unless T and ST are exactly those the delegator was made with. The reference
    // owns nothing, so the delegator must outlive its use.
    template <class T, class ST>
    static OpcUaPublisher<T, ST>& behind(Publisher<T>& publisher) {
        return *dynamic_cast<OpcUaPublisherDelegator<T, ST>&>(publisher).target();
    }

    // The Pac node's value as the server has it.
    std::string pacOnServer() {
        // Each call starts a new client process, so polling with it is slow. The result is the
        // client's text for the number, which is why the tests compare with "3" and not "3.0";
        // at(0) throws when no node came back.
        return opcuatest::readBack(uriText<PacImpl>()).at(0).value;
    }
};

// Every type in one write each, with source times on both sides of 1970
// and with a remainder below 100 ns; one read-back of all 120 nodes.
TEST_F(OpcUaPublisherTest, EveryTypeReachesTheServerWithItsValuesTypesAndSourceTime) {
    // What one node must show. The entries stand in the same order as the nodes in the query, so
    // the read-back can be compared index by index.
    struct Expected {
        std::string id;
        std::string type;
        opcuatest::FieldValue value;
        std::string sourceTime;
        std::string picoseconds;
    };
    // All three times are exact in binary. 1970 is 116444736000000000 in units of 100 ns since
    // 1601. 1.50390625 s is 15039062.5 units: 15039062 go into the DateTime and the half, 50 ns,
    // becomes 5000 steps of 10 ps. -1.49609375 s is -14960937.5 units, which must round down to
    // -14960938 so that the remainder stays positive, again 5000.
    const double times[] = {1.5, 1.50390625, -1.49609375};
    const char* const dateTimes[] = {"116444736015000000", "116444736015039062", "116444735985039062"};
    const char* const picoseconds[] = {"0", "5000", "5000"};

    std::vector<Expected> expected;
    std::string query;
    int seed = 0;
    // The row is an empty tag that only carries the two types: T, the interface the factory is
    // asked for, and ST, the binding's own type with the labels and records. The rows are visited
    // strictly in order, which keeps seed, expected and query in step.
    opcuatest::forEachType([&](auto row) {
        using T = typename decltype(row)::T;
        using ST = typename decltype(row)::ST;
        std::unique_ptr<Publisher<T>> publisher = factory.getPublisher<T>(uri<ST>());
        std::shared_ptr<T> sample = publisher->createDataEntity();
        // Field i gets a value made from i + seed, so equal positions in successive types differ.
        // With seed 3 a Double in field 0 is -(1.25 * 4 + 0.1) = -5.1. The cast throws if the
        // factory's entity is not of type ST.
        const std::vector<opcuatest::FieldValue> values = opcuatest::fill(dynamic_cast<ST&>(*sample), seed);
        const int which = seed % 3;
        // With a time-out above zero, publish waits for the server's answer. The publisher can
        // therefore go at the end of this round, and the value is already there for the read-back
        // after the loop.
        publisher->publish(times[which], *sample, 5000ms);

        const ST blank;
        // The blank entity is used only for the data type of each field, which the server's node
        // must report by name.
        const UA_DataValue* views = blank.getOpcUaDataValues();
        for (std::size_t i = 0; i < ST::fieldCount; ++i) {
            expected.push_back({"ns=1;s=" + opcuatest::nodeName(ST::fieldLabels[i]), views[i].value.type->typeName,
                                values[i], dateTimes[which], picoseconds[which]});
        }
        // nodeQuery starts without a separator, so one is added only between types. Nodes are
        // appended in the order in which expected was filled.
        query += (query.empty() ? "" : "&") + opcuatest::nodeQuery<ST>();
        ++seed;
    });
    // Catches a type or field that dropped out of the rows; the comparison below could not,
    // because the query would have shrunk along with the expectations. The number has to follow
    // the interface definition.
    ASSERT_EQ(expected.size(), 120u);

    const std::vector<opcuatest::NodeValue> got = opcuatest::readBack(authority() + "?" + query);
    // Stops the test on a mismatch, since the loop uses one index for both vectors.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(got[i].id, expected[i].id);
        EXPECT_EQ(got[i].status, "Good");
        EXPECT_EQ(got[i].type, expected[i].type);
        // Doubles have no expected text, only a number, so the client's text is parsed and
        // compared exactly. Other types are compared as text.
        if (expected[i].type == "Double") {
            EXPECT_EQ(std::strtod(got[i].value.c_str(), nullptr), expected[i].value.number) << got[i].value;
        } else {
            EXPECT_EQ(got[i].value, expected[i].value.text);
        }
        EXPECT_EQ(got[i].sourceTime, expected[i].sourceTime);
        EXPECT_EQ(got[i].sourcePicoseconds, expected[i].picoseconds);
    }
}

// The first publish sets up the connection, so the second one measures only the hand-over of a
// write. While the server is paused nothing can answer, and a publish that waited would overrun
// the 2 s limit.
TEST_F(OpcUaPublisherTest, ZeroTimeoutReturnsAtOnceAndTheWriteStillCompletes) {
    auto publisher = factory.getPublisher<Pac>(uri<PacImpl>(), {}, kPatient);
    auto sample = publisher->createDataEntity();
    sample->setPac(42.5);
    publisher->publish(*sample, 5000ms);  // connected and answering

    server.pause();
    sample->setPac(43.5);
    const auto start = std::chrono::steady_clock::now();
    publisher->publish(2.0, *sample, 0ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a zero time-out must not wait for the server";
    server.resume();

    // Publish returned before the write was done, so the node may still show 42.5 for a while and
    // has to be polled. A read-back needs an answering server, hence only after resume.
    EXPECT_TRUE(kesh::testing::waitUntil([&] { return pacOnServer() == "43.5"; }, 20s));
    // The source time given was 2.0 s, which is 20000000 units of 100 ns after 1970. It shows that
    // the delayed write kept its own time.
    EXPECT_EQ(opcuatest::readBack(uriText<PacImpl>()).at(0).sourceTime, "116444736020000000");
}

// The time-out ends the wait, not the write: both requests stay with the client and reach the
// server once it runs again. The first publish makes sure that the connection exists before the
// pause.
TEST_F(OpcUaPublisherTest, AServerThatDoesNotAnswerInTimeIsATimeout) {
    auto publisher = factory.getPublisher<Pac>(uri<PacImpl>(), {}, kPatient);
    auto sample = publisher->createDataEntity();
    sample->setPac(1.0);
    publisher->publish(*sample, 5000ms);

    server.pause();
    kesh::testing::expectThrowWithText<TimeoutException>([&] { publisher->publish(*sample, 300ms); },
                                                         "timeout when publishing");
    // A negative time-out still writes, with a deadline already past.
    sample->setPac(-2.0);
    kesh::testing::expectThrowWithText<TimeoutException>([&] { publisher->publish(*sample, -5ms); },
                                                         "timeout when publishing");
    server.resume();

    // Still usable; the abandoned writes went through meanwhile.
    EXPECT_TRUE(kesh::testing::waitUntil([&] { return pacOnServer() == "-2"; }, 20s));
    // The wait for -2 comes first so that the last abandoned write has landed before 3 is sent.
    // This publish waits for its answer, so one direct read-back is enough afterwards.
    sample->setPac(3.0);
    publisher->publish(*sample, 5000ms);
    EXPECT_EQ(pacOnServer(), "3");
}

TEST_F(OpcUaPublisherTest, PublishingWhileTheServerIsDownFailsCleanlyAndLogsBoundedly) {
    // Made without the patient properties, as here the client is meant to notice that the server
    // is gone.
    auto publisher = factory.getPublisher<Pac>(uri<PacImpl>());
    auto sample = publisher->createDataEntity();
    publisher->publish(*sample, 5000ms);
    server.kill();

    kesh::testing::LogCapture log(kPublisherLogger, log4cplus::ERROR_LOG_LEVEL);
    // Every write fails at once once the client has seen the connection go;
    // nobody waits for those of a zero time-out, and their failures are logged
    // in bounded number.
    for (int i = 0; i < 300; ++i) publisher->publish(*sample, 0ms);
    EXPECT_TRUE(kesh::testing::waitUntil([&] { return !log.events().empty(); }, 10s));
    // 300 writes were issued, so one line per failure would go far beyond this limit.
    EXPECT_LE(log.events().size(), 11u);

    // The handlers are tried from top to bottom, so the one for the time-out must stand before the
    // one for TavoException, which is the expected outcome. ADD_FAILURE records and does not
    // throw, so a write that succeeds is not swallowed by the handlers.
    const auto start = std::chrono::steady_clock::now();
    try {
        publisher->publish(*sample, 3000ms);
        ADD_FAILURE() << "a write to a server that is down succeeded";
    } catch (const TimeoutException&) {
        ADD_FAILURE() << "a lost connection is not a timeout";
    } catch (const TavoException&) {
    }
    // The limit lies below the 3000 ms time-out: a publish that sat out its deadline would take
    // longer than 2500 ms and fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "the failure must not wait for the deadline";
}

// Node 2 and node 5 of a CsMeasurements URI do not exist on the server.
TEST_F(OpcUaPublisherTest, WriteFailuresNameTheFirstFailingNode) {
    std::string nodes;
    // Grows into the publisher's id, the fixed words followed by every node id in URI order, with
    // which the failure text begins.
    std::string ids = "OpcUaPublisher for nodes";
    for (std::size_t i = 0; i < CsImpl::fieldCount; ++i) {
        const std::string id = i == 2   ? "ns=1;s=missing.two"
                               : i == 5 ? "ns=1;s=missing.five"
                                        : "ns=1;s=" + opcuatest::nodeName(CsImpl::fieldLabels[i]);
        nodes += (i == 0 ? "" : "&") + id;
        ids += " " + id;
    }
    const std::string text = authority() + "?" + nodes;
    // Creation succeeds although two nodes are missing: the number of nodes fits the type, and
    // their existence shows only when the server answers a write.
    auto publisher = factory.getPublisher<Cs>(Uri(text));
    auto sample = publisher->createDataEntity();
    // Both missing nodes fail, but only the one with the lower index is named, so missing.five
    // must not appear.
    const std::string failure = ids + ": failed to write to node ns=1;s=missing.two: BadNodeIdUnknown Uri:" + text;
    kesh::testing::expectThrowWithText<std::runtime_error>([&] { publisher->publish(*sample, 5000ms); }, failure);

    // The same write with a zero time-out: publish returns, one ERROR line follows.
    kesh::testing::LogCapture log(kPublisherLogger, log4cplus::ERROR_LOG_LEVEL);
    publisher->publish(*sample, 0ms);
    ASSERT_TRUE(kesh::testing::waitUntil([&] { return !log.events().empty(); }, 10s));
    // The wait above ends with the first line. This pause gives a second one, such as for
    // missing.five, time to arrive before the count is checked.
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], failure);

    // A Double written to a Boolean node.
    const std::string wrongType = authority() + "?ns=1;s=keshxolif.CplcMeasurements.CameraPlc_0_0_Feedback_Running";
    // Cam has a single field, so one node satisfies the count check and the wrong type is left for
    // the server to reject.
    auto cam = factory.getPublisher<Cam>(Uri(wrongType));
    kesh::testing::expectThrowWithText<std::runtime_error>(
        [&] { cam->publish(*cam->createDataEntity(), 5000ms); },
        "OpcUaPublisher for nodes ns=1;s=keshxolif.CplcMeasurements.CameraPlc_0_0_Feedback_Running: failed to write "
        "to node ns=1;s=keshxolif.CplcMeasurements.CameraPlc_0_0_Feedback_Running: BadTypeMismatch Uri:" +
            wrongType);
}

// Responses no well-behaved server sends, handed to the check directly.
quon::tavo::util::WriteResponse response(UA_StatusCode service, const std::vector<UA_StatusCode>& results) {
    // UA_WriteResponse_delete releases the struct and its results array, so both come from the C
    // heap and not from new. Zeroed memory also leaves the members not set here validly empty.
    auto* made = static_cast<UA_WriteResponse*>(std::calloc(1, sizeof(UA_WriteResponse)));
    made->responseHeader.serviceResult = service;
    made->resultsSize = results.size();
    // In open62541 the sentinel marks an array that is present but has no elements, as opposed to
    // a null pointer. The delete function knows it and does not free it.
    made->results = results.empty() ? static_cast<UA_StatusCode*>(UA_EMPTY_ARRAY_SENTINEL)
                                    : static_cast<UA_StatusCode*>(std::calloc(results.size(), sizeof(UA_StatusCode)));
    for (std::size_t i = 0; i < results.size(); ++i) made->results[i] = results[i];
    // The pointer travels with its deleter, so the returned object owns the response and the
    // caller frees nothing.
    return quon::tavo::util::WriteResponse({made, &UA_WriteResponse_delete});
}

TEST_F(OpcUaPublisherTest, WriteResponseChecks) {
    const std::string text = authority() + "?ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam";
    auto publisher = factory.getPublisher<Cam>(Uri(text));
    auto& real = behind<Cam, CamImpl>(*publisher);
    EXPECT_EQ(real.publisherId(), "OpcUaPublisher for nodes ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam");
    const std::string prefix = real.publisherId() + ": ";
    // Puts a made-up response into a future that is already complete, so checkWriteResponse runs
    // on this thread and no write is sent. The result is the exception's text, or "no exception".
    auto check = [&](quon::tavo::util::WriteResponse made) {
        auto future = boost::make_ready_future(std::move(made));
        return kesh::testing::whatThrown<std::runtime_error>([&] { real.checkWriteResponse(future); });
    };
    EXPECT_EQ(check(response(UA_STATUSCODE_GOOD, {UA_STATUSCODE_GOOD})), "no exception");
    // A bad service result wins over bad node results.
    EXPECT_EQ(check(response(UA_STATUSCODE_BADTIMEOUT, {UA_STATUSCODE_BADNODEIDUNKNOWN})),
              prefix + "write returned BadTimeout Uri:" + text);
    // The number of results must equal the number of nodes, here 1. With none there is no status
    // to look at, so the count itself has to be refused.
    EXPECT_EQ(check(response(UA_STATUSCODE_GOOD, {})), prefix + "write returned 0 results, expected 1 Uri:" + text);
    // 0 is the Good status: two good results are still refused, because the count is checked and
    // not only the statuses.
    EXPECT_EQ(check(response(UA_STATUSCODE_GOOD, {0, 0})), prefix + "write returned 2 results, expected 1 Uri:" + text);
    // A bad status without a name is reported with its hexadecimal value.
    EXPECT_EQ(check(response(UA_STATUSCODE_GOOD, {0x80FF0000})),
              prefix + "failed to write to node ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam: "
                       "Unknown StatusCode (0x80FF0000) Uri:" + text);

    // What the client stored in the future passes unchanged.
    auto failed = boost::make_exceptional_future<quon::tavo::util::WriteResponse>(TavoException("lost"));
    kesh::testing::expectThrowWithText<TavoException>([&] { real.checkWriteResponse(failed); }, "lost");
}

TEST_F(OpcUaPublisherTest, UrisThatDoNotFitAreRefused) {
    const std::string camNode = "ns=1;s=keshxolif.CamMeasurements.CameraSupport_Feedback_Cam";
    const std::string tcp = "opc.tcp://127.0.0.1:" + std::to_string(server.port()) + "?" + camNode;
    kesh::testing::expectThrowWithText<std::invalid_argument>([&] { factory.getPublisher<Cam>(Uri(tcp)); },
                                                              "URI is not publish/subscribe URI uri:" + tcp);
    // The same node given twice counts as two; duplicates are not merged before the comparison
    // with the field count.
    const std::string two = authority() + "?" + camNode + "&" + camNode;
    kesh::testing::expectThrowWithText<std::invalid_argument>(
        [&] { factory.getPublisher<Cam>(Uri(two)); },
        "number of OPC-UA nodes in the URI (2) does not match the number of fields in the data type (1) Uri:" + two);
    // Cutting at the last '&' removes exactly the last of the 72 nodes and leaves 71.
    const std::string query = opcuatest::nodeQuery<generated::opcua::keshxolif::GpMeasurements>();
    const std::string short71 = authority() + "?" + query.substr(0, query.rfind('&'));
    kesh::testing::expectThrowWithText<std::invalid_argument>(
        [&] { factory.getPublisher<keshxolif::GpMeasurements>(Uri(short71)); },
        "number of OPC-UA nodes in the URI (71) does not match the number of fields in the data type (72) Uri:" +
            short71);
    // The plug-in's own URI check: no node at all.
    EXPECT_THROW(factory.getPublisher<Cam>(Uri(authority())), std::invalid_argument);
    // No server behind the endpoint: the client's failure.
    EXPECT_THROW(factory.getPublisher<Cam>(Uri("opc.ps://127.0.0.1:" + std::to_string(kesh::testing::freePort()) +
                                               "?" + camNode)),
                 TavoException);
}

TEST_F(OpcUaPublisherTest, StateChecks) {
    const std::string text = uriText<CamImpl>();
    // Kept to compare with getTavo() below: the factory must give the publisher this same
    // middleware object for the same URI, and the publisher must still return it after its close.
    const auto middleware = std::dynamic_pointer_cast<OpcUaTavo>(factory.getTavo(Uri(text)));
    ASSERT_TRUE(middleware);
    CamImpl data;

    {
        // Built but not yet handed out by an entry point.
        kesh::testing::LogCapture internal("korr.tavo.opcua.internal", log4cplus::ERROR_LOG_LEVEL);
        // Calling the constructor directly skips the factory, so the entity never becomes
        // INITIALIZED and must refuse use.
        auto unopened = std::make_shared<OpcUaPublisher<Cam, CamImpl>>(Uri(text), quon::tavo::ps::internal::OpcUaBasePubSub<Cam, CamImpl>::QoSList{},
                                                                       Tavo::Properties{}, middleware);
        const std::string notYet = "Entity is not INITIALIZED. Uri:" + text;
        kesh::testing::expectThrowWithText<IllegalStateException>([&] { unopened->publish(data, 1000ms); }, notYet);
        kesh::testing::expectThrowWithText<IllegalStateException>([&] { unopened->createDataEntity(); }, notYet);
        // One line for each of the two refused calls so far. The third call comes after this check
        // and is not counted.
        EXPECT_EQ(internal.messages(), (std::vector<std::string>{notYet, notYet}));
        EXPECT_THROW(unopened->createInstancePublisher(data), IllegalStateException);
    }

    // The capture has to exist before the publisher is made, because the line it looks for is
    // logged during creation.
    kesh::testing::LogCapture created(kPublisherLogger, log4cplus::TRACE_LOG_LEVEL);
    auto publisher = factory.getPublisher<Cam>(Uri(text));
    EXPECT_TRUE(created.contains("Publisher for " + text + " created"));
    auto& real = behind<Cam, CamImpl>(*publisher);
    EXPECT_EQ(publisher->getTavo(), middleware);
    // A source time that no DateTime can hold is refused before anything is written.
    EXPECT_THROW(publisher->publish(std::nan(""), data, 1000ms), std::invalid_argument);
    auto fresh = publisher->createDataEntity();
    // The publisher keeps no share of an entity it hands out, so a caller may change it freely.
    EXPECT_EQ(fresh.use_count(), 1);
    EXPECT_NE(dynamic_cast<CamImpl*>(fresh.get()), nullptr);
    // The publisher behind the delegator refuses this call in any state, also after the close
    // below. Instance publishers come from the delegator's createInstancePublisher.
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { real.createInstancePublisher(data); },
                                                              "createInstancePublisher not implemented");

    publisher->close();
    publisher->close();
    const std::string closed = "Entity closed. Uri:" + text;
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->publish(data, 1000ms); }, closed);
    // Even with a zero time-out the state is checked in the call itself, so the caller gets the
    // exception and not just a log line.
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->publish(1.0, data, 0ms); }, closed);
    // The state is looked at before the data.
    keshxolif::vyn::CamMeasurementsImpl foreign;
    // Were the data checked first, this entity of another binding would give the data type message
    // instead.
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->publish(foreign, 1000ms); }, closed);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->createDataEntity(); }, closed);
    EXPECT_EQ(publisher->getTavo(), middleware);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { real.createInstancePublisher(data); },
                                                              "createInstancePublisher not implemented");
}

TEST_F(OpcUaPublisherTest, AnotherBindingsDataIsRefused) {
    auto publisher = factory.getPublisher<Cam>(uri<CamImpl>());
    keshxolif::vyn::CamMeasurementsImpl foreign;
    foreign.setCameraSupport_Feedback_Cam(5.0);
    kesh::testing::LogCapture log(kPublisherLogger, log4cplus::ERROR_LOG_LEVEL);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->publish(foreign, 1000ms); }, kNotOurs);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->createInstancePublisher(foreign); },
                                                              kNotOurs);
    // Each refusal is logged once with the same text that it throws, for publish and for
    // createInstancePublisher alike.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{kNotOurs, kNotOurs}));
    // Still usable, and copying into the binding's entity is the way.
    auto sample = publisher->createDataEntity();
    *sample = foreign;
    publisher->publish(*sample, 5000ms);
}

TEST_F(OpcUaPublisherTest, InstancePublishers) {
    const std::string text = uriText<PacImpl>();
    auto publisher = factory.getPublisher<Pac>(Uri(text));
    auto instance = publisher->createDataEntity();
    instance->setPac(9.0);
    auto first = publisher->createInstancePublisher(*instance);
    // An instance publisher hands out entities that start with its instance's values, 9, whereas
    // the publisher's own start blank at 0.
    EXPECT_EQ(first->createDataEntity()->getPac(), 9.0);
    EXPECT_EQ(publisher->createDataEntity()->getPac(), 0.0);
    EXPECT_EQ(first->getTavo(), publisher->getTavo());

    // It sends what it is given, not its instance.
    auto sample = publisher->createDataEntity();
    sample->setPac(3.0);
    // The instance still holds 9, so the 3 on the server can only come from the sample passed in.
    first->publish(*sample, 5000ms);
    EXPECT_EQ(pacOnServer(), "3");
    sample->setPac(4.0);
    first->publish(7.0, *sample, 5000ms);
    EXPECT_EQ(pacOnServer(), "4");

    kesh::testing::LogCapture log(kPublisherLogger, log4cplus::ERROR_LOG_LEVEL);
    first->close();
    first->close();
    const std::string closed = "InstanceOpcUaPublisher closed";
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { first->publish(*sample, 1000ms); }, closed);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { first->publish(1.0, *sample, 1000ms); }, closed);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { first->createDataEntity(); }, closed);
    // Three refused calls give three lines; neither close adds an error.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{closed, closed, closed}));
    EXPECT_EQ(first->getTavo(), publisher->getTavo());

    // One destroyed before the publisher closes is no longer listed.
    publisher->createInstancePublisher(*instance).reset();
    keshxolif::vyn::PacMeasurementsImpl foreign;
    EXPECT_THROW(publisher->createInstancePublisher(foreign), IllegalStateException);

    // Both are still open when the publisher closes. They must then fail with their own "closed"
    // text, which shows that the close reached each listed instance publisher and did not merely
    // stop the publisher behind them.
    auto second = publisher->createInstancePublisher(*instance);
    auto third = publisher->createInstancePublisher(*instance);
    publisher->close();
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { second->publish(*sample, 1000ms); }, closed);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { third->publish(*sample, 1000ms); }, closed);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { publisher->publish(*sample, 1000ms); },
                                                              "Entity closed. Uri:" + text);
    // Made after the close: open itself, refused by the publisher.
    auto late = publisher->createInstancePublisher(*instance);
    // Creating an entity needs only the stored instance, so it works. Publishing goes through the
    // closed publisher, whose message is the one that comes back.
    EXPECT_EQ(late->createDataEntity()->getPac(), 9.0);
    kesh::testing::expectThrowWithText<IllegalStateException>([&] { late->publish(*sample, 1000ms); },
                                                              "Entity closed. Uri:" + text);
}

TEST_F(OpcUaPublisherTest, InstancePublishersKeepThePublisherAfterTheDelegatorIsGone) {
    auto publisher = factory.getPublisher<Pac>(uri<PacImpl>());
    // A weak pointer watches the lifetime without extending it; a shared one would make the checks
    // below meaningless.
    std::weak_ptr<OpcUaPublisher<Pac, PacImpl>> real =
        dynamic_cast<OpcUaPublisherDelegator<Pac, PacImpl>&>(*publisher).target();
    auto sample = publisher->createDataEntity();
    auto instancePublisher = publisher->createInstancePublisher(*sample);
    // Drops only the delegator. The instance publisher still shares the real one, which must stay
    // open and able to write until that last share goes.
    publisher.reset();

    ASSERT_FALSE(real.expired());
    sample->setPac(11.0);
    instancePublisher->publish(*sample, 5000ms);
    EXPECT_EQ(pacOnServer(), "11");
    instancePublisher.reset();
    EXPECT_TRUE(real.expired());
}

// Several threads publish one sample, through the publisher and an instance
// publisher, while the publisher is closed under them.
TEST_F(OpcUaPublisherTest, ConcurrentPublishersOfOneSample) {
    auto publisher = factory.getPublisher<keshxolif::HmpsMeasurements>(
        uri<generated::opcua::keshxolif::HmpsMeasurements>());
    auto sample = publisher->createDataEntity();
    // The sample is filled before any thread starts and is only read afterwards, so the threads
    // can share it without a lock.
    opcuatest::fill(dynamic_cast<generated::opcua::keshxolif::HmpsMeasurements&>(*sample), 5);
    auto instancePublisher = publisher->createInstancePublisher(*sample);
    kesh::testing::LogCapture quiet("korr.tavo.opcua.internal", log4cplus::OFF_LOG_LEVEL);

    std::atomic<int> written{0};
    std::atomic<int> refused{0};
    // Takes the InstancePublisher interface, which both kinds of publisher provide. Even rounds
    // wait for the answer and odd ones do not. Only the refusal after close is caught: any other
    // exception would leave the thread function and end the process.
    auto publishing = [&](quon::tavo::ps::InstancePublisher<keshxolif::HmpsMeasurements>& target, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            try {
                target.publish(1.0 + i, *sample, i % 2 == 0 ? 5000ms : 0ms);
                ++written;
            } catch (const IllegalStateException&) {
                ++refused;
            }
        }
    };
    std::thread a([&] { publishing(*publisher, 40); });
    std::thread b([&] { publishing(*publisher, 40); });
    std::thread c([&] { publishing(*instancePublisher, 40); });
    // Lets some writes through first. Where the close falls among the rounds is left to timing, so
    // the test fixes no split between written and refused.
    std::this_thread::sleep_for(50ms);
    publisher->close();
    a.join();
    b.join();
    c.join();
    // 3 threads with 40 rounds each: every call must either succeed or be refused, and none may be
    // lost or hang.
    EXPECT_EQ(written + refused, 120);
}

// The zero-time-out check holds only a weak reference: a publisher gone
// before its write completes is neither kept nor touched.
TEST_F(OpcUaPublisherTest, APublisherGoneBeforeItsWriteCompletesIsNotTouched) {
    const std::string missing = authority() + "?ns=1;s=missing.pac";
    auto failing = factory.getPublisher<Pac>(Uri(missing), {}, kPatient);
    auto good = factory.getPublisher<Pac>(uri<PacImpl>(), {}, kPatient);
    auto sample = good->createDataEntity();
    good->publish(*sample, 5000ms);

    kesh::testing::LogCapture log(kPublisherLogger, log4cplus::ERROR_LOG_LEVEL);
    server.pause();
    // This write is bound to fail on the missing node, and a publisher still alive would log that.
    // The paused server keeps the answer back until the publisher is gone.
    failing->publish(*sample, 0ms);
    std::weak_ptr<OpcUaPublisher<Pac, PacImpl>> real =
        dynamic_cast<OpcUaPublisherDelegator<Pac, PacImpl>&>(*failing).target();
    failing.reset();
    // Must hold while the server is still paused: it proves that the pending write does not keep
    // the publisher alive.
    EXPECT_TRUE(real.expired());
    server.resume();
    // Answers come in order on the one connection: once this write is
    // through, the failed one has been examined.
    good->publish(*sample, 10000ms);
    EXPECT_TRUE(log.events().empty());
}

// An appender that lets go of a publisher from inside the zero-time-out
// check, while the check holds the last share: the publisher, and with it the
// last owner of its client, is then released on the client's own thread.
class ReleasingAppender : public log4cplus::Appender {
public:
    explicit ReleasingAppender(std::unique_ptr<Publisher<Pac>>& held) : held(held) {}
    // log4cplus needs this call in the destructor of each concrete appender, because the base
    // destructor can no longer reach the overridden close().
    ~ReleasingAppender() override { destructorImpl(); }
    void close() override {}
    // Atomic because append runs on the client's thread while the test reads the flag on its own.
    std::atomic<bool> released{false};

protected:
    void append(const log4cplus::spi::InternalLoggingEvent&) override {
        // The exchange lets only the first event release the publisher; a later one finds true and
        // leaves held alone.
        if (!released.exchange(true)) held.reset();
    }

private:
    // Refers to the test's own variable, which must outlive the appender's time on the logger.
    std::unique_ptr<Publisher<Pac>>& held;
};

TEST_F(OpcUaPublisherTest, TheLastOwnerMayGoOnTheClientsThread) {
    const std::string missing = authority() + "?ns=1;s=missing.pac";
    auto failing = factory.getPublisher<Pac>(Uri(missing));
    std::weak_ptr<OpcUaPublisher<Pac, PacImpl>> real =
        dynamic_cast<OpcUaPublisherDelegator<Pac, PacImpl>&>(*failing).target();
    // The sample is shared and independent of its publisher, so it stays valid after the appender
    // has let the publisher go.
    auto sample = failing->createDataEntity();

    log4cplus::Logger logger = quon::tavo::logging::getLogger(kPublisherLogger);
    auto* appender = new ReleasingAppender(failing);
    // Takes ownership of the appender. As this share lasts to the end of the test, the raw pointer
    // can still be read after the logger has dropped its own.
    log4cplus::SharedAppenderPtr shared(appender);
    logger.addAppender(shared);
    // The missing node makes the write fail, the failure is logged on the client's thread, and
    // that log line triggers the release. The test does not use the publisher again after this
    // call.
    failing->publish(*sample, 0ms);
    const bool gone = kesh::testing::waitUntil([&] { return real.expired(); }, 10s);
    // Taken off before the locals are destroyed, since the logger outlives the test and would
    // otherwise call an appender that refers to a variable already gone.
    logger.removeAppender(shared);
    EXPECT_TRUE(appender->released);
    EXPECT_TRUE(gone);
}

}  // namespace
