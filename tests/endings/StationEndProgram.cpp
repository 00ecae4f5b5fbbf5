// A station whose last work comes in the program's own exit work: a vyn
// publisher, a DDS publisher, a vyn client of a peer's CplcCmds, a vyn
// server of its own, a subscriber of each publisher's topic with a listener
// and, when an OPC UA URI is given, an OPC UA publisher and subscriber of
// keshxolif's GpMeasurements, held as the holding shape says. Until its
// standard input says "end" it publishes a warm-up sample on each every
// 20 ms (y = 0); then it ends as the shape says, and its last work publishes
// LAST samples on each (y = 1, x = 1..LAST; the OPC UA value 1..LAST), calls
// PowerOn, closes each entity and destroys it.
//   <shape> <vyn.ps URI> <dds.ps URI> <vyn.rr CplcCmds URI> <vyn.rr URI of its server> [<opc.ps URI>]
// Shapes: "locals" (main()'s locals), "static" (a function-local static),
// "global" (a global made before main()), "holder" (a namespace-scope
// holder set in main()), "atexit_before" and "atexit_after" (a handler
// registered before or after the first make), "exit" (a holder, exit(7)
// from main()), "exit_thread" (a holder, exit(7) from another thread), and
// "after_the_libraries" (never destroyed until the libraries' own last exit
// work, which a thread of the program may still meet: a check registered
// there after the first make runs after the plug-ins' ends).
// Says "warm" once the entities are made, "ending" as main() ends, then
// "<step> in <ms> ms" for each step of the last work ("refused ..." for a
// TavoException, "failed ..." for anything else) and "last work done".
// Returns 3 from main(), or exits with 7.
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
#include <tavo/util/ListenerThreads.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using kesh::endings::say;
using kesh::endings::timed;
using quon::tavo::Uri;

namespace {

constexpr int LAST = 20;
constexpr int RETURNED_STATUS = 3;
constexpr int EXIT_STATUS = 7;

struct Arguments {
    std::string shape;
    std::string vyn;
    std::string dds;
    std::string service;
    std::string server;
    std::string opcua;
};

Arguments arguments;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

class Station {
public:
    Station() {
        vyn_ = factory().getPublisher<keshif::XY>(Uri(arguments.vyn));
        dds_ = factory().getPublisher<keshif::XY>(Uri(arguments.dds));
        const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
            std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(3))};
        client_ = factory().getClient<keshif::CplcCmdsSync>(Uri(arguments.service), qos);
        server_ = factory().getServer(Uri(arguments.server));
        vynSubscriber_ = listened<keshif::XY>(arguments.vyn, vynSubscription_);
        ddsSubscriber_ = listened<keshif::XY>(arguments.dds, ddsSubscription_);
        if (!arguments.opcua.empty()) {
            opcua_ = factory().getPublisher<keshxolif::GpMeasurements>(Uri(arguments.opcua), {}, opcuaProperties);
            opcuaSubscriber_ = listened<keshxolif::GpMeasurements>(arguments.opcua, opcuaSubscription_);
        }
        say("warm");
    }

    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    ~Station() { lastWork(); }

    void warmUp() {
        publishXY(*vyn_, 0, 0);
        publishXY(*dds_, 0, 0);
        if (opcua_) publishMeasurement(0);
    }

