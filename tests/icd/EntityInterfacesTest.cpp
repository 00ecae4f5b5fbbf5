#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/exception/exception.hpp>
#include <gtest/gtest.h>

#include <tavo/EventsHandler.hpp>
#include <tavo/Future.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/DataEntity.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/rr/RrEntity.hpp>
#include <tavo/rr/ServerContext.hpp>
#include <vuqif/VuqException.hpp>

using namespace quon::tavo;

static_assert(!std::is_copy_constructible_v<rr::ListenerRegistration>);
static_assert(std::is_nothrow_move_constructible_v<rr::ListenerRegistration>);
static_assert(!std::has_virtual_destructor_v<EventsHandler>);

TEST(Exceptions, WhatIsTheMessageAndTheClassSurvivesAFutureContinuation) {
    EXPECT_STREQ(TimeoutException("timeout").what(), "timeout");
    EXPECT_STREQ(TavoException("Client disconnected").what(), "Client disconnected");

    boost::promise<int> promise;
    auto continued = promise.get_future().then([](boost::future<int> f) -> int {
        f.get();
        throw_exception(HashMismatchException("hash mismatch"));
    });
    promise.set_value(1);
    try {
        continued.get();
        FAIL() << "no exception";
    } catch (const HashMismatchException& e) {
        EXPECT_STREQ(e.what(), "hash mismatch");
        EXPECT_NE(dynamic_cast<const boost::exception*>(&e), nullptr);
    }

    // The same holds for an exception set into a promise by value.
    boost::promise<void> failed;
    failed.set_exception(boost::copy_exception(TimeoutException("timeout")));
    EXPECT_THROW(failed.get_future().get(), TimeoutException);
}

TEST(Exceptions, VuqExceptionWhatIsFixedAndCopiesShareTheDescription) {
    vuqif::VuqException empty;
    EXPECT_EQ(empty.getDesc(), "");
    EXPECT_STREQ(empty.what(), "::vuqif::VuqException");

    vuqif::VuqException raised("probe A is parked");
    vuqif::VuqException copy(raised);
    EXPECT_EQ(copy.getDesc(), "probe A is parked");
    EXPECT_STREQ(copy.what(), "::vuqif::VuqException");
    try {
        throw_exception(raised);
    } catch (const TavoException& e) {
        EXPECT_EQ(dynamic_cast<const vuqif::VuqException&>(e).getDesc(), "probe A is parked");
    }
}

TEST(ListenerRegistration, RemovesOnceAndOnlyWhenSet) {
    int removed = 0;
    {
        rr::ListenerRegistration empty;
        rr::ListenerRegistration reg([&] { ++removed; });
        rr::ListenerRegistration moved(std::move(reg));
        rr::ListenerRegistration assigned;
        assigned = std::move(moved);
        EXPECT_EQ(removed, 0);
    }
    EXPECT_EQ(removed, 1);

    // Overwriting a registration ends the listener it held.
    rr::ListenerRegistration first([&] { ++removed; });
    first = rr::ListenerRegistration([&] { removed += 10; });
    EXPECT_EQ(removed, 2);

    // A remover whose registry is gone is harmless.
    auto registry = std::make_shared<int>(0);
    std::weak_ptr<int> weak = registry;
    {
        rr::ListenerRegistration late([weak] {
            if (auto r = weak.lock()) ++*r;
        });
        registry.reset();
    }
}

namespace {
class NothingToRelease : public rr::ClientRrEntity {
public:
    std::shared_ptr<Tavo> getTavo() const override { return nullptr; }
    future<void> asyncConnect() override { return boost::make_ready_future(); }
    rr::ListenerRegistration registerConnectionListener(std::function<void(bool)>) override { return {}; }
};

struct Context : rr::ServerContext<std::string> {
    explicit Context(int& destroyed) : destroyed(destroyed) {}
    ~Context() override { ++destroyed; }
    std::shared_ptr<Tavo> getTavo() const override { return nullptr; }
    std::shared_ptr<void> createAmi() override { throw IllegalStateException("Non AMI request"); }
    int& destroyed;
};
}  // namespace

TEST(ClientRrEntity, DefaultCloseDoesNothing) {
    NothingToRelease client;
    EXPECT_NO_THROW(client.close());
    EXPECT_NO_THROW(client.close());
}

TEST(ServerContextProvider, InstallingAContextDeletesThePreviousOne) {
    int destroyed = 0;
    auto first = std::make_unique<Context>(destroyed);
    rr::ServerContextProvider::setInstance(first);
    EXPECT_EQ(first, nullptr);
    ASSERT_NE(rr::ServerContextProvider::instance, nullptr);
    auto second = std::make_unique<Context>(destroyed);
    Context* raw = second.get();
    rr::ServerContextProvider::setInstance(second);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(rr::ServerContextProvider::instance, raw);
    std::unique_ptr<Context> none;
    rr::ServerContextProvider::setInstance(none);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(rr::ServerContextProvider::instance, nullptr);
}

