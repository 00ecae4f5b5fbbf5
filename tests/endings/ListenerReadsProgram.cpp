// A program whose listener, on a thread of the middleware, reads: each kind
// of read, of the subscriber whose listener it is and of another one whose
// samples a peer keeps publishing, with a time-out, with a count, and (event
// reads) with both; then the most recent value of both topics with a
// time-out. Arguments: the topic the listener hears and the other topic
// (both dds.ps:// or both vyn.ps://, published by peer processes), then
// "remote" for a listener of another process's samples, or "write" (DDS) for
// one that a publish of this process calls: the program publishes the heard
// topic itself until its listener has run.
//
// The first listener call says, a line for each read and with the
// milliseconds it took, "returned <read> of <same|other> in <ms> ms: <count>"
// or "refused <read> of <same|other> in <ms> ms: <what>" (a TavoException),
// then "returned from the listener in <ms> ms"; main() then says "ended"
// before it returns 0.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using kesh::endings::awaitListener;
using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::timed;
using kesh::endings::took;
using std::chrono::milliseconds;

namespace {

// What each waiting read asks for: long enough to tell a wait from none.
constexpr milliseconds kWait{1000};

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

ps::DataEventFilter<XY> eventsOf(const std::set<ps::InstanceEvent>& kinds) {
    ps::DataEventFilter<XY> filter;
    filter.setInstanceEvents(kinds);
    return filter;
}

// Every kind of read of `subscriber`, named after `which`.
void readAll(ps::Subscriber<XY>& subscriber, const std::string& which) {
    const ps::DataEventFilter<XY> all;
    const auto events = [&](std::size_t count, milliseconds timeout) {
        return [&subscriber, &all, count, timeout] {
            std::vector<std::shared_ptr<ps::DataEvent<XY>>> read;
            return subscriber.readDataEvents(all, read, count, timeout);
        };
    };
    timed("returned", "readDataEvents with a time-out of " + which, events(0, kWait));
    timed("returned", "readDataEvents with a count and a time-out of " + which, events(5, kWait));
    timed("returned", "readDataEvents with a count of " + which, events(5, milliseconds(0)));
    timed("returned", "poll with a time-out of " + which, [&] { return subscriber.poll(0, kWait); });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <heard URI> <other URI> remote|write\n", argv[0]);
        return 2;
    }
    const Uri heard(argv[1]);
    const Uri other(argv[2]);
    const bool write = std::string(argv[3]) == "write";
    try {
        auto otherSubscriber = factory().getSubscriber<XY>(other, {}, {});
        // A synchronous subscription for poll to serve.
        auto served = otherSubscriber->subscribe(ps::DataEventFilter<XY>(),
                                                 [](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {});
        auto heardLatest = factory().getMrvSubscriber<XY>(heard, {}, {});
        auto otherLatest = factory().getMrvSubscriber<XY>(other, {}, {});
        auto listening = factory().getSubscriber<XY>(heard, {}, {});
        auto servedToo = listening->subscribe(eventsOf({ps::REMOVED}),
                                              [](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {});
        std::atomic<bool> first{false};
        std::atomic<bool> returned{false};
        auto subscription = listening->subscribeAsync(
            eventsOf({ps::CREATED, ps::UPDATED}),
            [&](ps::Subscriber<XY>& same, const ps::DataEvent<XY>&) {
                if (first.exchange(true)) return;
                const auto start = Clock::now();
                readAll(same, "same");
                readAll(*otherSubscriber, "other");
                timed("returned", "readMostRecent with a time-out of same",
                      [&] { return heardLatest->readMostRecent(kWait).size(); });
                timed("returned", "readMostRecent with a time-out of other",
                      [&] { return otherLatest->readMostRecent(kWait).size(); });
                say("returned from the listener" + took(start));
                returned = true;
            });
        std::unique_ptr<ps::Publisher<XY>> publisher;
        std::shared_ptr<XY> value;
        if (write) {
            publisher = factory().getPublisher<XY>(heard, {}, {});
            value = publisher->createDataEntity();
            value->setX(1.0);
            value->setY(2.0);
        }
        awaitListener(returned, [&] {
            if (publisher && !first) publisher->publish(*value, milliseconds(0));
        });
        subscription.reset();
        listening->close();
        say("ended");
        return 0;
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
