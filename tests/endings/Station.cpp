/*
 * Makes a station's publishers, subscribers, client and server from one factory and puts their
 * whole ending into a destructor, so whatever destroys the Station also decides when its last work
 * runs. Station only forwards to Entities, which owns everything. warmUntilTold drives the warm-up
 * from the calling thread while a second thread reads standard input. Each step of the end goes
 * through timed(), which turns a std::exception into a line of output, so one refused step does
 * not stop the steps after it.
 */
#include "Station.hpp"

#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"

namespace kesh::endings {
namespace {

namespace ps = quon::tavo::ps;
using quon::tavo::Uri;

// The peer program has its own constant of the same value and says "all vyn" only at that many
// distinct x, so the two must change together.
constexpr int LAST = 20;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

}  // namespace

// If the constructor throws, ~Entities() does not run: the members already made are destroyed
// without any last work.
struct Station::Entities {
    explicit Entities(const StationUris& uris) : arguments(uris) {
        vyn_ = factory().getPublisher<keshif::XY>(Uri(arguments.vyn));
        dds_ = factory().getPublisher<keshif::XY>(Uri(arguments.dds));
        const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
            std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(3))};
        client_ = factory().getClient<keshif::CplcCmdsSync>(Uri(arguments.service), qos);
        server_ = factory().getServer(Uri(arguments.server));
        vynSubscriber_ = listened<keshif::XY>(arguments.vyn, vynSubscription_);
        ddsSubscriber_ = listened<keshif::XY>(arguments.dds, ddsSubscription_);
        // With an empty URI the three opcua members stay null, and warmUp(), publishLast() and
        // closeAndDestroy() pass over them.
        if (!arguments.opcua.empty()) {
            opcua_ = factory().getPublisher<keshxolif::GpMeasurements>(Uri(arguments.opcua), {}, opcuaProperties());
            opcuaSubscriber_ = listened<keshxolif::GpMeasurements>(arguments.opcua, opcuaSubscription_);
        }
        say("warm");
    }

    Entities(const Entities&) = delete;
    Entities& operator=(const Entities&) = delete;

    // The body runs before any member is destroyed, so lastWork() still finds all the entities.
    ~Entities() { lastWork(); }

    void warmUp() {
        // y = 0 marks a warm-up sample, which the peer announces once and leaves out of its count.
        publishXY(*vyn_, 0, 0);
        publishXY(*dds_, 0, 0);
        if (opcua_) publishMeasurement(0);
    }

    // Made when asked for: a station may be made before this file's static
    // objects are (a program's global).
    static quon::tavo::Tavo::Properties opcuaProperties() { return {{"opc.ps.pollingPeriodMs", "50"}}; }

    // A subscriber whose listener counts what it hears, as a station's own
    // readers do until they are closed.
    template <class T>
    std::unique_ptr<ps::Subscriber<T>> listened(const std::string& uri, std::unique_ptr<ps::Subscription>& held) {
        auto subscriber = factory().getSubscriber<T>(Uri(uri), {}, opcuaProperties());
        // The listener keeps `this`, so the object must stay at one address while the subscription
        // lives.
        held = subscriber->subscribeAsync(ps::DataEventFilter<T>(),
                                          [this](ps::Subscriber<T>&, const ps::DataEvent<T>&) { ++heard_; });
        return subscriber;
    }

    static void publishXY(ps::Publisher<keshif::XY>& publisher, double x, double y) {
        auto sample = publisher.createDataEntity();
        sample->setX(x);
        sample->setY(y);
        publisher.publish(*sample, std::chrono::seconds(5));
    }

    void publishMeasurement(int value) {
        auto sample = opcua_->createDataEntity();
        sample->setSensorArmA_Azimuth_Feedback_Pos_Actual(value);
        opcua_->publish(*sample, std::chrono::seconds(5));
    }

    // One timed line covers the whole batch: "published vyn in 12 ms: 20". If publish(7) throws,
    // samples 1 to 6 have gone out, 8 to 20 are not tried, and the line gives the reason instead
    // of the count.
    template <class Publisher, class Publish>
    static void publishLast(const std::string& name, std::unique_ptr<Publisher>& publisher, Publish publish) {
        if (!publisher) return;
        timed("published", name, [&] {
            for (int i = 1; i <= LAST; ++i) publish(i);
            return LAST;
        });
    }

    // Close and destruction are timed apart, so the entity is reset even when its close throws.
    // With OPC UA, eight entities give the 16 lines that the test counts; without it, six give 12.
    template <class Holder>
    static void closeAndDestroy(const std::string& name, Holder& entity) {
        if (!entity) return;
        timed("closed", name, [&] { entity->close(); });
        timed("destroyed", name, [&] { entity.reset(); });
    }

    // Publishers and client close while the subscribers are still listening, and each subscription
    // is released before its subscriber closes. Every pointer is null at the end, leaving member
    // destruction nothing to do.
    void lastWork() {
        say("last work");
        publishLast("vyn", vyn_, [this](int i) { publishXY(*vyn_, i, 1); });
        publishLast("dds", dds_, [this](int i) { publishXY(*dds_, i, 1); });
        publishLast("opcua", opcua_, [this](int i) { publishMeasurement(i); });
        timed("answered", "call", [this] { return client_->PowerOn(); });
        closeAndDestroy("vyn", vyn_);
        closeAndDestroy("dds", dds_);
        closeAndDestroy("client", client_);
        closeAndDestroy("opcua", opcua_);
        vynSubscription_.reset();
        ddsSubscription_.reset();
        opcuaSubscription_.reset();
        closeAndDestroy("vynsubscriber", vynSubscriber_);
        closeAndDestroy("ddssubscriber", ddsSubscriber_);
        closeAndDestroy("opcuasubscriber", opcuaSubscriber_);
        closeAndDestroy("server", server_);
        say("last work done");
    }

    const StationUris arguments;
    std::unique_ptr<ps::Publisher<keshif::XY>> vyn_;
    std::unique_ptr<ps::Publisher<keshif::XY>> dds_;
    std::unique_ptr<keshif::CplcCmdsSync> client_;
    std::unique_ptr<ps::Publisher<keshxolif::GpMeasurements>> opcua_;
    std::shared_ptr<quon::tavo::rr::Server> server_;
    // Declared before the subscriptions and subscribers, so it is destroyed after them; their
    // listeners increment it.
    std::atomic<long> heard_{0};
    std::unique_ptr<ps::Subscription> vynSubscription_;
    std::unique_ptr<ps::Subscription> ddsSubscription_;
    std::unique_ptr<ps::Subscription> opcuaSubscription_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> vynSubscriber_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> ddsSubscriber_;
    std::unique_ptr<ps::Subscriber<keshxolif::GpMeasurements>> opcuaSubscriber_;
};

Station::Station(const StationUris& uris) : entities_(std::make_unique<Entities>(uris)) {}

// Defaulted here because unique_ptr can delete Entities only where that type is complete.
Station::~Station() = default;

void Station::warmUp() { entities_->warmUp(); }

void warmUntilTold(Station& station) {
    std::atomic<bool> told{false};
    std::thread reader([&told] {
        // End of input also ends the loop, so a closed standard input counts as "end"; other lines
        // are ignored.
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "end") break;
        }
        told = true;
    });
    while (!told) {
        station.warmUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The reader uses the local `told` by reference and a joinable std::thread may not be
    // destroyed, so it is joined before returning.
    reader.join();
}

}  // namespace kesh::endings