namespace {
// A data type without key members, as every type of both interfaces is.
struct Sample : ps::DataEntity<Sample> {
    std::unique_ptr<Sample> clone() const override { return std::make_unique<Sample>(); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<Sample>(); }
    bool hasKey() const override { return false; }
};

struct Event : ps::DataEvent<Sample> {
    Event(ps::InstanceState s, ps::InstanceEvent e) : data(std::make_shared<Sample>()), state(s), event(e) {}
    bool hasValidData() const override { return true; }
    const std::shared_ptr<Sample>& getData() const override { return data; }
    ps::InstanceState getInstanceState() const override { return state; }
    ps::InstanceEvent getInstanceEvent() const override { return event; }
    double getSourceTimestamp() const override { return 0; }
    std::shared_ptr<Sample> data;
    ps::InstanceState state;
    ps::InstanceEvent event;
};

ps::DataEventFilter<Sample> filter(bool instance, ps::InstanceState state, std::set<ps::InstanceEvent> events) {
    ps::DataEventFilter<Sample> f;
    if (instance) f.setInstance(std::make_shared<Sample>());
    f.setInstanceState(state).setInstanceEvents(events);
    return f;
}
}  // namespace

TEST(DataEventFilter, DefaultMatchesEverything) {
    ps::DataEventFilter<Sample> f;
    EXPECT_EQ(f.getInstance(), nullptr);
    EXPECT_EQ(f.getInstanceState(), ps::ANY);
    EXPECT_EQ(static_cast<int>(f.getInstanceState()), 2);
    EXPECT_TRUE(f.getInstanceEvents().empty());
    for (auto s : {ps::ALIVE, ps::NOT_ALIVE}) {
        for (auto e : {ps::CREATED, ps::UPDATED, ps::REMOVED}) EXPECT_TRUE(f.matches(Event(s, e)));
    }
}

TEST(DataEventFilter, MatchingAndIntersection) {
    using ps::ALIVE;
    using ps::ANY;
    using ps::NOT_ALIVE;
    struct Case {
        ps::DataEventFilter<Sample> a, b;
        bool intersects;
    } cases[] = {
        {filter(false, ANY, {}), filter(false, ANY, {}), true},
        {filter(false, ALIVE, {}), filter(false, NOT_ALIVE, {}), false},
        {filter(false, ALIVE, {}), filter(false, ANY, {}), true},
        {filter(false, ANY, {ps::CREATED}), filter(false, ANY, {ps::UPDATED, ps::REMOVED}), false},
        {filter(false, ANY, {ps::CREATED, ps::UPDATED}), filter(false, ANY, {ps::UPDATED}), true},
        {filter(false, ANY, {ps::CREATED}), filter(false, ANY, {}), true},
        // Without key members no two instances are equal...
        {filter(true, ANY, {}), filter(true, ANY, {}), false},
        // ...but a filter without an instance overlaps one with an instance.
        {filter(true, ANY, {}), filter(false, ALIVE, {ps::CREATED}), true},
        {filter(true, ALIVE, {}), filter(false, NOT_ALIVE, {}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a.intersects(c.b), c.intersects);
        EXPECT_EQ(c.b.intersects(c.a), c.intersects);
    }

    EXPECT_FALSE(filter(true, ANY, {}).matches(Event(ALIVE, ps::CREATED)));
    EXPECT_TRUE(filter(false, ALIVE, {ps::UPDATED}).matches(Event(ALIVE, ps::UPDATED)));
    EXPECT_FALSE(filter(false, ALIVE, {ps::UPDATED}).matches(Event(NOT_ALIVE, ps::UPDATED)));
    EXPECT_FALSE(filter(false, ANY, {ps::CREATED}).matches(Event(ALIVE, ps::UPDATED)));

    // Filters are values: a copy is not changed by later edits of the original.
    auto original = filter(false, ALIVE, {});
    auto kept = original;
    original.setInstanceState(NOT_ALIVE);
    EXPECT_EQ(kept.getInstanceState(), ALIVE);
}

TEST(QoS, EntriesAreToldApartByDynamicType) {
    std::vector<std::shared_ptr<ps::qos::QoS>> list = {
        std::make_shared<ps::qos::Latency>(std::chrono::milliseconds(20)),
        std::make_shared<ps::qos::Deadline>(std::chrono::milliseconds(500)),
    };
    auto latency = std::dynamic_pointer_cast<ps::qos::Latency>(list[0]);
    ASSERT_NE(latency, nullptr);
    EXPECT_EQ(latency->getDuration().count(), 20);
    EXPECT_EQ(std::dynamic_pointer_cast<ps::qos::Latency>(list[1]), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<ps::qos::DurationBasedQoS>(list[1])->getDuration().count(), 500);
}
