// A program of a DDS domain that another runs beside, each the same: four
// threads write four topics, and a listener of each topic, called for the
// samples of both processes (inside the write of this process, on its
// writing thread, and on Fast DDS's receive thread for the other's), closes
// the next topic's publisher of this process, at most every 100 ms. The
// writing thread of that topic finds its publisher closed, makes a new one
// (outside any listener) and goes on. Arguments: the domain, the seconds to
// write.
//
// At the end each writer says the longest it stood still, from one publish
// to the next, a re-make between them included, and the one still under way
// for a writer that never came back: "writer <i> stood still at most <ms> ms
// over <publishes> publishes and <re-makes> re-makes"; then "listeners closed
// <n> publishers inside writes and <m> for samples of another process" and,
// once every entity is closed, "ended". A writer that cannot make its
// publisher again says so at once, and stops.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTopics = 4;
constexpr auto kCloseEvery = milliseconds(100);
// For the writers to come back once told to stop, past which the program
// says how long they stand still and ends without them.
constexpr auto kStopBound = std::chrono::seconds(10);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

long long msOf(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

struct Topic {
    Uri uri;
    std::mutex mutex;
    // The publisher its writer uses now; a listener closes it.
    std::shared_ptr<ps::Publisher<XY>> publisher;
    std::unique_ptr<ps::Subscriber<XY>> subscriber;
    std::unique_ptr<ps::Subscription> subscription;
    std::atomic<std::thread::id> writing{};
    // When the listener of this topic last closed the next one's publisher.
    std::atomic<Clock::rep> lastClose{0};
    std::atomic<Clock::rep> lastPublish{0};
    std::atomic<long long> longest{0};
    std::atomic<long> publishes{0};
    std::atomic<long> remakes{0};
    std::atomic<bool> stopped{false};

    std::shared_ptr<ps::Publisher<XY>> current() {
        std::lock_guard<std::mutex> lock(mutex);
        return publisher;
    }
};

std::array<Topic, kTopics> topics;
std::atomic<long> closedInsideWrites{0};
std::atomic<long> closedForOthers{0};

void write(Topic& topic, const std::atomic<bool>& stop) {
    topic.writing = std::this_thread::get_id();
    auto publisher = topic.current();
    // Not from the publisher, which a listener may have closed already.
    auto sample = factory().createDataEntity<XY>(topic.uri);
    sample->setX(1.0);
    sample->setY(2.0);
    topic.lastPublish = Clock::now().time_since_epoch().count();
    while (!stop) {
        try {
            publisher->publish(*sample, milliseconds(0));
            const auto now = Clock::now();
            const long long still = msOf(now - Clock::time_point(Clock::duration(topic.lastPublish.load())));
            topic.longest = std::max(topic.longest.load(), still);
            topic.lastPublish = now.time_since_epoch().count();
            ++topic.publishes;
        } catch (const quon::tavo::TavoException&) {
            // Closed by a listener: made again here, outside any listener.
            std::shared_ptr<ps::Publisher<XY>> made;
            try {
                made = factory().getPublisher<XY>(topic.uri);
            } catch (const std::exception& e) {
                std::printf("a writer could not make its publisher again: %s\n", e.what());
                std::fflush(stdout);
                break;
            }
            {
                std::lock_guard<std::mutex> lock(topic.mutex);
                topic.publisher = made;
            }
            publisher = made;
            ++topic.remakes;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    topic.stopped = true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <domain> <seconds>\n", argv[0]);
        return 2;
    }
    const std::string domain = argv[1];
    const auto length = std::chrono::seconds(std::atoi(argv[2]));
    for (int i = 0; i < kTopics; ++i) {
        topics[i].uri = Uri("dds.ps://" + domain + "/closing-writers/" + std::to_string(i));
        topics[i].publisher = factory().getPublisher<XY>(topics[i].uri);
        topics[i].subscriber = factory().getSubscriber<XY>(topics[i].uri);
    }
    for (int i = 0; i < kTopics; ++i) {
        Topic& topic = topics[i];
        Topic& next = topics[(i + 1) % kTopics];
        topic.subscription = topic.subscriber->subscribeAsync(
            ps::DataEventFilter<XY>(), [&topic, &next](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {
                const auto now = Clock::now().time_since_epoch().count();
                auto last = topic.lastClose.load();
                if (now - last < Clock::duration(kCloseEvery).count() ||
                    !topic.lastClose.compare_exchange_strong(last, now)) {
                    return;
                }
                // Only this process's writer of the topic writes it here.
                ++(std::this_thread::get_id() == topic.writing.load() ? closedInsideWrites : closedForOthers);
                if (auto publisher = next.current()) publisher->close();
            });
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < kTopics; ++i) writers.emplace_back([i, &stop] { write(topics[i], stop); });
    std::this_thread::sleep_for(length);
    stop = true;
    const auto stopping = Clock::now();
    const auto allStopped = [] {
        return std::all_of(topics.begin(), topics.end(), [](const Topic& t) { return t.stopped.load(); });
    };
    while (!allStopped() && Clock::now() - stopping < kStopBound) std::this_thread::sleep_for(milliseconds(10));
    for (int i = 0; i < kTopics; ++i) {
        Topic& topic = topics[i];
        long long longest = topic.longest;
        if (!topic.stopped) {
            longest = std::max(longest, msOf(stopping - Clock::time_point(Clock::duration(topic.lastPublish.load()))));
        }
        std::printf("writer %d stood still at most %lld ms over %ld publishes and %ld re-makes\n", i, longest,
                    topic.publishes.load(), topic.remakes.load());
    }
    std::printf("listeners closed %ld publishers inside writes and %ld for samples of another process\n",
                closedInsideWrites.load(), closedForOthers.load());
    std::fflush(stdout);
    if (!allStopped()) {
        std::printf("a writer did not come back\n");
        std::fflush(stdout);
        // Its entities would wait for it.
        std::_Exit(1);
    }
    for (auto& writer : writers) writer.join();
    for (auto& topic : topics) {
        topic.subscription.reset();
        topic.subscriber->close();
        topic.publisher->close();
    }
    std::printf("ended\n");
    std::fflush(stdout);
    return 0;
}
