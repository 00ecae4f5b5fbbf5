// A program whose listener, on a thread of one middleware, closes entities of
// every binding: a DDS publisher whose reliable reader (another process) has
// stopped answering, a DDS subscriber, a vyn publisher, a vyn subscriber, a
// vyn client and a vyn server. Arguments: the kind of listener ("dds" and
// "vyn" for a subscriber's listener of another process's samples, "opcua"
// for an OPC UA subscriber told of the server's value, "connection" for the
// connection listener of a vyn client told that its server has gone), the
// URI it hears (for "connection", that of a GpCmds service in a process of
// its own, which the test ends once the program says "listening"), the DDS
// domain, two
// free ports (the vyn publisher's and the server's) and the URI of a GpCmds
// service in another process for the vyn client.
//
// It publishes one sample of XY on dds.ps://<domain>/kesh/close/XY, says
// "published" and reads a line from its input: the test stops the reader
// meanwhile, so the next sample stays unacknowledged. The first listener
// call then says "closed <entity> in <ms> ms" for each entity, then
// "returned from the listener in <ms> ms"; main() says "ended" before it
// returns 0.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/RrEntity.hpp>
#include <tavo/rr/Server.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using kesh::endings::awaitListener;
using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::took;
using std::chrono::milliseconds;

namespace {

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

// Closes the entity and drops it, on the listener's thread, and says how
// long that took.
template <class Entity>
void closeAndDrop(const std::string& name, Entity& entity) {
    kesh::endings::timed("closed", name, [&entity] {
        entity->close();
        entity.reset();
    });
}

struct Entities {
    std::unique_ptr<ps::Publisher<XY>> stalled;
    std::unique_ptr<ps::Subscriber<XY>> ddsSubscriber;
    std::unique_ptr<ps::Publisher<XY>> vynPublisher;
    std::unique_ptr<ps::Subscriber<XY>> vynSubscriber;
    std::unique_ptr<keshif::GpCmdsAsync> client;
    std::shared_ptr<quon::tavo::rr::Server> server;

    void closeAll() {
        closeAndDrop("DDS publisher", stalled);
        closeAndDrop("DDS subscriber", ddsSubscriber);
        closeAndDrop("vyn publisher", vynPublisher);
        closeAndDrop("vyn subscriber", vynSubscriber);
        closeAndDrop("vyn client", client);
        closeAndDrop("vyn server", server);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: %s dds|vyn|opcua|connection <heard URI> <DDS domain> <port> <server port> <service URI>\n",
                     argv[0]);
        return 2;
    }
    const std::string kind = argv[1];
    const std::string heard = argv[2];
    const std::string domain = argv[3];
    const std::string port = argv[4];
    const std::string serverPort = argv[5];
    const Uri service(argv[6]);
    try {
        Entities entities;
        // Its release waits 2 s for the stopped reader: far longer than a
        // close in a listener may take, and not the 5 s of the default.
        entities.stalled = factory().getPublisher<XY>(Uri("dds.ps://" + domain + "/kesh/close/XY"), {},
                                                      {{"dds.wait_for_ack.timeout_ms", "2000"}});
        auto value = entities.stalled->createDataEntity();
        value->setX(1.0);
        value->setY(2.0);
        entities.stalled->publish(*value, milliseconds(0));
        say("published");
        std::string line;
        if (!std::getline(std::cin, line)) return 1;
        // Stays unacknowledged: the reader no longer answers.
        entities.stalled->publish(*value, milliseconds(0));
        entities.ddsSubscriber = factory().getSubscriber<XY>(Uri("dds.ps://" + domain + "/kesh/close/other"), {}, {});
        const std::string vyn = "vyn.ps://127.0.0.1:" + port + "/kesh/close/XY";
        entities.vynPublisher = factory().getPublisher<XY>(Uri(vyn), {}, {});
        entities.vynSubscriber = factory().getSubscriber<XY>(Uri(vyn), {}, {});
        entities.client = factory().getClient<keshif::GpCmdsAsync>(service);
        if (entities.client->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
            say("the service did not answer");
            return 1;
        }
        entities.server = factory().getServer(Uri("vyn.rr://127.0.0.1:" + serverPort));

        std::atomic<bool> first{false};
        std::atomic<bool> returned{false};
        const auto once = [&] {
            if (first.exchange(true)) return;
            const auto start = Clock::now();
            entities.closeAll();
            say("returned from the listener" + took(start));
            returned = true;
        };
        std::unique_ptr<ps::Subscriber<XY>> listening;
        std::unique_ptr<ps::Subscriber<keshxolif::GpMeasurements>> measurements;
        std::unique_ptr<ps::Subscription> subscription;
        std::unique_ptr<keshif::GpCmdsAsync> watched;
        quon::tavo::rr::ListenerRegistration registration;
        if (kind == "opcua") {
            // Monitor mode: the server reports the value it holds at once.
            measurements = factory().getSubscriber<keshxolif::GpMeasurements>(Uri(heard), {},
                                                                              {{"opc.ps.pollingPeriodMs", "50"}});
            subscription = measurements->subscribeAsync(
                ps::DataEventFilter<keshxolif::GpMeasurements>(),
                [&](ps::Subscriber<keshxolif::GpMeasurements>&, const ps::DataEvent<keshxolif::GpMeasurements>&) {
                    once();
                });
        } else if (kind == "connection") {
            // Told when its server goes, which the test ends once this says
            // "listening".
            watched = factory().getClient<keshif::GpCmdsAsync>(Uri(heard));
            if (watched->asyncConnect().wait_for(boost::chrono::seconds(10)) != boost::future_status::ready) {
                say("the watched service did not answer");
                return 1;
            }
            // Registered before the test may end the server: a listener
            // registered after the loss would never hear it.
            registration = watched->registerConnectionListener([&](bool) { once(); });
            say("listening");
        } else {
            listening = factory().getSubscriber<XY>(Uri(heard), {}, {});
            subscription = listening->subscribeAsync(ps::DataEventFilter<XY>(),
                                                     [&](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) { once(); });
        }
        awaitListener(returned);
        subscription.reset();
        say("ended");
        return 0;
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
