// A program whose publishers close one another from their listeners, in a
// ring: thread i publishes on topic i, whose reader of this process runs its
// listener inside the write, on thread i; once every thread is inside such a
// listener, each closes what publishes on topic i + 1. Arguments: the DDS
// domain, the number of topics, and what publishes and is closed:
// "publishers", "instances" (instance publishers, each listener closing the
// next instance publisher) or "parents" (instance publishers, each listener
// closing the publisher that the next one was made from). Prints
// "closed <milliseconds>" as each close() returns and "ended" once every
// thread has stopped; exits with 0, or 3 when a listener ran on another
// thread than the write (nothing was tried).
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/ps/DdsPublisher.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SameProcess.hpp"

namespace {

using Delegator = quon::tavo::ps::DdsPublisherDelegator<keshif::GpXY, kesh::ddstest::KeyedGpXY>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Topic {
    // Declared first, so that it goes after the publishers.
    std::unique_ptr<kesh::ddstest::SameProcessReader> reader;
    std::unique_ptr<Delegator> publisher;
    std::unique_ptr<quon::tavo::ps::InstancePublisher<keshif::GpXY>> instance;
    std::shared_ptr<keshif::GpXY> value;
    std::atomic<std::thread::id> writer{};
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const std::string domain = argv[1];
    const int count = std::stoi(argv[2]);
    const std::string kind = argv[3];
    if (count < 2 || (kind != "publishers" && kind != "instances" && kind != "parents")) return 2;

    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    std::vector<Topic> topics(count);
    for (int i = 0; i < count; ++i) {
        const quon::tavo::Uri uri("dds.ps://" + domain + "/kesh/ring/" + std::to_string(i));
        Topic& topic = topics[i];
        topic.publisher.reset(
            dynamic_cast<Delegator*>(Delegator::create(tavo, uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}})));
        topic.value = topic.publisher->createDataEntity();
        topic.value->setX(i);
        if (kind != "publishers") topic.instance = topic.publisher->createInstancePublisher(*topic.value);
        topic.reader = std::make_unique<kesh::ddstest::SameProcessReader>(*tavo, uri,
                                                                          topic.publisher->publisher->topic.get());
    }

    std::mutex mutex;
    std::condition_variable allInside;
    int inside = 0;
    std::atomic<bool> elsewhere{false};
    for (int i = 0; i < count; ++i) {
        topics[i].reader->onData = [&, i] {
            if (std::this_thread::get_id() != topics[i].writer.load()) elsewhere = true;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ++inside;
                allInside.notify_all();
                allInside.wait_for(lock, std::chrono::seconds(10), [&] { return inside == count; });
            }
            Topic& next = topics[(i + 1) % count];
            const auto start = Clock::now();
            if (kind == "instances") {
                next.instance->close();
            } else {
                next.publisher->close();
            }
            const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
            std::printf("closed %lld\n", static_cast<long long>(took));
            std::fflush(stdout);
        };
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&topics, &kind, i] {
            Topic& topic = topics[i];
            topic.writer = std::this_thread::get_id();
            // The reader may take a moment to match the writer: publish until
            // a sample has arrived.
            for (const auto end = Clock::now() + std::chrono::seconds(20); !topic.reader->done && Clock::now() < end;) {
                try {
                    if (kind == "publishers") {
                        topic.publisher->publish(*topic.value, milliseconds(0));
                    } else {
                        topic.instance->publish(*topic.value, milliseconds(0));
                    }
                } catch (const std::exception&) {
                    // Closed by a listener meanwhile.
                }
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::printf("ended\n");
    std::fflush(stdout);
    return elsewhere ? 3 : 0;
}
