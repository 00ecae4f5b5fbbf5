// A program whose listener is still running when the program ends, and acts
// once the end has begun: it waits inside its first call until main() has
// returned or another thread has called exit(), sleeps a second (the end is
// then waiting for it) and makes a subscriber of each URI it is given, or
// calls a vyn client of keshif's GpCmds made beforehand: a blocking client,
// or in a vyn listener (where a blocking call is refused whenever it comes)
// an asynchronous one, whose future it does not wait for. The entities stay
// open, as a program that does not close them leaves them.
//   <return|exit> <heard URI> make <URI>...
//   <return|exit> <heard URI> call <GpCmds service URI>
// The heard URI is a topic of another process (dds.ps://, vyn.ps://) or an
// OPC UA entity (opc.ps://, keshxolif's GpMeasurements, reported by the
// server, which this program changes until its listener hears it on the
// plug-in's thread). Says "listening" at the listener's first call, "ending" as main()
// returns 3 or its other thread calls exit(4), then, for each try, "made
// <middleware> subscriber in <ms> ms" (DDS, vyn, OPC UA), "answered call in
// <ms> ms", or "refused <what> in <ms> ms: <why>" for a TavoException, and
// "returned from the listener".
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::timed;
using kesh::endings::took;
using quon::tavo::Uri;

namespace {

constexpr int RETURNED_STATUS = 3;
constexpr int EXIT_STATUS = 4;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

bool opcua(const std::string& uri) { return uri.rfind("opc.", 0) == 0; }

const quon::tavo::Tavo::Properties properties{{"opc.ps.pollingPeriodMs", "50"}};

const std::thread::id mainThread = std::this_thread::get_id();
std::atomic<bool> claimed{false};  // by the listener's first call
std::atomic<bool> listening{false};
std::atomic<bool> ended{false};

// What the program leaves open, never destroyed (and so no leak to the leak
// checker): the end of the program finds it as it is.
std::vector<std::shared_ptr<void>>& leftOpen() {
    static auto* const left = new std::vector<std::shared_ptr<void>>();
    return *left;
}

// Made in the listener, left open.
template <class T>
void makeSubscriber(const std::string& uri) {
    const std::string kind = uri.rfind("dds.", 0) == 0 ? "DDS" : uri.rfind("vyn.", 0) == 0 ? "vyn" : "OPC UA";
    timed("made", kind + " subscriber",
          [&] { leftOpen().emplace_back(factory().getSubscriber<T>(Uri(uri), {}, properties)); });
}

// A value the OPC UA server has not reported yet.
void change(keshxolif::GpMeasurements& sample) {
    static double value = 0;
    sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(++value);
}
void change(keshif::XY&) {}

struct Callers {
    std::unique_ptr<keshif::GpCmdsSync> blocking;
    std::unique_ptr<keshif::GpCmdsAsync> asynchronous;
};

// What a call gives: its answer, or what the future failed with at once.
std::string call(Callers& callers) {
    if (callers.blocking) return callers.blocking->StopControlling();
    auto answer = callers.asynchronous->StopControlling();
    if (answer.is_ready() && answer.has_exception()) answer.get();
    return answer.is_ready() ? answer.get() : "pending";
}

template <class T>
std::unique_ptr<ps::Subscription> listen(ps::Subscriber<T>& subscriber, const std::vector<std::string>& made,
                                         Callers* callers) {
    return subscriber.subscribeAsync(ps::DataEventFilter<T>(), [made, callers](ps::Subscriber<T>&,
                                                                               const ps::DataEvent<T>&) {
        // Not a call inside subscribeAsync, for the events it had queued
        // (OPC UA's first value): that would hold main() up.
        if (std::this_thread::get_id() == mainThread || claimed.exchange(true)) return;
        // Said before main() may see it and say "ending".
        say("listening");
        listening = true;
        const auto start = Clock::now();
        while (!ended && Clock::now() < start + kesh::endings::LISTENER_BOUND) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Well inside the end's wait for listener calls (2 s).
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const auto acting = Clock::now();
        if (callers != nullptr) timed("answered", "call", [callers] { return call(*callers); });
        for (const auto& uri : made) {
            if (opcua(uri)) {
                makeSubscriber<keshxolif::GpMeasurements>(uri);
            } else {
                makeSubscriber<keshif::XY>(uri);
            }
        }
        say("returned from the listener" + took(acting));
    });
}

template <class T>
int run(const std::string& end, const std::string& heard, const std::vector<std::string>& made,
        const std::string& service) {
    std::unique_ptr<Callers> callers;
    if (!service.empty()) {
        callers = std::make_unique<Callers>();
        bool connected = false;
        if (heard.rfind("vyn.", 0) == 0) {
            callers->asynchronous = factory().getClient<keshif::GpCmdsAsync>(Uri(service));
            connected = callers->asynchronous->asyncConnect().wait_for(boost::chrono::seconds(10)) ==
                        boost::future_status::ready;
        } else {
            callers->blocking = factory().getClient<keshif::GpCmdsSync>(Uri(service));
            connected =
                callers->blocking->asyncConnect().wait_for(boost::chrono::seconds(10)) == boost::future_status::ready;
        }
        if (!connected) {
            say("the service did not answer its client");
            return 1;
        }
        // The service answers at once outside a listener.
        call(*callers);
    }
    auto subscriber = factory().getSubscriber<T>(Uri(heard), {}, properties);
    auto subscription = listen(*subscriber, made, callers.get());
    std::unique_ptr<ps::Publisher<T>> changer;
    if constexpr (std::is_same_v<T, keshxolif::GpMeasurements>) changer = factory().getPublisher<T>(Uri(heard));
    for (const auto bound = Clock::now() + std::chrono::seconds(30); !listening && Clock::now() < bound;) {
        if (changer) {
            auto sample = changer->createDataEntity();
            change(*sample);
            changer->publish(*sample, std::chrono::seconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(changer ? 50 : 5));
    }
    if (changer) changer->close();
    if (!listening) {
        say("the listener was not called");
        return 1;
    }
    // Left open: the end of the program closes them.
    leftOpen().emplace_back(std::move(subscription));
    leftOpen().emplace_back(std::move(subscriber));
    leftOpen().emplace_back(std::move(callers));
    say("ending");
    if (end == "exit") {
        std::thread([] {
            ended = true;
            std::exit(EXIT_STATUS);
        }).detach();
        std::this_thread::sleep_for(kesh::endings::LISTENER_BOUND);
        say("exit() did not end the program");
        std::_Exit(1);
    }
    ended = true;
    return RETURNED_STATUS;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 3 || (args[0] != "return" && args[0] != "exit") || (args[2] != "make" && args[2] != "call") ||
        (args[2] == "call" && args.size() != 4)) {
        std::fprintf(stderr, "usage: %s return|exit <heard URI> make <URI>... | call <service URI>\n", argv[0]);
        return 2;
    }
    const std::vector<std::string> made = args[2] == "make" ? std::vector<std::string>(args.begin() + 3, args.end())
                                                            : std::vector<std::string>();
    const std::string service = args[2] == "call" ? args[3] : "";
    try {
        if (opcua(args[1])) return run<keshxolif::GpMeasurements>(args[0], args[1], made, service);
        return run<keshif::XY>(args[0], args[1], made, service);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
