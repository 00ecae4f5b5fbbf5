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
//
//   timeouts <vyn|dds|opcua> <milliseconds> <URI>...
// makes the binding's subscribers of a busy topic (one with a listener,
// whose samples wake every read; one with a synchronous subscription; a
// most-recent-value one), waits until the listener has heard a sample, then
// has a timer send SIGALRM every 0.1 ms, counted by a handler installed
// without SA_RESTART, while each read, poll and call waits out its time-out
// of <milliseconds>: vyn <busy vyn.ps URI> <vyn.rr URI of a server that
// never answers>; dds <busy dds.ps URI> <dds.ps URI that nobody publishes>
// (the most-recent-value read, which returns at once with a value); opcua
// <busy opc.ps URI>. Says "<case> took <microseconds> signals <count>" for
// each, then "done" (or "lost samples", "<case> did not time out: <what>").
//
//   publish <vyn.ps|dds.ps|opc.ps URI>
// publishes a sample every millisecond for two minutes at most.
//
//   silent <port>
// a raw ZeroMQ ROUTER on 127.0.0.1:<port> that takes every request and never
// answers, for two minutes at most; says "ready".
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
#include <tavo/rr/qos/ReplyTime.hpp>

#include <signal.h>
#include <sys/time.h>

#include <zmq.hpp>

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

#include "endings/ProgramLines.hpp"

namespace {

namespace ps = quon::tavo::ps;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;

constexpr auto SAMPLE_BOUND = std::chrono::seconds(20);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

using kesh::endings::say;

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

const itimerval EVERY_TENTH_MS{{0, 100}, {0, 100}};

// One timed case: says how long `wait` took and how many signals came
// meanwhile; true when it ran out its time-out.
bool timed(const std::string& name, const std::function<void()>& wait) {
    const long before = signals.load();
    const auto start = Clock::now();
    try {
        wait();
    } catch (const quon::tavo::TimeoutException&) {
        // The call's own way of running out its time-out.
    } catch (const std::exception& e) {
        say(name + " did not time out: " + e.what());
        return false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    say(name + " took " + std::to_string(took.count()) + " signals " + std::to_string(signals.load() - before));
    return true;
}

template <class T>
int timeouts(const std::string& binding, std::chrono::milliseconds timeout, char** uris) {
    const Uri busy(uris[0]);
    // Each subscriber its own, so that no read takes what another waits for.
    Heard<T> heard(uris[0]);
    auto polled = factory().getSubscriber<T>(busy, {}, PROPERTIES);
    auto subscription = polled->subscribe(ps::DataEventFilter<T>(), [](ps::Subscriber<T>&, const ps::DataEvent<T>&) {});
    std::unique_ptr<ps::MrvSubscriber<T>> latest =
        factory().getMrvSubscriber<T>(binding == "dds" ? Uri(uris[1]) : busy, {}, PROPERTIES);
    std::unique_ptr<keshif::GpCmdsSync> client;
    if (binding == "vyn") {
        client = factory().getClient<keshif::GpCmdsSync>(
            Uri(uris[1]), {std::make_shared<quon::tavo::rr::qos::ReplyTime>(timeout)});
    }
    for (const auto end = Clock::now() + SAMPLE_BOUND; heard.count.load() == 0 && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (heard.count.load() == 0) {
        say("lost samples");
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = &counted;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    sigaction(SIGALRM, &action, nullptr);
    setitimer(ITIMER_REAL, &EVERY_TENTH_MS, nullptr);
    // A count that never comes: every read ends at its time-out.
    constexpr std::size_t NEVER = std::size_t{1} << 40;
    bool all = timed("readDataEvents", [&] {
        std::vector<std::shared_ptr<ps::DataEvent<T>>> events;
        heard.subscriber->readDataEvents(ps::DataEventFilter<T>(), events, NEVER, timeout);
    });
    all = timed("poll", [&] { polled->poll(0, timeout); }) && all;
    all = timed("readMostRecent", [&] { latest->readMostRecent(timeout); }) && all;
    if (client) all = timed("call", [&] { client->StopControlling(); }) && all;
    const itimerval stop{};
    setitimer(ITIMER_REAL, &stop, nullptr);
    if (all) say("done");
    return 0;
}

int publish(const std::string& uri) {
    const bool opcua = uri.rfind("opc.ps:", 0) == 0;
    const auto end = Clock::now() + std::chrono::minutes(2);
    const auto each = [&](auto publisher) {
        for (int i = 0; Clock::now() < end; ++i) {
            auto sample = publisher->createDataEntity();
            fill(*sample, i);
            try {
                publisher->publish(*sample, std::chrono::seconds(1));
            } catch (const quon::tavo::TavoException&) {
                // A sample that did not go: the next one follows.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    if (opcua) {
        each(factory().getPublisher<keshxolif::GpMeasurements>(Uri(uri), {}, PROPERTIES));
    } else {
        each(factory().getPublisher<keshif::XY>(Uri(uri)));
    }
    return 0;
}

int silent(const std::string& port) {
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.set(zmq::sockopt::rcvtimeo, 100);
    router.bind("tcp://127.0.0.1:" + port);
    say("ready");
    for (const auto end = Clock::now() + std::chrono::minutes(2); Clock::now() < end;) {
        zmq::message_t message;
        (void)router.recv(message);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "threads" && argc == 7) return threads(argv + 2);
    if (mode == "storm" && argc >= 5) return storm(argv[2], std::stoi(argv[3]), argv + 4);
    if (mode == "timeouts" && argc >= 5) {
        const std::string binding = argv[2];
        const std::chrono::milliseconds timeout(std::stol(argv[3]));
        if (binding == "opcua") return timeouts<keshxolif::GpMeasurements>(binding, timeout, argv + 4);
        if (argc >= 6) return timeouts<keshif::XY>(binding, timeout, argv + 4);
    }
    if (mode == "publish" && argc == 3) return publish(argv[2]);
    if (mode == "silent" && argc == 3) return silent(argv[2]);
    std::fprintf(stderr,
                 "usage: %s threads <vyn.ps> <vyn.rr service> <vyn.rr server> <dds.ps> <opc.ps>\n"
                 "       %s storm <vyn|dds|opcua> <seconds> <URI>...\n"
                 "       %s timeouts <vyn|dds|opcua> <milliseconds> <URI>...\n"
                 "       %s publish <URI>\n"
                 "       %s silent <port>\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
