// One process of the re-subscription stress test. Arguments: "publish" or
// "subscribe", the DDS domain, the number of topics and how many seconds to
// run; "subscribe" also takes the round in milliseconds.
//
// "publish" writes an XY to each topic resubscribe/<n> every 10 ms.
// "subscribe" makes, round after round, a queued subscriber (with an
// asynchronous listener) and a most-recent-value subscriber of each topic,
// reads them for the round's time (the latter every 20 ms) and destroys them
// all, in an order that
// changes from round to round; every third round the listeners close their
// own subscribers as samples arrive. Its entities are the only ones of the
// domain in the process: the participant outlives them by a second, so the
// next round takes it back, and goes once the last round is over. Each
// round ends with "round <n> <samples received>"; the last line is
// "done <rounds>". Exits with 3 when the participant outlives its last
// entities by 5 s.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <kesh/testing/DdsParticipants.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

Uri topic(const std::string& domain, int n) { return Uri("dds.ps://" + domain + "/resubscribe/" + std::to_string(n)); }

int publish(const std::string& domain, int topics, Clock::time_point end) {
    std::vector<std::unique_ptr<ps::Publisher<XY>>> publishers;
    for (int n = 0; n < topics; ++n) publishers.push_back(factory().getPublisher<XY>(topic(domain, n)));
    auto value = publishers.front()->createDataEntity();
    std::printf("publishing\n");
    std::fflush(stdout);
    for (double x = 0; Clock::now() < end; x += 1) {
        value->setX(x);
        for (auto& publisher : publishers) publisher->publish(*value, milliseconds(0));
        std::this_thread::sleep_for(milliseconds(10));
    }
    return 0;
}

struct Round {
    std::vector<std::unique_ptr<ps::Subscriber<XY>>> queued;
    std::vector<std::unique_ptr<ps::Subscription>> subscriptions;
    std::vector<std::unique_ptr<ps::MrvSubscriber<XY>>> latest;
};

int subscribe(const std::string& domain, int topics, Clock::time_point end, milliseconds period) {
    std::mt19937 random(static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count()));
    int round = 0;
    for (; Clock::now() < end; ++round) {
        std::atomic<long> samples{0};
        const bool closeInListener = round % 3 == 2;
        Round entities;
        for (int n = 0; n < topics; ++n) {
            entities.queued.push_back(factory().getSubscriber<XY>(topic(domain, n)));
            entities.subscriptions.push_back(entities.queued.back()->subscribeAsync(
                ps::DataEventFilter<XY>(), [&samples, closeInListener](ps::Subscriber<XY>& s, const ps::DataEvent<XY>&) {
                    ++samples;
                    if (closeInListener) s.close();
                }));
            entities.latest.push_back(factory().getMrvSubscriber<XY>(topic(domain, n)));
        }
        for (const auto roundEnd = Clock::now() + period; Clock::now() < roundEnd;) {
            for (auto& latest : entities.latest) samples += static_cast<long>(latest->readMostRecent(milliseconds(0)).size());
            std::this_thread::sleep_for(milliseconds(20));
        }
        // Destroyed kind by kind, the kinds in an order of this round.
        std::vector<int> kinds{0, 1, 2};
        std::shuffle(kinds.begin(), kinds.end(), random);
        for (int kind : kinds) {
            if (kind == 0) entities.queued.clear();
            if (kind == 1) entities.subscriptions.clear();
            if (kind == 2) entities.latest.clear();
        }
        std::printf("round %d %ld\n", round, samples.load());
        std::fflush(stdout);
    }
    // Not after every round: a participant that goes while a peer process
    // deletes entities may stop that peer for good (docs/dds.md, readers
    // deleted while discovery matches them).
    const auto gone = Clock::now() + std::chrono::seconds(5);
    while (kesh::testing::participantsOf(std::stoi(domain)) != 0) {
        if (Clock::now() > gone) {
            std::printf("participant stays after round %d\n", round - 1);
            std::fflush(stdout);
            return 3;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::printf("done %d\n", round);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string mode = argv[1];
    const std::string domain = argv[2];
    const int topics = std::stoi(argv[3]);
    const auto end = Clock::now() + std::chrono::seconds(std::stoi(argv[4]));
    if (mode == "publish") return publish(domain, topics, end);
    if (mode == "subscribe" && argc == 6) return subscribe(domain, topics, end, milliseconds(std::stoi(argv[5])));
    return 2;
}
