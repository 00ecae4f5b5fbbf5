// One process of the killed-clients stress, in the shapes a station and its
// clients run. Arguments: the role, the DDS domain, when to stop
// (milliseconds of the system clock since its epoch, the same for every
// process of a run), and for the monitor the milliseconds between its
// remakes.
//
// "station" keeps a publisher of each of the topics killed/0 .. killed/7,
// writing a sample with each every 100 ms, and a queued subscriber of each.
// "monitor" keeps a subscriber of killed/0 and closes it and makes it again
// every given period, as fast as it goes for 0. "client" subscribes to three
// of the topics and reads what comes; the test kills it with SIGKILL, so its
// participant leaves only when its lease runs out at its peers.
//
// The station's and the monitor's first line is "ready <pid>", then
// "cycles <n>" every 250 ms (the samples written, the remakes) and, once the
// process has stopped, "done <n>". A client says "ready <pid>" and
// "samples <n>".
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTopics = 8;

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

Uri topic(const std::string& domain, int n) { return Uri("dds.ps://" + domain + "/killed/" + std::to_string(n)); }

void say(const char* what, long n) {
    std::printf("%s %ld\n", what, n);
    std::fflush(stdout);
}

// Says the count every 250 ms while `work` runs, then "done".
template <typename Work>
void reporting(std::atomic<long>& cycles, Work work) {
    say("ready", static_cast<long>(getpid()));
    std::atomic<bool> finished{false};
    std::thread reporter([&cycles, &finished] {
        while (!finished) {
            std::this_thread::sleep_for(milliseconds(250));
            say("cycles", cycles.load());
        }
    });
    work();
    finished = true;
    reporter.join();
    say("done", cycles.load());
}

void station(const std::string& domain, Clock::time_point end) {
    std::atomic<long> written{0};
    std::atomic<long> received{0};
    std::vector<std::unique_ptr<ps::Publisher<XY>>> publishers;
    std::vector<std::unique_ptr<ps::Subscriber<XY>>> subscribers;
    std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
    for (int n = 0; n < kTopics; ++n) {
        publishers.push_back(factory().getPublisher<XY>(topic(domain, n)));
        subscribers.push_back(factory().getSubscriber<XY>(topic(domain, n)));
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            ps::DataEventFilter<XY>(), [&received](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) { ++received; }));
    }
    reporting(written, [&] {
        for (auto next = Clock::now(); Clock::now() < end; next += milliseconds(100)) {
            for (auto& publisher : publishers) {
                auto sample = publisher->createDataEntity();
                sample->setX(static_cast<double>(written.load()));
                publisher->publish(*sample, milliseconds(0));
                ++written;
            }
            std::this_thread::sleep_until(next + milliseconds(100));
        }
    });
    if (received.load() == 0) {
        std::fprintf(stderr, "the station received none of its own samples\n");
        std::exit(1);
    }
}

void monitor(const std::string& domain, Clock::time_point end, milliseconds period) {
    std::atomic<long> remakes{0};
    auto subscriber = factory().getSubscriber<XY>(topic(domain, 0));
    reporting(remakes, [&] {
        while (Clock::now() < end) {
            subscriber.reset();
            subscriber = factory().getSubscriber<XY>(topic(domain, 0));
            ++remakes;
            std::this_thread::sleep_for(period);
        }
    });
}

[[noreturn]] void client(const std::string& domain) {
    std::atomic<long> samples{0};
    std::vector<std::unique_ptr<ps::Subscriber<XY>>> subscribers;
    std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
    const int first = static_cast<int>(getpid() % kTopics);
    for (int k = 0; k < 3; ++k) {
        subscribers.push_back(factory().getSubscriber<XY>(topic(domain, (first + k * 3) % kTopics)));
        subscriptions.push_back(subscribers.back()->subscribeAsync(
            ps::DataEventFilter<XY>(), [&samples](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) { ++samples; }));
    }
    say("ready", static_cast<long>(getpid()));
    // Until it is killed.
    for (;;) {
        std::this_thread::sleep_for(milliseconds(250));
        say("samples", samples.load());
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s station|monitor|client <domain> [<end, ms since the epoch> [<period ms>]]\n",
                     argv[0]);
        return 2;
    }
    const std::string role = argv[1];
    const std::string domain = argv[2];
    if (role == "client") client(domain);
    if (argc < 4) return 2;
    const auto endOfRun = std::chrono::system_clock::time_point(milliseconds(std::atoll(argv[3])));
    const auto end = Clock::now() + (endOfRun - std::chrono::system_clock::now());
    if (role == "station") {
        station(domain, end);
    } else if (role == "monitor" && argc == 5) {
        monitor(domain, end, milliseconds(std::atoi(argv[4])));
    } else {
        return 2;
    }
    // The processes of a run stop together: none leaves while another still
    // makes or closes entities.
    std::this_thread::sleep_for(milliseconds(1500));
    return 0;
}
