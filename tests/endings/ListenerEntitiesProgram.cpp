// A program whose listener, on a thread of the middleware, makes every kind
// of entity and lets go of every kind made beforehand: DDS and vyn for a
// sample of another process (a peer publishing the topic), OPC UA for a
// change the server reports to a subscriber in monitor mode, on the client's
// I/O thread. Arguments: the topic the listener hears (dds.ps://, vyn.ps://
// or opc.ps://), where this process publishes what its listener makes, where
// it publishes what it made beforehand and, for vyn, the URI of a service of
// keshif's GpCmds that answers at once (in another process).
//
// The first listener call says, each on a line of its own and with the
// milliseconds it took, what became of each try: "made <kind> in <ms> ms",
// or "refused <kind> in <ms> ms: <what>" for a TavoException ("failed ...:
// <what>" for any other), for a publisher, a subscriber, a most-recent-value
// subscriber, and an instance publisher (DDS) or a client (vyn); then
// "closed <kind> in <ms> ms" (close() and destruction) or "destroyed <kind>
// ..." (destruction alone) for each kind made beforehand; over vyn then
// "answered call ..." or "refused call ...: <what>" for a call of a blocking
// client without a reply time; over OPC UA "published sample ..." for a
// publish with the publisher it made; and at last "returned from the
// listener in <ms> ms". main() then says "carried <kind>" (or "lost <kind>:
// <why>") for each kind the listener made, once it has carried a sample, and
// for a subscriber made after the listener; "longest later listener call
// returned in <ms> ms" (of the calls after the first) once no listener runs
// any more; "ended" before it returns 0.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ProgramLines.hpp"
#include "SameProcess.hpp"

namespace ps = quon::tavo::ps;
using keshif::GpXY;
using quon::tavo::Uri;
using kesh::endings::awaitListener;
using kesh::endings::Clock;
using kesh::endings::msSince;
using kesh::endings::say;
using kesh::endings::timed;
using kesh::endings::took;
using std::chrono::milliseconds;
using KeyedDelegator = ps::DdsPublisherDelegator<GpXY, kesh::ddstest::KeyedGpXY>;