private:
    inline static const quon::tavo::Tavo::Properties opcuaProperties{{"opc.ps.pollingPeriodMs", "50"}};

    // A subscriber whose listener counts what it hears, as a station's own
    // readers do until they are closed.
    template <class T>
    std::unique_ptr<ps::Subscriber<T>> listened(const std::string& uri, std::unique_ptr<ps::Subscription>& held) {
        auto subscriber = factory().getSubscriber<T>(Uri(uri), {}, opcuaProperties);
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

    template <class Publisher, class Publish>
    static void publishLast(const std::string& name, std::unique_ptr<Publisher>& publisher, Publish publish) {
        if (!publisher) return;
        timed("published", name, [&] {
            for (int i = 1; i <= LAST; ++i) publish(i);
            return LAST;
        });
    }

    template <class Holder>
    static void closeAndDestroy(const std::string& name, Holder& entity) {
        if (!entity) return;
        timed("closed", name, [&] { entity->close(); });
        timed("destroyed", name, [&] { entity.reset(); });
    }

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

    std::unique_ptr<ps::Publisher<keshif::XY>> vyn_;
    std::unique_ptr<ps::Publisher<keshif::XY>> dds_;
    std::unique_ptr<keshif::CplcCmdsSync> client_;
    std::unique_ptr<ps::Publisher<keshxolif::GpMeasurements>> opcua_;
    std::shared_ptr<quon::tavo::rr::Server> server_;
    std::atomic<long> heard_{0};
    std::unique_ptr<ps::Subscription> vynSubscription_;
    std::unique_ptr<ps::Subscription> ddsSubscription_;
    std::unique_ptr<ps::Subscription> opcuaSubscription_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> vynSubscriber_;
    std::unique_ptr<ps::Subscriber<keshif::XY>> ddsSubscriber_;
    std::unique_ptr<ps::Subscriber<keshxolif::GpMeasurements>> opcuaSubscriber_;
};

// Set in main() for the holder shapes.
std::unique_ptr<Station> holder;
// The one of after_the_libraries, which no static destruction reaches.
Station* late = nullptr;

// The global shape's station, made before main() when the shape is read from
// the environment there (a global cannot see main()'s arguments).
std::unique_ptr<Station> madeBeforeMain() {
    const char* shape = std::getenv("KESH_STATION_END_GLOBAL");
    if (shape == nullptr) return nullptr;
    arguments = {"global", std::getenv("KESH_STATION_END_VYN"), std::getenv("KESH_STATION_END_DDS"),
                 std::getenv("KESH_STATION_END_SERVICE"), std::getenv("KESH_STATION_END_SERVER"),
                 std::getenv("KESH_STATION_END_OPCUA") ? std::getenv("KESH_STATION_END_OPCUA") : ""};
    return std::make_unique<Station>();
}

const std::unique_ptr<Station> global = madeBeforeMain();

Station& functionLocal() {
    static Station station;
    return station;
}

// Warm-up samples until standard input says "end".
void warmUntilTold(Station& station) {
    std::atomic<bool> told{false};
    std::thread reader([&told] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "end") break;
        }
        told = true;
    });
    while (!told) {
        station.warmUp();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.join();
}

int run() {
    const std::string& shape = arguments.shape;
    if (shape == "locals") {
        Station station;
        warmUntilTold(station);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "static") {
        warmUntilTold(functionLocal());
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "global") {
        warmUntilTold(*global);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "after_the_libraries") {
        late = new Station();
        quon::tavo::util::atLibrariesEnd([] { delete late; });
        warmUntilTold(*late);
        say("ending");
        return RETURNED_STATUS;
    }
    if (shape == "atexit_before") std::atexit([] { holder.reset(); });
    holder = std::make_unique<Station>();
    if (shape == "atexit_after") std::atexit([] { holder.reset(); });
    warmUntilTold(*holder);
    say("ending");
    if (shape == "exit") std::exit(EXIT_STATUS);
    if (shape == "exit_thread") {
        std::thread([] { std::exit(EXIT_STATUS); }).detach();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        say("exit() did not end the program");
        std::_Exit(1);
    }
    return RETURNED_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
    if (global) return run();
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: %s <shape> <vyn.ps URI> <dds.ps URI> <vyn.rr URI> <vyn.rr URI> [<opc.ps URI>]\n",
                     argv[0]);
        return 2;
    }
    arguments = {argv[1], argv[2], argv[3], argv[4], argv[5], argc == 7 ? argv[6] : ""};
    try {
        return run();
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
