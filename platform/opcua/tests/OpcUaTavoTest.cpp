// OpcUaTavo reached the way applications reach it: KorrFactory picks the
// plug-in by the "opc.ps" scheme and loads libtavo-opcua.so, whose factory
// operations load a binding library and call its entry points by name.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include <kesh/testing/LogCapture.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/opcua/OpcUaTavo.hpp>

#include "ClientSupport.hpp"
#include "FakeBinding.hpp"
#include "TestServer.hpp"

namespace {

using namespace opcuatest;
using namespace quon::tavo;

TEST(OpcUaTavoTest, FactoryOperationsReachTheBindingsEntryPoints) {
    TestServer server;
    const Uri uri("opc.ps://127.0.0.1:" + std::to_string(server.port()) + "?ns=1;s=Test.Double");
    KorrFactory factory;
    // The factory returns the general interface; the cast shows that the scheme really led to this
    // plug-in.
    auto tavo = std::dynamic_pointer_cast<OpcUaTavo>(factory.getTavo(uri));
    ASSERT_TRUE(tavo);
    EXPECT_EQ(tavo->middleware(), "opcua");

    const Properties properties = {{"opc.ps.pollingPeriodMs", "250"}};
    // The factory operations return untyped pointers that the caller owns; here the unique_ptrs
    // delete them.
    std::vector<std::unique_ptr<Captured>> made;
    for (const char* role : {"Publisher", "Subscriber", "MrvSubscriber"}) {
        void* entity = nullptr;
        // Two null pointers are enough, as the fake binding takes only the size of the vector.
        const std::vector<std::shared_ptr<ps::qos::QoS>> qos(2);
        if (std::string(role) == "Publisher") entity = tavo->createPublisher("opcuatestif", "opcuatestif_Thing", uri, qos, properties);
        if (std::string(role) == "Subscriber") entity = tavo->createSubscriber("opcuatestif", "opcuatestif_Thing", uri, qos, properties);
        if (std::string(role) == "MrvSubscriber") entity = tavo->createMrvSubscriber("opcuatestif", "opcuatestif_Thing", uri, qos, properties);
        made.emplace_back(static_cast<Captured*>(entity));
        EXPECT_EQ(made.back()->role, role);
        EXPECT_EQ(made.back()->uri, uri);
        EXPECT_EQ(made.back()->qosCount, 2u);
        EXPECT_EQ(made.back()->properties, properties);
        EXPECT_EQ(made.back()->middleware, tavo);
    }
    // One client, one connection, for the three entities.
    EXPECT_EQ(made[0]->client, made[1]->client);
    EXPECT_EQ(made[1]->client, made[2]->client);
    // The shared client is not merely the same pointer three times: it has a working connection to
    // the server.
    EXPECT_EQ(writeDouble(*made[0]->client, "ns=1;s=Test.Double", 3.0), UA_STATUSCODE_GOOD);

    std::unique_ptr<Captured> entity(static_cast<Captured*>(tavo->createDataEntity("opcuatestif", "opcuatestif_Thing")));
    EXPECT_EQ(entity->role, "DataEntity");

    // Three ways to miss an entry point: the library exists but lacks the type, the library itself
    // does not exist, and the role is one for which the fake binding has no function.
    EXPECT_THROW(tavo->createPublisher("opcuatestif", "opcuatestif_Missing", uri, {}, {}), TavoException);
    EXPECT_THROW(tavo->createPublisher("nosuchif", "nosuchif_Thing", uri, {}, {}), TavoException);
    EXPECT_THROW(tavo->createClient("opcuatestif", "opcuatestif_Thing", uri, {}, {}), TavoException);
}

TEST(OpcUaTavoTest, TheIoContextRunsOnAThreadOfItsOwn) {
    auto tavo = std::make_shared<OpcUaTavo>();
    std::promise<std::thread::id> ran;
    // The handler captures the promise by reference, which works because the test waits for it
    // below.
    boost::asio::post(tavo->getIoContext(), [&] { ran.set_value(std::this_thread::get_id()); });
    auto id = ran.get_future();
    ASSERT_EQ(id.wait_for(5s), std::future_status::ready);
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

// When the handler drops the last reference, the destructor runs on the context's own thread. A
// destructor that simply joined that thread would be waiting for itself.
TEST(OpcUaTavoTest, TheLastOwnerMayLetGoInsideAHandlerOfItsContext) {
    auto tavo = std::make_shared<OpcUaTavo>();
    std::promise<void> released;
    std::promise<void> posted;  // the handler waits until post() has let go of the context
    // Taken before the pointer is moved into the handler, after which tavo is null here.
    boost::asio::io_context& io = tavo->getIoContext();
    // Mutable, because the handler resets its own captured pointer and a const copy could not be
    // reset.
    boost::asio::post(io, [tavo = std::move(tavo), gate = posted.get_future(), &released]() mutable {
        gate.wait();
        tavo.reset();
        released.set_value();
    });
    // Opens the gate only now that post() has returned. Without it the handler could destroy the
    // context while post() is still using it.
    posted.set_value();
    EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
}

// The instance's own properties are the defaults of every entity: a misspelt
// key among them is told as the instance's, once, and not again by the
// entities that get it.
TEST(OpcUaTavoTest, AMisspeltKeyOfTheInstanceIsToldAsTheInstances) {
    kesh::testing::LogCapture log("korr.tavo.opcua.internal", log4cplus::WARN_LOG_LEVEL);
    TestServer server;
    const Uri uri("opc.ps://127.0.0.1:" + std::to_string(server.port()) + "?ns=1;s=Test.Double");
    auto tavo = std::make_shared<OpcUaTavo>(Properties{{"opc.ua.keepAliveInterval", "500"}});
    // The defaults are handed over again as the entity's own properties, the way an application
    // would do it, so the misspelt key passes through the middleware a second time.
    std::unique_ptr<Captured> entity(static_cast<Captured*>(
        tavo->createSubscriber("opcuatestif", "opcuatestif_Thing", uri, {}, tavo->getDefaultProperties())));
    // Comparing the whole list also proves that there was no second message.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Property opc.ua.keepAliveInterval given to the opcua middleware instance is "
                                       "not a property of the opcua middleware and has no effect; did you mean "
                                       "opc.ua.keepAliveIntervalMs?"});
}

TEST(OpcUaTavoTest, AClientThatCannotConnectIsAnException) {
    auto tavo = std::make_shared<OpcUaTavo>();
    // Nobody listens on the free port, so the connection attempt fails and getClient must throw
    // instead of returning a client that is not connected.
    EXPECT_THROW(tavo->getClient("opc.tcp://127.0.0.1:" + std::to_string(freePort()), {}), TavoException);
}

}  // namespace
