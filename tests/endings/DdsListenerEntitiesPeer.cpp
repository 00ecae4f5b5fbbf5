// A program whose DDS listeners let go of entities, or make them, inside a
// write of this process: Fast DDS hands a sample to the readers of its own
// process on the writing thread, inside the write. Arguments: the DDS domain,
// then what the listeners do.
//
// "destroy" / "destroy-exit": a listener of topic a, called by the write of
// main(), closes that publisher and destroys every other entity of the
// process: another queued subscriber of a and its subscription, a
// most-recent-value subscriber of a, its own subscription and subscriber, a
// publisher, a queued and a most-recent-value subscriber of topic b (which a
// thread of its own keeps writing) and an instance publisher with the
// publisher it was made from. The subscription of b goes first, while its
// callback, inside a write of the other thread, waits to write to a. It says "closed <milliseconds>" once it is
// done; "destroy-exit" then calls exit(0) there. main() says "ended" once
// it has stopped publishing.
//
// "make": four threads write four topics; once every thread is inside the
// listener that its write called, each closes the next topic's publisher and
// makes a new one for it, and the first also tries a subscriber, a
// most-recent-value subscriber and an instance publisher. Each attempt says
// "made <kind>" or "refused <kind>: <what>"; "ended" once every thread has
// stopped.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SameProcess.hpp"

namespace ps = quon::tavo::ps;
using keshif::GpXY;
using keshif::XY;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using KeyedDelegator = ps::DdsPublisherDelegator<GpXY, kesh::ddstest::KeyedGpXY>;

