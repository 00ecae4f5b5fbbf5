// A program whose vyn listener runs on the program's own thread with its
// subscriber's queue held, for the samples already queued: those of a new
// asynchronous subscription ("subscribeAsync") or those that poll serves to
// a synchronous one ("poll"). Meanwhile its own publisher keeps sending the
// topic, numbered, so the poller has the subscriber's next sample to hand
// over all along. Arguments: the topic (vyn.ps://127.0.0.1:<port>/...), the
// URI of a service of keshif's GpCmds (in another process), and the mode.
//
// Says "listener on the calling thread" (or "... on another thread") at the
// first listener call, then a line with the milliseconds for each step of
// it: "heard other subscriber" (samples of a second subscriber of this
// process, which only the poller brings), "made most-recent-value
// subscriber", "made client" (each waits for the poller), "returned from the
// listener"; a step that fails says "failed <step> ...: <why>". main() then
// says "carried every sample in order" (or "lost samples: <what>") once the
// listened subscriber has had every sample from its first up to some sent
// after the listener returned, "carried most-recent-value subscriber",
// "carried client" (or "lost ...: <why>"), and "ended" before it returns 0.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using keshif::XY;
using kesh::endings::awaitListener;
using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::timed;
using kesh::endings::took;
using quon::tavo::Uri;
using std::chrono::milliseconds;

namespace {

constexpr auto kBound = std::chrono::seconds(10);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

// Counts what a subscriber's listener hears, for a thread that waits for it.
class Counter {
public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    long now() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    bool reaches(long count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kBound, [&] { return count_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    long count_ = 0;
};

// The numbers the listened subscriber has had, in the order they came.
class Seen {
public:
    void add(long number) {
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.push_back(number);
    }
    bool has(long number) {
        std::lock_guard<std::mutex> lock(mutex_);
        return !numbers_.empty() && numbers_.back() >= number;
    }
    // Empty when every number follows the one before it.
    std::string gaps() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string found;
        for (std::size_t i = 1; i < numbers_.size(); ++i) {
            if (numbers_[i] != numbers_[i - 1] + 1) {
                found += " " + std::to_string(numbers_[i]) + " after " + std::to_string(numbers_[i - 1]);
            }
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<long> numbers_;
};

int run(const Uri& topic, const Uri& service, bool poll) {
    auto publisher = factory().getPublisher<XY>(topic, {}, {});
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        const auto sample = publisher->createDataEntity();
        while (!stop) {
            sample->setX(static_cast<double>(sent + 1));
            sample->setY(0.0);
            publisher->publish(*sample, milliseconds(0));
            ++sent;
            std::this_thread::sleep_for(milliseconds(5));
        }
    });
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            thread.join();
        }
    } join{stop, sending};

    auto listened = factory().getSubscriber<XY>(topic, {}, {});
    auto other = factory().getSubscriber<XY>(topic, {}, {});
    Counter heard;
    auto counting = other->subscribeAsync(ps::DataEventFilter<XY>(),
                                          [&](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) { heard.add(); });

    Seen seen;
    std::unique_ptr<ps::MrvSubscriber<XY>> latest;
    std::unique_ptr<keshif::GpCmdsAsync> client;
    std::atomic<bool> first{false};
    std::atomic<bool> returned{false};
    const auto caller = std::this_thread::get_id();
    const auto listener = [&](ps::Subscriber<XY>&, const ps::DataEvent<XY>& event) {
        if (event.hasValidData()) seen.add(static_cast<long>(event.getData()->getX()));
        if (first.exchange(true)) return;
        const auto start = Clock::now();
        say(std::string("listener on ") + (std::this_thread::get_id() == caller ? "the calling" : "another") +
            " thread");
        timed("heard", "other subscriber", [&] {
            if (!heard.reaches(heard.now() + 5)) throw std::runtime_error("no sample came");
        });
        timed("made", "most-recent-value subscriber", [&] { latest = factory().getMrvSubscriber<XY>(topic, {}, {}); });
        timed("made", "client", [&] { client = factory().getClient<keshif::GpCmdsAsync>(service); });
        say("returned from the listener" + took(start));
        returned = true;
    };

    std::unique_ptr<ps::Subscription> served;
    if (poll) served = listened->subscribe(ps::DataEventFilter<XY>(), listener);
    // One sample read tells that the subscriber is connected; what comes
    // while five more reach the other subscriber waits in its queue.
    std::vector<std::shared_ptr<ps::DataEvent<XY>>> events;
    if (listened->readDataEvents(ps::DataEventFilter<XY>(), events, 1, kBound) != 1) {
        say("the listened subscriber had no sample");
        return 1;
    }
    seen.add(static_cast<long>(events.front()->getData()->getX()));
    if (!heard.reaches(heard.now() + 5)) {
        say("the other subscriber had no sample");
        return 1;
    }
    std::unique_ptr<ps::Subscription> subscription;
    if (poll) {
        listened->poll(0, milliseconds(0));
    } else {
        subscription = listened->subscribeAsync(ps::DataEventFilter<XY>(), listener);
    }
    awaitListener(returned, [&] {
        if (poll) listened->poll(0, milliseconds(0));
    });

    const long after = sent + 20;
    for (const auto end = Clock::now() + kBound; !seen.has(after) && Clock::now() < end;) {
        if (poll) {
            listened->poll(0, milliseconds(50));
        } else {
            std::this_thread::sleep_for(milliseconds(10));
        }
    }
    const std::string gaps = seen.gaps();
    if (!seen.has(after)) {
        say("lost samples: none came after the listener returned");
    } else {
        say(gaps.empty() ? "carried every sample in order" : "lost samples:" + gaps);
    }

    bool value = false;
    for (const auto end = Clock::now() + kBound; latest && !value && Clock::now() < end;) {
        value = !latest->readMostRecent(milliseconds(100)).empty();
    }
    say(value ? "carried most-recent-value subscriber" : "lost most-recent-value subscriber: no value came");
    if (client) {
        auto answer = client->StopControlling();
        const bool ready = answer.wait_for(boost::chrono::seconds(10)) == boost::future_status::ready;
        say(ready && !answer.has_exception() ? std::string("carried client")
                                             : std::string("lost client: ") +
                                                   (ready ? "its call failed" : "its call was not answered"));
    }

    subscription.reset();
    served.reset();
    counting.reset();
    listened->close();
    other->close();
    say("ended");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[3] : "";
    if (mode != "subscribeAsync" && mode != "poll") {
        std::fprintf(stderr, "usage: %s <vyn.ps topic URI> <GpCmds service URI> subscribeAsync|poll\n", argv[0]);
        return 2;
    }
    try {
        return run(Uri(argv[1]), Uri(argv[2]), mode == "poll");
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
