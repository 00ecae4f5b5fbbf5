// A program that meets the process's signals while it uses the libraries.
//
//   threads <vyn.ps URI> <vyn.rr URI of a GpCmds service> <vyn.rr URI of its own server> <dds.ps URI> <opc.ps URI>
// makes entities of every binding (a vyn publisher, a subscriber with a
// listener, a client and a server of its own; a DDS publisher, a subscriber
// with a listener and a most-recent-value subscriber; an OPC UA publisher
// and a subscriber with a listener), publishes on each until its listener
// has heard a sample and calls the service once, then says "flowed" (or
// "lost <what>") and waits for "end" on its input. Whoever started it reads
// its threads' masks meanwhile.
//
//   storm <vyn|dds|opcua> <seconds> <URI>...
// counts SIGALRM in a handler installed without SA_RESTART, as Python
// installs its own, and has a timer send it every 0.5 ms while the main
// thread makes and closes entities of the binding for <seconds>: vyn
// <vyn.ps URI> <vyn.rr URI of a GpCmds service> <vyn.rr URI of its own
// server> (a publisher, a subscriber, a client and a server); dds <dds.ps
// URI> (a publisher, a subscriber with a listener and a most-recent-value
// subscriber, dropped without close()); opcua <opc.ps URI> (a publisher and a
// subscriber). Says "refused <kind>: <what>" for each make or close that
// fails, then "made <count> refused <count> signals <count>", and returns 0.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

constexpr auto SAMPLE_BOUND = std::chrono::seconds(20);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Quick to sample; the keys of the other middlewares are left alone.
const quon::tavo::Tavo::Properties PROPERTIES{{"opc.ps.pollingPeriodMs", "50"}};

// A subscriber whose listener counts what it hears.
template <class T>
struct Heard {
    explicit Heard(const std::string& uri) : subscriber(factory().getSubscriber<T>(Uri(uri), {}, PROPERTIES)) {
        subscription = subscriber->subscribeAsync(ps::DataEventFilter<T>(),
                                                  [this](ps::Subscriber<T>&, const ps::DataEvent<T>& event) {
                                                      if (event.hasValidData()) ++count;
                                                  });
    }
    ~Heard() { subscription.reset(); }

    std::unique_ptr<ps::Subscriber<T>> subscriber;
    std::unique_ptr<ps::Subscription> subscription;
    std::atomic<long> count{0};
};

void fill(keshif::XY& sample, int i) {
    sample.setX(i);
    sample.setY(-i);
}
void fill(keshxolif::GpMeasurements& sample, int i) { sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(i); }

// Publishes on `publisher` until `heard` has a sample, within SAMPLE_BOUND.
template <class T>
bool flows(ps::Publisher<T>& publisher, Heard<T>& heard) {
    int i = 0;
    for (const auto end = Clock::now() + SAMPLE_BOUND; Clock::now() < end;) {
        auto sample = publisher.createDataEntity();
        fill(*sample, ++i);
        publisher.publish(*sample, std::chrono::seconds(5));
        if (heard.count.load() > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

int threads(char** uris) {
    const std::string vyn = uris[0], service = uris[1], server = uris[2], dds = uris[3], opcua = uris[4];
    auto vynPublisher = factory().getPublisher<keshif::XY>(Uri(vyn));
    Heard<keshif::XY> vynHeard(vyn);
    auto ddsPublisher = factory().getPublisher<keshif::XY>(Uri(dds));
    Heard<keshif::XY> ddsHeard(dds);
    auto ddsLatest = factory().getMrvSubscriber<keshif::XY>(Uri(dds));
    auto opcuaPublisher = factory().getPublisher<keshxolif::GpMeasurements>(Uri(opcua), {}, PROPERTIES);
    Heard<keshxolif::GpMeasurements> opcuaHeard(opcua);
    auto client = factory().getClient<keshif::GpCmdsSync>(Uri(service));
    auto ownServer = factory().getServer(Uri(server));
    bool all = true;
    const auto check = [&all](bool carried, const std::string& what) {
        if (!carried) say("lost " + what);
        all = all && carried;
    };
    check(flows(*vynPublisher, vynHeard), "vyn samples");
    check(flows(*ddsPublisher, ddsHeard), "dds samples");
    check(flows(*opcuaPublisher, opcuaHeard), "opcua samples");
    try {
        client->StopControlling();
    } catch (const std::exception& e) {
        check(false, std::string("the call: ") + e.what());
    }
    if (all) say("flowed");
    for (std::string line; std::getline(std::cin, line) && line != "end";) {
    }
    return 0;
}

std::atomic<long> signals{0};

void counted(int) { signals.fetch_add(1, std::memory_order_relaxed); }

int storm(const std::string& binding, int seconds, char** uris) {
    struct sigaction action {};
    action.sa_handler = &counted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &action, nullptr);
    const itimerval every{{0, 500}, {0, 500}};
    setitimer(ITIMER_REAL, &every, nullptr);

    long made = 0;
    long refused = 0;
    const auto attempt = [&](const char* kind, const std::function<void()>& makeAndClose) {
        try {
            makeAndClose();
            ++made;
        } catch (const quon::tavo::TavoException& e) {
            ++refused;
            say(std::string("refused ") + kind + ": " + e.what());
        }
    };
    std::vector<std::pair<const char*, std::function<void()>>> kinds;
    if (binding == "vyn") {
        const Uri topic(uris[0]), service(uris[1]), server(uris[2]);
        kinds = {{"publisher", [topic] { factory().getPublisher<keshif::XY>(topic)->close(); }},
                 {"subscriber", [topic] { factory().getSubscriber<keshif::XY>(topic)->close(); }},
                 {"client", [service] { factory().getClient<keshif::GpCmdsAsync>(service)->close(); }},
                 {"server", [server] { factory().getServer(server)->close(); }}};
    } else if (binding == "dds") {
        const Uri topic(uris[0]);
        kinds = {{"publisher", [topic] { factory().getPublisher<keshif::XY>(topic).reset(); }},
                 {"subscriber",
                  [topic] {
                      auto subscriber = factory().getSubscriber<keshif::XY>(topic);
                      auto subscription = subscriber->subscribeAsync(
                          ps::DataEventFilter<keshif::XY>(),
                          [](ps::Subscriber<keshif::XY>&, const ps::DataEvent<keshif::XY>&) {});
                  }},
                 {"most-recent-value subscriber", [topic] { factory().getMrvSubscriber<keshif::XY>(topic).reset(); }}};
    } else {
        const Uri topic(uris[0]);
        kinds = {{"publisher",
                  [topic] { factory().getPublisher<keshxolif::GpMeasurements>(topic, {}, PROPERTIES)->close(); }},
                 {"subscriber",
                  [topic] { factory().getSubscriber<keshxolif::GpMeasurements>(topic, {}, PROPERTIES)->close(); }}};
    }
    for (const auto end = Clock::now() + std::chrono::seconds(seconds); Clock::now() < end;) {
        for (const auto& [kind, makeAndClose] : kinds) attempt(kind, makeAndClose);
    }
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    say("made " + std::to_string(made) + " refused " + std::to_string(refused) + " signals " +
        std::to_string(signals.load()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads" && argc == 7) return threads(argv + 2);
    if (mode == "storm" && argc >= 5) return storm(argv[2], std::stoi(argv[3]), argv + 4);
    std::fprintf(stderr,
                 "usage: %s threads <vyn.ps> <vyn.rr service> <vyn.rr server> <dds.ps> <opc.ps>\n"
                 "       %s storm <vyn|dds|opcua> <seconds> <URI>...\n",
                 argv[0], argv[0]);
    return 2;
}
