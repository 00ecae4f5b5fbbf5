// A station's publisher and its subscribers, each a process of its own
// (kesh_station_peer): a subscriber that does not keep up, or a process of
// subscribers that stands still (SIGSTOP), costs only itself; every other
// subscriber of the endpoint has every sample, in order. In the short form
// the queues are small, so that they fill in seconds, and stay full for ten
// seconds; KESH_SOAK=1 runs the long form, with the default marks of 100,000
// and a minute full.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kesh/testing/ChildProcess.hpp>
#include <kesh/testing/Ports.hpp>
#include <kesh/testing/ProgramErrors.hpp>

namespace {

using namespace std::chrono_literals;
using kesh::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

bool soak() {
    const char* soak = std::getenv("KESH_SOAK");
    return soak != nullptr && std::string(soak) == "1";
}

// Samples per second on each topic, the station's rate; under the
// sanitizers too, whose subscribers keep up with it (fewer would take the
// queues minutes to fill).
constexpr const char* RATE = "2000";

std::string mark() { return soak() ? "100000" : "2000"; }
std::chrono::seconds fullFor() { return soak() ? 60s : 10s; }
std::chrono::seconds fillingAtMost() { return soak() ? 900s : 180s; }

std::unique_ptr<ChildProcess> peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{KESH_STATION_PEER};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<ChildProcess>(all, ChildProcess::Ending::CloseInput, std::vector<std::string>{},
                                          ChildProcess::Errors::Kept);
}

struct Received {
    std::string kind;
    int topic;
    long samples;
    bool inOrder;
};

std::vector<Received> report(ChildProcess& subscribers) {
    subscribers.send("report");
    std::vector<Received> all;
    for (std::string line; subscribers.readLine(line, 30s) && line != "END";) {
        std::istringstream words(line);
        std::string word;
        std::size_t n;
        Received each;
        int inOrder = 0;
        if (words >> word >> n >> each.kind >> each.topic >> each.samples >> inOrder && word == "SUBSCRIBER") {
            each.inOrder = inOrder == 1;
            all.push_back(each);
        }
    }
    return all;
}

class Station {
public:
    explicit Station(const std::vector<std::vector<std::string>>& processes)
        : port_(kesh::testing::freePortText()), publisher_(peer({"publish", port_, RATE, mark()})) {
        for (const auto& kinds : processes) {
            std::vector<std::string> args{"subscribe", port_, mark()};
            args.insert(args.end(), kinds.begin(), kinds.end());
            subscribers_.push_back(peer(args));
        }
    }

    // Once every subscriber has heard the publisher's probes, and `before`
    // has run, it publishes.
    bool start(const std::function<void()>& before = [] {}) {
        if (!publisher_->waitForLine("ready", 30s)) return false;
        for (auto& each : subscribers_) {
            if (!each->waitForLine("heard", 60s)) return false;
        }
        before();
        publisher_->send("start");
        return true;
    }

    ChildProcess& subscribers(std::size_t n) { return *subscribers_[n]; }

    // Until the publisher has met `queues` full queues, and `full` after
    // that; false when they did not fill in time.
    bool runFull(long queues, std::chrono::seconds full) {
        const auto end = Clock::now() + fillingAtMost();
        for (std::string line; Clock::now() < end;) {
            if (!publisher_->readLine(line, 1s)) continue;
            if (line.rfind("DROPS ", 0) == 0 && std::stol(line.substr(6)) >= queues) {
                std::this_thread::sleep_for(full);
                return true;
            }
        }
        return false;
    }

    // What each topic had.
    std::vector<long> stop() {
        publisher_->send("stop");
        for (std::string line; publisher_->readLine(line, 30s);) {
            if (line.rfind("SENT ", 0) != 0) continue;
            std::istringstream words(line.substr(5));
            long first = 0;
            long second = 0;
            words >> first >> second;
            return {first, second};
        }
        return {};
    }

