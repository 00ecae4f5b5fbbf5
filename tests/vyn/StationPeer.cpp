// The processes of the slow-subscriber tests:
//
//   kesh_station_peer publish <port> <samples per second> <send mark>
//       publishes keshif::XY on two topics of one endpoint,
//       vyn.ps://127.0.0.1:<port>/station/0 and /station/1, with
//       "vyn.ps.sendHighWaterMark" <send mark>. Says "ready", then publishes
//       a probe on each every 100 ms (y = -1) until a line "start"; then, at
//       <samples per second> on each topic, samples x = 0, 1, 2 ... with y
//       the topic's number. Says "DROPS <n>" whenever the count of full
//       queues its endpoint has met (VynTavo::droppedSamples) has grown, at
//       most every 100 ms. At "stop" it stops and says "SENT <topic 0>
//       <topic 1>"; it ends when its input closes.
//
//   kesh_station_peer subscribe <port> <receive mark> <kind>...
//       makes one subscriber of that endpoint per kind, in turn of topic 0
//       and 1, with "vyn.ps.receiveHighWaterMark" <receive mark>:
//         slow    a listener that sleeps 50 ms, served by poll on a thread
//                 of its own
//         poll    a listener served by poll on a thread of its own
//         async   a listener of subscribeAsync
//         events  readDataEvents on a thread of its own
//       Says "heard" once every one has had a probe. At "report" it says,
//       for each, "SUBSCRIBER <n> <kind> <topic> <samples> <in order: 1|0>",
//       then "END"; it ends when its input closes.
#include <sys/prctl.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace {

using namespace std::chrono_literals;
using quon::tavo::KorrFactory;
using quon::tavo::Uri;
using Clock = std::chrono::steady_clock;
namespace ps = quon::tavo::ps;

void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::cout << line << std::endl;
}

void useMark(const char* key, const std::string& value) {
    KorrFactory::registerMiddleware("vyn", [key, value] {
        auto properties = quon::tavo::VynTavo::defaultProperties();
        properties[key] = value;
        return std::make_shared<quon::tavo::VynTavo>(properties);
    });
}

std::string topic(const std::string& port, int n) {
    return "vyn.ps://127.0.0.1:" + port + "/station/" + std::to_string(n);
}

// The lines of the test, read on a thread of their own.
class Commands {
public:
    Commands() {
        std::thread([this] {
            for (std::string line; std::getline(std::cin, line);) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(line);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }).detach();
    }

    // The next line, or "" when none has come; "end" once the input closed.
    std::string next() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!lines_.empty()) {
            std::string line = lines_.front();
            lines_.erase(lines_.begin());
            return line;
        }
        return ended_ ? "end" : "";
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

int publish(const std::vector<std::string>& args) {
    useMark("vyn.ps.sendHighWaterMark", args[3]);
    const std::string& port = args[1];
    const double rate = std::stod(args[2]);
    Commands commands;
    std::vector<std::unique_ptr<ps::Publisher<keshif::XY>>> publishers;
    for (int n = 0; n < 2; ++n) publishers.push_back(KorrFactory::getInstance().getPublisher<keshif::XY>(Uri(topic(port, n))));
    const auto tavo = std::dynamic_pointer_cast<quon::tavo::VynTavo>(KorrFactory::getInstance().getTavo(Uri(topic(port, 0))));
    auto sample = publishers[0]->createDataEntity();
    auto send = [&](int n, double x, double y) {
        sample->setX(x);
        sample->setY(y);
        publishers[n]->publish(*sample, 10s);
    };
    say("ready");
    std::string line;
    while ((line = commands.next()) != "start") {
        if (line == "end") return 0;
        for (int n = 0; n < 2; ++n) send(n, 0, -1);
        std::this_thread::sleep_for(100ms);
    }
    const auto start = Clock::now();
    const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    std::uint64_t told = 0;
    auto nextLook = start;
    long sent = 0;
    for (; (line = commands.next()) != "stop" && line != "end"; ++sent) {
        for (int n = 0; n < 2; ++n) send(n, static_cast<double>(sent), n);
        const auto now = Clock::now();
        if (now >= nextLook) {
            nextLook = now + 100ms;
            if (const std::uint64_t dropped = tavo->droppedSamples(); dropped > told) {
                told = dropped;
                say("DROPS " + std::to_string(dropped));
            }
        }
        std::this_thread::sleep_until(start + step * (sent + 1));
    }
    say("SENT " + std::to_string(sent) + " " + std::to_string(sent));
    while (commands.next() != "end") std::this_thread::sleep_for(10ms);
    return 0;
}

