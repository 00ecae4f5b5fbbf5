/*
 * Checks KorrFactory from URI to finished entity: how a scheme picks a middleware, how the fake
 * plug-in and its binding library are loaded, and how long a middleware instance is shared. The
 * fake binding records the call that reached it, so the tests can compare arguments, properties
 * and even addresses. The last tests register middlewares in-process instead, which lets them
 * count creations and return null.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <tavo/KorrFactory.hpp>
#include <tavo/Plugin.hpp>
#include <kesh/testing/Expect.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

#include "fake/FakeInterface.hpp"

namespace quon::tavo {
// The name becomes the end of the entry point's name and libraryName part of the library's file
// name: for a publisher over fake, generated_fake_Publisher_fakeif_Thing in
// libtavo-fake-fakeif.so.
template <> const char* TavoTypeTraits<fakeif::Thing, true>::name = "fakeif_Thing";
template <> const char* TavoTypeTraits<fakeif::Thing, true>::libraryName = "fakeif";
template <> const char* TavoTypeTraits<fakeif::ThingService, true>::name = "fakeif_ThingService";
template <> const char* TavoTypeTraits<fakeif::ThingService, true>::libraryName = "fakeif";
// Names a library that loads but has no entry point for this type, so the lookup fails at the
// symbol.
template <> const char* TavoTypeTraits<fakeif::Absent, true>::name = "fakeif_Absent";
template <> const char* TavoTypeTraits<fakeif::Absent, true>::libraryName = "fakeif";
// Names a library that does not exist, so the lookup fails earlier, at loading.
template <> const char* TavoTypeTraits<fakeif::Gone, true>::name = "nosuchif_Gone";
template <> const char* TavoTypeTraits<fakeif::Gone, true>::libraryName = "nosuchif";
}  // namespace quon::tavo

namespace {

using quon::tavo::KorrFactory;
using quon::tavo::Properties;
using quon::tavo::Tavo;
using kesh::testing::whatThrown;
using quon::tavo::TavoException;
using quon::tavo::Uri;

TEST(KorrFactory, MiddlewareWordOfScheme) {
    // The word is the scheme up to its first dot, or all of it without one, except that opc stands
    // for opcua; opcua itself stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"vyn.ps://h:1/x", "vyn"},   {"vyn.rr://h:1/x", "vyn"},    {"dds.ps://h/x", "dds"},
        {"opc.ps://h:4840/x", "opcua"}, {"opc.tcp://h:4840", "opcua"}, {"fake://h/x", "fake"},
        {"opcua.ps://h/x", "opcua"}};
    for (const auto& [uri, word] : cases) EXPECT_EQ(KorrFactory::middlewareOf(Uri(uri)), word) << uri;
}

TEST(KorrFactory, LibrariesAreFoundBesideLibtavo) {
    // Compares the directories themselves, not their spelling, so a symbolic link or a relative
    // path does not fail the test.
    EXPECT_TRUE(std::filesystem::equivalent(quon::tavo::libraryDirectory(), TAVO_LIBRARY_DIR));
}

// Through libtavo-fake.so and libtavo-fake-fakeif.so, loaded with dlopen.
class PluginFactory : public ::testing::Test {
protected:
    // A new factory for each test, since googletest builds the fixture anew every time.
    KorrFactory factory;
    const Uri uri{"fake.ps://127.0.0.1:1/x"};
};

TEST_F(PluginFactory, LoadsPluginAndSharesInstanceWhileHeld) {
    auto first = factory.getTavo(uri);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->middleware(), "fake");
    // Scheme suffix, host, port and path all differ; the middleware word alone decides which
    // instance is shared. Holding first keeps that instance alive for the comparison.
    EXPECT_EQ(factory.getTavo(Uri("fake.rr://other:2/y")), first);
    EXPECT_EQ(first->getDefaultProperties(), (Properties{{"fake.timeout", "100"}, {"fake.mode", "default"}}));
}

TEST_F(PluginFactory, AMiddlewareWithoutRequestReplyMakesNoServer) {
    try {
        // The refusal comes from the default Tavo::createServer, which puts the middleware's name
        // and the full URI text in the message.
        factory.getServer(Uri("fake.rr://127.0.0.1:1/x"));
        // Without this the test would pass when nothing is thrown.
        FAIL() << "a server was made";
    } catch (const TavoException& e) {
        EXPECT_STREQ(e.what(), "Middleware fake has no request/reply server for fake.rr://127.0.0.1:1/x");
    }
}

TEST_F(PluginFactory, PublisherReachesEntryPointWithMergedProperties) {
    // Two null policies are enough, as the test looks at the list's address and length and not at
    // its entries.
    const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>> qos(2);
    // One key overrides a default, one is new, and one has an empty value, which must not be taken
    // for a missing one.
    const Properties mine{{"fake.mode", "fast"}, {"fake.extra", "on"}, {"fake.empty", ""}};
    auto publisher = factory.getPublisher<fakeif::Thing>(uri, qos, mine);
    ASSERT_NE(publisher, nullptr);

    const fakeif::Call& call = publisher->call();
    EXPECT_EQ(call.middleware, "fake");
    EXPECT_EQ(call.role, "Publisher");
    EXPECT_EQ(call.libraryName, "fakeif");
    EXPECT_EQ(call.typeName, "fakeif_Thing");
    // Equal addresses show that the caller's own URI, and below its QoS list, reached the entry
    // point by reference, with no copy on the way.
    EXPECT_EQ(call.uri, &uri);
    EXPECT_EQ(call.qos, &qos);
    EXPECT_EQ(call.qosCount, 2u);
    // The caller's entries are laid over the defaults: fake.timeout keeps 100, fake.mode changes
    // from default to fast, and the other two are added.
    EXPECT_EQ(call.properties, (Properties{{"fake.timeout", "100"},
                                           {"fake.mode", "fast"},
                                           {"fake.extra", "on"},
                                           {"fake.empty", ""}}));
    // The instance keeps its own defaults.
    EXPECT_EQ(factory.getTavo(uri)->getDefaultProperties().at("fake.mode"), "default");
}

TEST_F(PluginFactory, EachEntityKindUsesItsOwnOperation) {
    auto subscriber = factory.getSubscriber<fakeif::Thing>(uri, {}, {});
    auto mrvSubscriber = factory.getMrvSubscriber<fakeif::Thing>(uri, {}, {});
    EXPECT_EQ(subscriber->call().role, "Subscriber");
    EXPECT_EQ(mrvSubscriber->call().role, "MrvSubscriber");
    // With no properties from the caller, the merge leaves exactly the defaults.
    EXPECT_EQ(subscriber->call().properties, factory.getTavo(uri)->getDefaultProperties());

    // A named list, not a temporary, so that its address can be compared after the client is made.
    const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::milliseconds(1500))};
    auto client = factory.getClient<fakeif::ThingService>(Uri("fake.rr://127.0.0.1:1/svc"), qos, {});
    EXPECT_EQ(client->call().role, "Client");
    EXPECT_EQ(client->call().typeName, "fakeif_ThingService");
    EXPECT_EQ(client->call().qos, &qos);
    // The 1500 ms of the ReplyTime policy above, read back as a plain count of milliseconds.
    EXPECT_EQ(client->call().replyTimeMillis, 1500);

    auto thing = factory.createDataEntity<fakeif::Thing>(uri);
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->madeBy(), "libtavo-fake-fakeif");
}

TEST_F(PluginFactory, MissingBindingPiecesAreNamed) {
    EXPECT_EQ(whatThrown<TavoException>([&] { factory.createDataEntity<fakeif::Absent>(uri); }),
              "Entry point generated_fake_DataEntity_fakeif_Absent not found in libtavo-fake-fakeif.so");
    const std::string noLibrary = whatThrown<TavoException>([&] { factory.getClient<fakeif::Gone>(uri, {}, {}); });
    // rfind from position 0 tests for a prefix. The message is not compared whole because it ends
    // with the dynamic loader's own text.
    EXPECT_EQ(noLibrary.rfind("Cannot load binding library libtavo-fake-nosuchif.so: ", 0), 0u) << noLibrary;
    // The path tried beside libtavo must be named too, so that a reader sees where the library was
    // expected.
    EXPECT_NE(noLibrary.find(std::string(TAVO_LIBRARY_DIR) + "/libtavo-fake-nosuchif.so"), std::string::npos)
        << noLibrary;
}

TEST(KorrFactory, UnknownSchemeIsNamed) {
    KorrFactory factory;
    const std::string error = whatThrown<TavoException>([&] { factory.getTavo(Uri("nosuch.ps://h:1/x")); });
    // The message must name the full scheme, nosuch.ps, and also the plug-in file derived from its
    // first word.
    EXPECT_EQ(error.rfind("No middleware for URI scheme: nosuch.ps", 0), 0u) << error;
    EXPECT_NE(error.find("libtavo-nosuch.so"), std::string::npos) << error;
}

// A middleware registered in-process, counting the instances it makes.
class CountingTavo : public Tavo {
public:
    explicit CountingTavo(Properties defaults) : Tavo(std::move(defaults)) {}
    // The create functions return null so that a test can tell whether the factory hands the
    // middleware's result on unchanged.
    void* createPublisher(const std::string&, const std::string&, const Uri&,
                          const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>&,
                          const Properties&) override {
        return nullptr;
    }
    void* createSubscriber(const std::string&, const std::string&, const Uri&,
                           const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>&,
                           const Properties&) override {
        return nullptr;
    }
    void* createMrvSubscriber(const std::string&, const std::string&, const Uri&,
                              const std::vector<std::shared_ptr<quon::tavo::ps::qos::QoS>>&,
                              const Properties&) override {
        return nullptr;
    }
    void* createClient(const std::string&, const std::string&, const Uri&,
                       const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>>&, const Properties&) override {
        return nullptr;
    }
    void* createDataEntity(const std::string&, const std::string&) override { return nullptr; }
    std::string middleware() const override { return "memo"; }
};

TEST(KorrFactory, RegisteredMiddlewareIsSharedUntilReleased) {
    // Atomic because the creator runs on whichever calling thread gets there first.
    std::atomic<int> created{0};
    KorrFactory::registerMiddleware("memo", [&created] {
        ++created;
        // Slow enough for the racing first callers below to overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::make_shared<CountingTavo>(Properties{{"a", "1"}});
    });
    KorrFactory factory;
    const Uri uri("memo.ps://h:1/x");

    // Sized before the threads start: each one writes to its own element through a reference,
    // which growing the vector would invalidate.
    std::vector<std::shared_ptr<Tavo>> seen(8);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&factory, &uri, &slot] { slot = factory.getTavo(uri); });
    for (auto& t : callers) t.join();
    // Eight racing callers, one creation: the others must get the first one's instance rather than
    // make their own.
    EXPECT_EQ(created, 1);
    for (const auto& tavo : seen) EXPECT_EQ(tavo, seen[0]);
    EXPECT_EQ(seen[0]->middleware(), "memo");

    // A null result from the middleware is passed on, not replaced.
    EXPECT_EQ(factory.getClient<fakeif::ThingService>(uri, {}, {}), nullptr);
    // Still 1, because seen holds the instance and the client call reuses it.
    EXPECT_EQ(created, 1);

    // Drops the last owners. The factory must not keep the instance alive itself, so the next call
    // has to create a second one.
    seen.clear();
    auto again = factory.getTavo(uri);
    EXPECT_EQ(created, 2);
}

TEST(KorrFactory, CreatorWithoutInstanceFails) {
    // A creator that succeeds but returns null must end in an exception naming the middleware, not
    // in a null Tavo for the caller.
    KorrFactory::registerMiddleware("hollow", [] { return std::shared_ptr<Tavo>(); });
    KorrFactory factory;
    const std::string error = whatThrown<TavoException>([&] { factory.getTavo(Uri("hollow.ps://h/x")); });
    EXPECT_NE(error.find("hollow"), std::string::npos) << error;
}

}  // namespace