namespace {

constexpr auto kSampleBound = std::chrono::seconds(10);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

// The value of one field, which each check sets and looks for.
void setValue(keshif::XY& sample, double value) {
    sample.setX(value);
    sample.setY(-value);
}
double valueOf(const keshif::XY& sample) { return sample.getX(); }
void setValue(keshxolif::GpMeasurements& sample, double value) {
    sample.setSensorArmA_Azimuth_Feedback_Pos_Actual(value);
}
double valueOf(const keshxolif::GpMeasurements& sample) { return sample.getSensorArmA_Azimuth_Feedback_Pos_Actual(); }

template <class T>
bool receives(ps::Subscriber<T>& subscriber, const std::function<bool(const T&)>& wanted) {
    for (const auto end = Clock::now() + kSampleBound; Clock::now() < end;) {
        std::vector<std::shared_ptr<ps::DataEvent<T>>> events;
        subscriber.readDataEvents(ps::DataEventFilter<T>(), events, 100, milliseconds(50));
        for (const auto& event : events) {
            if (event->hasValidData() && wanted(*event->getData())) return true;
        }
    }
    return false;
}

void carried(const std::string& kind, bool yes, const std::string& otherwise) {
    say(yes ? "carried " + kind : "lost " + kind + ": " + otherwise);
}

struct Uris {
    Uri heard;
    Uri made;
    Uri before;
    std::string service;
};

// What the listener lets go of, made before it runs, and what it makes.
template <class T>
struct Entities {
    std::unique_ptr<ps::Publisher<T>> publisher;
    std::unique_ptr<ps::Subscriber<T>> subscriber;
    std::unique_ptr<ps::Subscription> subscription;
    std::unique_ptr<ps::MrvSubscriber<T>> latest;
    // DDS: an instance publisher of a keyed type, with the publisher it came from.
    std::unique_ptr<KeyedDelegator> keyedParent;
    std::unique_ptr<ps::InstancePublisher<GpXY>> instance;
    // vyn.
    std::unique_ptr<keshif::GpCmdsAsync> client;
};

template <class T>
int run(const std::string& middleware, const Uris& uris) {
    const bool dds = middleware == "dds";
    const bool vyn = middleware == "vyn";
    const bool opcua = middleware == "opcua";
    // Monitor mode, quick to sample, and the client's wait for the server's
    // answer that the test's bound of the OPC UA makes is (KESH_OPCUA_WAIT_MS);
    // keys of the other middlewares are left alone.
    const quon::tavo::Tavo::Properties properties{{"opc.ps.pollingPeriodMs", "50"},
                                                  {"opc.ua.connectTimeoutMs", std::to_string(KESH_OPCUA_WAIT_MS)}};
    Entities<T> before;
    Entities<T> made;
    std::unique_ptr<keshif::GpCmdsSync> caller;

    before.publisher = factory().getPublisher<T>(uris.before, {}, properties);
    before.subscriber = factory().getSubscriber<T>(uris.heard, {}, properties);
    before.subscription =
        before.subscriber->subscribeAsync(ps::DataEventFilter<T>(), [](ps::Subscriber<T>&, const ps::DataEvent<T>&) {});
    before.latest = factory().getMrvSubscriber<T>(uris.heard, {}, properties);
    std::shared_ptr<quon::tavo::DdsTavo> ddsTavo;
    if (dds) {
        ddsTavo = std::make_shared<quon::tavo::DdsTavo>();
        const Uri keyed(uris.before.string() + "/keyed");
        before.keyedParent.reset(dynamic_cast<KeyedDelegator*>(KeyedDelegator::create(ddsTavo, keyed, {}, {})));
        before.instance = before.keyedParent->createInstancePublisher(*before.keyedParent->createDataEntity());
    }
    if (vyn) {
        const Uri service(uris.service);
        before.client = factory().getClient<keshif::GpCmdsAsync>(service);
        // Without a reply time: the call waits for its reply as long as it takes.
        caller = factory().getClient<keshif::GpCmdsSync>(service);
        if (before.client->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready ||
            caller->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
            say("the service did not answer its clients");
            return 1;
        }
        // The service answers at once outside a listener.
        caller->StopControlling();
    }

    std::atomic<bool> first{false};
    std::atomic<bool> returned{false};
    std::atomic<long long> longest{0};
    const double published = 4242.0 + (std::rand() % 1000);
    auto listening = factory().getSubscriber<T>(uris.heard, {}, properties);
    auto subscription = listening->subscribeAsync(ps::DataEventFilter<T>(), [&](ps::Subscriber<T>&,
                                                                                const ps::DataEvent<T>&) {
        const auto start = Clock::now();
        // The first call's steps are timed on their own lines.
        const bool firstCall = !first.exchange(true);
        if (firstCall) {
            timed("made", "publisher", [&] { made.publisher = factory().getPublisher<T>(uris.made, {}, properties); });
            if (dds) {
                timed("made", "instance publisher", [&] {
                    made.instance =
                        before.keyedParent->createInstancePublisher(*before.keyedParent->createDataEntity());
                });
            }
            timed("made", "subscriber",
                  [&] { made.subscriber = factory().getSubscriber<T>(uris.heard, {}, properties); });
            timed("made", "most-recent-value subscriber",
                  [&] { made.latest = factory().getMrvSubscriber<T>(uris.heard, {}, properties); });
            if (vyn) {
                timed("made", "client",
                      [&] { made.client = factory().getClient<keshif::GpCmdsAsync>(Uri(uris.service)); });
            }
            if (opcua && made.publisher) {
                timed("published", "sample", [&] {
                    auto sample = made.publisher->createDataEntity();
                    setValue(*sample, published);
                    made.publisher->publish(*sample, milliseconds(KESH_OPCUA_WAIT_MS));
                });
            }
            timed("closed", "publisher", [&] {
                before.publisher->close();
                before.publisher.reset();
            });
            if (dds) {
                timed("closed", "instance publisher", [&] {
                    before.instance->close();
                    before.instance.reset();
                    // Its publisher goes without close().
                    before.keyedParent.reset();
                });
            }
            timed("destroyed", "subscription", [&] { before.subscription.reset(); });
            timed("closed", "subscriber", [&] {
                before.subscriber->close();
                before.subscriber.reset();
            });
            timed("destroyed", "most-recent-value subscriber", [&] { before.latest.reset(); });
            if (vyn) {
                timed("closed", "client", [&] {
                    before.client->close();
                    before.client.reset();
                });
                timed("answered", "call", [&] { return caller->StopControlling(); });
            }
            say("returned from the listener" + took(start));
            returned = true;
        }
        const long long ms = msSince(start);
        for (long long seen = longest; !firstCall && ms > seen && !longest.compare_exchange_weak(seen, ms);) {
        }
    });

    awaitListener(returned);

    if (made.subscriber) {
        carried("subscriber", receives<T>(*made.subscriber, [](const T&) { return true; }), "no sample came");
    }
    if (made.latest) {
        bool value = false;
        for (const auto end = Clock::now() + kSampleBound; !value && Clock::now() < end;) {
            value = !made.latest->readMostRecent(milliseconds(100)).empty();
        }
        carried("most-recent-value subscriber", value, "no value came");
    }
    if (made.publisher) {
        // A subscriber of its topic, made here, receives what it publishes now.
        auto checker = factory().getSubscriber<T>(uris.made, {}, properties);
        auto sample = made.publisher->createDataEntity();
        const double value = published + 1;
        setValue(*sample, value);
        bool arrived = false;
        for (const auto end = Clock::now() + kSampleBound; !arrived && Clock::now() < end;) {
            made.publisher->publish(*sample, std::chrono::seconds(1));
            std::vector<std::shared_ptr<ps::DataEvent<T>>> events;
            checker->readDataEvents(ps::DataEventFilter<T>(), events, 100, milliseconds(100));
            for (const auto& event : events) {
                arrived = arrived || (event->hasValidData() && valueOf(*event->getData()) == value);
            }
        }
        carried("publisher", arrived, "its sample did not arrive");
        checker->close();
    }
    if (made.instance) {
        auto sample = made.instance->createDataEntity();
        made.instance->publish(*sample, std::chrono::seconds(1));
        carried("instance publisher", true, "");
    }
    if (made.client) {
        auto answer = made.client->StopControlling();
        const bool ready = answer.wait_for(boost::chrono::seconds(10)) == boost::future_status::ready;
        carried("client", ready && !answer.has_exception(), ready ? "its call failed" : "its call was not answered");
    }
    {
        auto afterwards = factory().getSubscriber<T>(uris.heard, {}, properties);
        carried("subscriber made afterwards", receives<T>(*afterwards, [](const T&) { return true; }),
                "no sample came");
    }

    subscription.reset();
    listening->close();
    say("longest later listener call returned in " + std::to_string(longest.load()) + " ms");
    say("ended");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s <heard URI> <made URI> <before URI> [<GpCmds service URI>]\n", argv[0]);
        return 2;
    }
    const std::string heard = argv[1];
    const std::string middleware = heard.rfind("dds.", 0) == 0 ? "dds" : heard.rfind("vyn.", 0) == 0 ? "vyn" : "opcua";
    const Uris uris{Uri(argv[1]), Uri(argv[2]), Uri(argv[3]), argc == 5 ? argv[4] : ""};
    std::srand(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    try {
        if (middleware == "opcua") return run<keshxolif::GpMeasurements>(middleware, uris);
        return run<keshif::XY>(middleware, uris);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
