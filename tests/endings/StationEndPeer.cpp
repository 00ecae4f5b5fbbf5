// The peer of the station-end and server-closing programs.
//   station <vyn.ps URI> <dds.ps URI> <vyn.rr URI> [<opc.ps URI>]
// subscribes to the station's samples of both topics and serves its
// CplcCmds at the vyn.rr URI (PowerOn answers "powered"); with an OPC UA
// URI it reads the station's GpMeasurements there too. Says "heard <vyn|dds|
// opcua>" at the first warm-up sample (y = 0; the OPC UA value 0) and "all
// <vyn|dds|opcua>" once every last sample has come (y = 1 and x = 1..20 each
// once; the OPC UA value 20 after a warm-up one: the server keeps the value
// of an earlier station). At "count" on its standard input it says "counted
// vyn <n> dds <n> opcua <last value since a warm-up one, or -1>"; at its end
// (input closed) it returns.
//   call <vyn.rr CplcCmds URI>
// once its client is connected (ReplyTime 10 s), calls PowerOn and, right
// behind it, PowerOff, which waits at the server while PowerOn runs there;
// says "calling", then "answered call in <ms> ms: <reply>" for PowerOn and
// "answered queued in <ms> ms: <reply>" for PowerOff ("refused ..." for a
// TavoException, "failed ..." for anything else).
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>
#include <tavo/rr/qos/ReplyTime.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using kesh::endings::say;
using kesh::endings::timed;
using quon::tavo::TavoTypeTraits;
using quon::tavo::Uri;

namespace {

constexpr int LAST = 20;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

class Plc : public keshif::CplcCmds {
public:
    std::string PowerOn() override { return "powered"; }
    std::string PowerOff() override { return "off"; }
};

// The last samples of one topic, each counted once.
class Counted {
public:
    explicit Counted(std::string name) : name_(std::move(name)) {}

    void heard(const keshif::XY& sample) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sample.getY() == 0) {
            if (!warm_) say("heard " + name_);
            warm_ = true;
            return;
        }
        if (xs_.insert(sample.getX()).second && xs_.size() == LAST) say("all " + name_);
    }

    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return xs_.size();
    }

private:
    const std::string name_;
    std::mutex mutex_;
    bool warm_ = false;
    std::set<double> xs_;
};

template <class Subscriber>
std::unique_ptr<ps::Subscription> listen(Subscriber& subscriber, Counted& counted) {
    return subscriber.subscribeAsync(ps::DataEventFilter<keshif::XY>(),
                                     [&counted](ps::Subscriber<keshif::XY>&, const ps::DataEvent<keshif::XY>& event) {
                                         if (event.hasValidData()) counted.heard(*event.getData());
                                     });
}

int station(const std::vector<std::string>& args) {
    auto server = factory().getServer(Uri(args[2]));
    server->registerService("CplcCmds", std::make_shared<Plc>(), TavoTypeTraits<keshif::CplcCmds>::libraryName,
                            TavoTypeTraits<keshif::CplcCmds>::name);
    Counted vyn("vyn");
    Counted dds("dds");
    auto vynSubscriber = factory().getSubscriber<keshif::XY>(Uri(args[0]));
    auto ddsSubscriber = factory().getSubscriber<keshif::XY>(Uri(args[1]));
    auto vynSubscription = listen(*vynSubscriber, vyn);
    auto ddsSubscription = listen(*ddsSubscriber, dds);

    std::atomic<bool> ended{false};
    std::atomic<int> opcuaValue{-1};
    std::thread opcua;
    if (args.size() == 4) {
        opcua = std::thread([&] {
            auto subscriber = factory().getMrvSubscriber<keshxolif::GpMeasurements>(
                Uri(args[3]), {}, {{"opc.ps.usePollSubscriber", "1"}, {"opc.ps.pollingPeriodMs", "20"}});
            bool heard = false;
            while (!ended) {
                for (const auto& value : subscriber->readMostRecent(std::chrono::milliseconds(50))) {
                    const int now = static_cast<int>(value->getSensorArmA_Azimuth_Feedback_Pos_Actual());
                    if (now == 0 && !heard) say("heard opcua");
                    heard = heard || now == 0;
                    if (!heard) continue;
                    if (now == LAST && opcuaValue.exchange(now) != LAST) say("all opcua");
                    opcuaValue = now;
                }
            }
            subscriber->close();
        });
    }
    say("serving");
    for (std::string line; std::getline(std::cin, line);) {
        if (line == "count") {
            say("counted vyn " + std::to_string(vyn.count()) + " dds " + std::to_string(dds.count()) + " opcua " +
                std::to_string(opcuaValue.load()));
        }
    }
    ended = true;
    if (opcua.joinable()) opcua.join();
    return 0;
}

int call(const std::string& uri) {
    const std::vector<std::shared_ptr<quon::tavo::rr::qos::QoS>> qos{
        std::make_shared<quon::tavo::rr::qos::ReplyTime>(std::chrono::seconds(10))};
    auto client = factory().getClient<keshif::CplcCmdsAsync>(Uri(uri), qos);
    if (client->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
        say("the server did not answer its client");
        return 1;
    }
    say("calling");
    auto call = client->PowerOn();
    auto queued = client->PowerOff();
    timed("answered", "call", [&call] { return call.get(); });
    timed("answered", "queued", [&queued] { return queued.get(); });
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "station" && (args.size() == 4 || args.size() == 5)) {
            return station(std::vector<std::string>(args.begin() + 1, args.end()));
        }
        if (args.size() == 2 && args[0] == "call") return call(args[1]);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
    std::fprintf(stderr,
                 "usage: %s station <vyn.ps URI> <dds.ps URI> <vyn.rr URI> [<opc.ps URI>] | call <vyn.rr URI>\n",
                 argv[0]);
    return 2;
}