    // The subscribers of process `n` once those but the slow ones have had
    // every sample, or a minute has passed.
    std::vector<Received> drained(std::size_t n, const std::vector<long>& sent) {
        std::vector<Received> now;
        for (const auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(500ms)) {
            now = report(*subscribers_[n]);
            bool done = !now.empty();
            for (const Received& each : now) done = done && (each.kind == "slow" || each.samples >= sent[each.topic]);
            if (done) break;
        }
        return now;
    }

    ::testing::AssertionResult endedQuietly() {
        const std::string told = kesh::testing::logLine("WARN", "korr.tavo.vyn.internal",
                                                        "A subscriber of tcp://127.0.0.1:" + port_ +
                                                            " does not keep up: its queue is full, and samples are dropped for it "
                                                            "alone, without telling it, .*");
        if (auto result = kesh::testing::onlyExpectedErrors(*publisher_, told); !result) return result;
        for (auto& each : subscribers_) {
            if (auto result = kesh::testing::onlyExpectedErrors(*each); !result) return result;
        }
        return ::testing::AssertionSuccess();
    }

private:
    const std::string port_;
    std::unique_ptr<ChildProcess> publisher_;
    std::vector<std::unique_ptr<ChildProcess>> subscribers_;
};

void expectEverySample(const std::vector<Received>& received, const std::vector<long>& sent) {
    for (std::size_t n = 0; n < received.size(); ++n) {
        const Received& each = received[n];
        if (each.kind == "slow") continue;
        EXPECT_EQ(each.samples, sent[each.topic]) << "subscriber " << n << " (" << each.kind << ")";
        EXPECT_TRUE(each.inOrder) << "subscriber " << n << " (" << each.kind << ")";
    }
}

// Two slow subscribers, one on each topic of the endpoint, and six that keep
// up, in one process: the slow ones' queues fill and stay full, and the
// others have every sample.
TEST(SlowSubscribers, CostOnlyThemselves) {
    Station station({{"slow", "slow", "poll", "poll", "async", "async", "events", "events"}});
    ASSERT_TRUE(station.start());
    ASSERT_TRUE(station.runFull(2, fullFor())) << "the slow subscribers' queues did not fill";
    const std::vector<long> sent = station.stop();
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Received> received = station.drained(0, sent);
    ASSERT_EQ(received.size(), 8u);
    expectEverySample(received, sent);
    for (const Received& each : received) {
        if (each.kind == "slow") {
            EXPECT_LT(each.samples, sent[each.topic]) << "a slow one kept up";
        }
    }
    EXPECT_TRUE(station.endedQuietly());
}

// Two processes of eight subscribers each; the second stops (SIGSTOP), and
// its queues fill: the first's subscribers have every sample. In the long
// form it stops 10 s into the run; in the short one before the samples
// flow, while its connections' buffers are small (the system lets a
// receiving connection that reads fast grow its buffer to 32 MB, which takes
// minutes to fill at this rate).
TEST(SlowSubscribers, AStoppedProcessCostsOnlyItself) {
    const std::vector<std::string> eight{"poll", "async", "events", "poll", "async", "events", "poll", "async"};
    Station station({eight, eight});
    if (soak()) {
        ASSERT_TRUE(station.start());
        std::this_thread::sleep_for(10s);
        station.subscribers(1).signal(SIGSTOP);
    } else {
        ASSERT_TRUE(station.start([&] { station.subscribers(1).signal(SIGSTOP); }));
    }
    const bool filled = station.runFull(1, fullFor());
    const std::vector<long> sent = station.stop();
    station.subscribers(1).signal(SIGCONT);
    ASSERT_TRUE(filled) << "the stopped process's queues did not fill";
    ASSERT_EQ(sent.size(), 2u);
    const std::vector<Received> received = station.drained(0, sent);
    ASSERT_EQ(received.size(), 8u);
    expectEverySample(received, sent);
    EXPECT_TRUE(station.endedQuietly());
}

}  // namespace