namespace {

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void subscribeToAll(ps::Subscriber<XY>& subscriber, std::unique_ptr<ps::Subscription>& into,
                    std::function<void()> onSample) {
    into = subscriber.subscribeAsync(ps::DataEventFilter<XY>(),
                                     [onSample = std::move(onSample)](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {
                                         onSample();
                                     });
}

// Publishes `value` until `done`, for at most 20 s: a reader may take a
// moment to match the writer. A publisher closed meanwhile refuses.
void publishUntil(ps::Publisher<XY>& publisher, const std::atomic<bool>& done) {
    auto value = publisher.createDataEntity();
    value->setX(1.0);
    for (const auto end = Clock::now() + std::chrono::seconds(20); !done && Clock::now() < end;) {
        try {
            publisher.publish(*value, milliseconds(0));
        } catch (const std::exception&) {
            // Closed by a listener meanwhile.
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// The entities of "destroy", as statics, so that exit() from the listener
// destroys what is left of them there.
struct Destroyed {
    std::unique_ptr<ps::Subscriber<XY>> own;
    std::unique_ptr<ps::Subscription> ownSubscription;
    std::unique_ptr<ps::Subscriber<XY>> other;
    std::unique_ptr<ps::Subscription> otherSubscription;
    std::unique_ptr<ps::MrvSubscriber<XY>> latest;
    std::unique_ptr<ps::Publisher<XY>> bWriter;
    std::unique_ptr<ps::Subscriber<XY>> bReader;
    std::unique_ptr<ps::Subscription> bSubscription;
    std::unique_ptr<ps::MrvSubscriber<XY>> bLatest;
    std::unique_ptr<KeyedDelegator> keyedParent;
    std::unique_ptr<ps::InstancePublisher<GpXY>> instance;
};
Destroyed destroyed;

int destroy(const std::string& domain, bool exitThere) {
    const Uri a("dds.ps://" + domain + "/listener/a");
    const Uri b("dds.ps://" + domain + "/listener/b");
    const Uri keyed("dds.ps://" + domain + "/listener/keyed");
    Destroyed& d = destroyed;
    std::atomic<bool> reached{false};
    std::atomic<bool> inside{false};
    std::atomic<bool> crossing{false};
    std::atomic<bool> feederDone{false};

    // Not statics: the feeding thread uses them while exit() runs.
    const auto writer = factory().getPublisher<XY>(a);
    const auto feeder = factory().getPublisher<XY>(b);
    const auto crossValue = writer->createDataEntity();
    d.own = factory().getSubscriber<XY>(a);
    d.other = factory().getSubscriber<XY>(a);
    subscribeToAll(*d.other, d.otherSubscription, [] {});
    d.latest = factory().getMrvSubscriber<XY>(a);
    d.bReader = factory().getSubscriber<XY>(b);
    // Called inside the feeding thread's writes: once the listener of a is
    // running, it writes to a as well, and waits there for main()'s write,
    // inside the dispatch whose subscription that listener closes.
    subscribeToAll(*d.bReader, d.bSubscription, [&] {
        if (!inside || crossing.exchange(true)) return;
        try {
            writer->publish(*crossValue, milliseconds(0));
        } catch (const std::exception&) {
            // Closed meanwhile.
        }
    });
    d.bLatest = factory().getMrvSubscriber<XY>(b);
    d.bWriter = factory().getPublisher<XY>(b);
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    d.keyedParent.reset(dynamic_cast<KeyedDelegator*>(KeyedDelegator::create(tavo, keyed, {}, {})));
    d.instance = d.keyedParent->createInstancePublisher(*d.keyedParent->createDataEntity());

    // A sample of another process (a test beside this one on the same domain)
    // comes on Fast DDS's own thread, outside any write: only main()'s counts.
    const std::thread::id writing = std::this_thread::get_id();
    subscribeToAll(*d.own, d.ownSubscription, [&, exitThere, writing] {
        if (std::this_thread::get_id() != writing || reached.exchange(true)) return;
        inside = true;
        for (const auto end = Clock::now() + std::chrono::seconds(1); !crossing && Clock::now() < end;) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        // Time for the feeding thread to reach the writer.
        std::this_thread::sleep_for(milliseconds(20));
        const auto start = Clock::now();
        d.bSubscription.reset();
        writer->close();
        d.otherSubscription.reset();
        d.other.reset();
        d.latest.reset();
        d.bWriter.reset();
        d.bReader.reset();
        d.bLatest.reset();
        d.instance.reset();
        d.keyedParent.reset();
        d.ownSubscription.reset();
        d.own.reset();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        say("closed " + std::to_string(took));
        if (exitThere) std::exit(0);
    });

    std::thread feeding([&feeder, &feederDone] { publishUntil(*feeder, feederDone); });
    publishUntil(*writer, reached);
    feederDone = true;
    feeding.join();
    say("ended");
    return reached ? 0 : 1;
}

// The first listener of "make" also tries the other kinds of entity.
void tryToMake(const std::string& kind, const std::function<void()>& make) {
    try {
        make();
        say("made " + kind);
    } catch (const std::exception& e) {
        say("refused " + kind + ": " + e.what());
    }
}

int make(const std::string& domain) {
    constexpr int count = 4;
    struct Topic {
        Uri uri;
        std::unique_ptr<ps::Subscriber<XY>> reader;
        std::unique_ptr<ps::Subscription> subscription;
        std::unique_ptr<ps::Publisher<XY>> writer;
        std::unique_ptr<ps::Publisher<XY>> made;
        std::atomic<std::thread::id> writing{};
        std::atomic<bool> done{false};
    };
    std::vector<Topic> topics(count);
    for (int i = 0; i < count; ++i) topics[i].uri = Uri("dds.ps://" + domain + "/listener/make/" + std::to_string(i));
    // Never closed: the instance publisher is tried from it.
    auto spare = factory().getPublisher<XY>(Uri("dds.ps://" + domain + "/listener/make/spare"));
    std::mutex mutex;
    std::condition_variable allInside;
    int inside = 0;
    for (int i = 0; i < count; ++i) {
        Topic& topic = topics[i];
        topic.reader = factory().getSubscriber<XY>(topic.uri);
        topic.writer = factory().getPublisher<XY>(topic.uri);
        subscribeToAll(*topic.reader, topic.subscription, [&, i] {
            // Only a sample of this process's write, as in "destroy".
            if (std::this_thread::get_id() != topics[i].writing.load() || topics[i].done.exchange(true)) return;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++inside;
                allInside.notify_all();
                allInside.wait_for(lock, std::chrono::seconds(10), [&] { return inside == count; });
            }
            Topic& next = topics[(i + 1) % count];
            next.writer->close();
            tryToMake("publisher", [&] { next.made = factory().getPublisher<XY>(next.uri); });
            if (i != 0) return;
            std::unique_ptr<ps::Subscriber<XY>> subscriber;
            tryToMake("subscriber", [&] { subscriber = factory().getSubscriber<XY>(next.uri); });
            std::unique_ptr<ps::MrvSubscriber<XY>> latest;
            tryToMake("most-recent-value subscriber", [&] { latest = factory().getMrvSubscriber<XY>(next.uri); });
            std::unique_ptr<ps::InstancePublisher<XY>> instance;
            tryToMake("instance publisher", [&] {
                instance = spare->createInstancePublisher(*spare->createDataEntity());
            });
        });
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&topics, i] {
            topics[i].writing = std::this_thread::get_id();
            publishUntil(*topics[i].writer, topics[i].done);
        });
    }
    for (auto& thread : threads) thread.join();
    say("ended");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string domain = argv[1];
    const std::string action = argv[2];
    if (action == "destroy" || action == "destroy-exit") return destroy(domain, action == "destroy-exit");
    if (action == "make") return make(domain);
    return 2;
}
