// One process of the reader churn stress: DDS readers made and deleted as
// fast as they go while the writers of other processes keep being
// discovered. Arguments: "readers" or "writers", the DDS domain, when to
// stop (milliseconds of the system clock since its epoch, the same for
// every process of a run), and "kept" or "none".
//
// "readers" makes a queued subscriber (with an asynchronous listener) and a
// most-recent-value subscriber of each of the topics churn/a, churn/b and
// churn/c, and destroys them all, cycle after cycle. "writers" makes a
// publisher of each of those topics, writes a sample with each, and closes
// them 2 ms later, cycle after cycle. With "kept" the process also keeps a
// subscriber of churn/kept, which nothing writes, so its participant stays;
// with "none" the churned entities are the only ones of the domain in the
// process, and its participant goes and comes with them.
//
// The first line is "ready <pid>", then "cycles <n>" every 250 ms and, once
// the process has stopped, "done <n>". It ends a second and a half later:
// the processes of a run stop together and leave once none of them makes or
// deletes entities any more, since Fast DDS 2.9 may stop a process that
// does so for good when a peer participant goes meanwhile (see
// docs/dds.md, readers deleted while discovery matches them).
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

const char* const kTopics[] = {"a", "b", "c"};

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

Uri topic(const std::string& domain, const std::string& name) { return Uri("dds.ps://" + domain + "/churn/" + name); }

void readers(const std::string& domain, Clock::time_point end, std::atomic<long>& cycles) {
    std::atomic<long> samples{0};
    while (Clock::now() < end) {
        std::vector<std::unique_ptr<ps::Subscriber<XY>>> queued;
        std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
        std::vector<std::unique_ptr<ps::MrvSubscriber<XY>>> latest;
        for (const char* name : kTopics) {
            queued.push_back(factory().getSubscriber<XY>(topic(domain, name)));
            subscriptions.push_back(queued.back()->subscribeAsync(
                ps::DataEventFilter<XY>(), [&samples](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) { ++samples; }));
            latest.push_back(factory().getMrvSubscriber<XY>(topic(domain, name)));
        }
        subscriptions.clear();
        queued.clear();
        latest.clear();
        ++cycles;
    }
}

void writers(const std::string& domain, Clock::time_point end, std::atomic<long>& cycles) {
    while (Clock::now() < end) {
        std::vector<std::unique_ptr<ps::Publisher<XY>>> publishers;
        for (const char* name : kTopics) {
            publishers.push_back(factory().getPublisher<XY>(topic(domain, name)));
            auto sample = publishers.back()->createDataEntity();
            sample->setX(static_cast<double>(cycles.load()));
            publishers.back()->publish(*sample, milliseconds(0));
        }
        std::this_thread::sleep_for(milliseconds(2));
        publishers.clear();
        ++cycles;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s readers|writers <domain> <end, ms since the epoch> kept|none\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const std::string domain = argv[2];
    const auto endOfRun = std::chrono::system_clock::time_point(milliseconds(std::atoll(argv[3])));
    const auto end = Clock::now() + (endOfRun - std::chrono::system_clock::now());
    const bool kept = std::string(argv[4]) == "kept";
    if (mode != "readers" && mode != "writers") return 2;

    std::unique_ptr<ps::Subscriber<XY>> keeper;
    if (kept) keeper = factory().getSubscriber<XY>(topic(domain, "kept"));
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);

    std::atomic<long> cycles{0};
    std::atomic<bool> finished{false};
    std::thread reporter([&cycles, &finished] {
        while (!finished) {
            std::this_thread::sleep_for(milliseconds(250));
            std::printf("cycles %ld\n", cycles.load());
            std::fflush(stdout);
        }
    });
    if (mode == "readers") {
        readers(domain, end, cycles);
    } else {
        writers(domain, end, cycles);
    }
    finished = true;
    reporter.join();
    std::printf("done %ld\n", cycles.load());
    std::fflush(stdout);
    std::this_thread::sleep_for(milliseconds(1500));
    keeper.reset();
    return 0;
}