// What one subscriber has received of its topic.
class Tally {
public:
    Tally(std::string kind, int topic) : kind(std::move(kind)), topic(topic) {}

    void heard(const keshif::XY& sample) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (sample.getY() < 0) {
            probed_ = true;
            return;
        }
        if (sample.getY() != topic || sample.getX() != static_cast<double>(samples_)) inOrder_ = false;
        ++samples_;
    }

    bool probed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return probed_;
    }

    std::string report(std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        return "SUBSCRIBER " + std::to_string(n) + " " + kind + " " + std::to_string(topic) + " " +
               std::to_string(samples_) + " " + (inOrder_ ? "1" : "0");
    }

    const std::string kind;
    const int topic;

private:
    std::mutex mutex_;
    bool probed_ = false;
    long samples_ = 0;
    bool inOrder_ = true;
};

int subscribe(const std::vector<std::string>& args) {
    useMark("vyn.ps.receiveHighWaterMark", args[2]);
    const std::string& port = args[1];
    Commands commands;
    std::atomic<bool> ending{false};
    std::vector<std::unique_ptr<Tally>> tallies;
    std::vector<std::unique_ptr<ps::Subscriber<keshif::XY>>> subscribers;
    std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
    std::vector<std::thread> threads;
    const ps::DataEventFilter<keshif::XY> all;
    for (std::size_t i = 3; i < args.size(); ++i) {
        const int n = static_cast<int>(tallies.size() % 2);
        tallies.push_back(std::make_unique<Tally>(args[i], n));
        Tally& tally = *tallies.back();
        subscribers.push_back(KorrFactory::getInstance().getSubscriber<keshif::XY>(Uri(topic(port, n))));
        ps::Subscriber<keshif::XY>& subscriber = *subscribers.back();
        auto listener = [&tally](ps::Subscriber<keshif::XY>&, const ps::DataEvent<keshif::XY>& event) {
            if (event.hasValidData()) tally.heard(*event.getData());
        };
        if (tally.kind == "slow" || tally.kind == "poll") {
            if (tally.kind == "slow") {
                // Quick once the end has come, so that its backlog goes.
                subscriptions.push_back(subscriber.subscribe(all, [listener, &ending](auto& from, const auto& event) {
                    if (!ending) std::this_thread::sleep_for(50ms);
                    listener(from, event);
                }));
            } else {
                subscriptions.push_back(subscriber.subscribe(all, listener));
            }
            threads.emplace_back([&subscriber, &ending] {
                while (!ending) subscriber.poll(0, 100ms);
            });
        } else if (tally.kind == "async") {
            subscriptions.push_back(subscriber.subscribeAsync(all, listener));
        } else if (tally.kind == "events") {
            threads.emplace_back([&subscriber, &ending, &tally, &all] {
                std::vector<std::shared_ptr<ps::DataEvent<keshif::XY>>> events;
                while (!ending) {
                    events.clear();
                    subscriber.readDataEvents(all, events, 0, 100ms);
                    for (const auto& event : events) {
                        if (event->hasValidData()) tally.heard(*event->getData());
                    }
                }
            });
        } else {
            say("unknown kind " + tally.kind);
            return 2;
        }
    }
    bool heard = false;
    for (std::string line; (line = commands.next()) != "end";) {
        if (!heard) {
            heard = true;
            for (const auto& tally : tallies) heard = heard && tally->probed();
            if (heard) say("heard");
        }
        if (line == "report") {
            for (std::size_t n = 0; n < tallies.size(); ++n) say(tallies[n]->report(n));
            say("END");
        }
        std::this_thread::sleep_for(10ms);
    }
    // The threads first: a poll or read of a closed subscriber is refused.
    ending = true;
    for (auto& thread : threads) thread.join();
    subscriptions.clear();
    for (auto& subscriber : subscribers) subscriber->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "publish") return publish(args);
    if (args.size() >= 4 && args[0] == "subscribe") return subscribe(args);
    std::cerr << "usage: kesh_station_peer publish <port> <samples per second> <send mark>\n"
                 "       kesh_station_peer subscribe <port> <receive mark> <slow|poll|async|events>...\n";
    return 2;
}
