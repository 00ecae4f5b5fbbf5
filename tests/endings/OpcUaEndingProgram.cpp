// A station program that uses one OPC UA entity of keshxolif's
// GpMeasurements for a moment (a subscriber reads until it has a sample and
// for at least 100 ms, a publisher publishes once), then ends. Arguments: the entity URI, the
// entity ("subscriber", "mrv" or "publisher"), the mode of a subscriber
// ("poll" or "monitor") and the ending: "close" (close(), then return from
// main), "return" (return without close()) or "exit" (exit(0) with the entity
// open). It prints nothing unless something fails, then exits 1.
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace ps = quon::tavo::ps;
using keshxolif::GpMeasurements;
using std::chrono::steady_clock;

namespace {

// Long enough for a few reads and notifications to be under way at the end.
constexpr auto kReading = std::chrono::milliseconds(100);
constexpr auto kFirstSample = std::chrono::seconds(10);

// Calls `read` (which returns how many it read) until the first arrives and
// for kReading after; false, saying so, when nothing came within
// kFirstSample.
template <class Read>
bool readAWhile(const char* what, Read read) {
    std::size_t count = 0;
    const auto start = steady_clock::now();
    while (steady_clock::now() - start < (count == 0 ? kFirstSample : kReading)) count += read();
    if (count == 0) {
        std::fprintf(stderr, "no %s within %lld s\n", what, static_cast<long long>(kFirstSample.count()));
    }
    return count != 0;
}

template <class Entity>
int end(Entity& entity, const std::string& ending) {
    if (ending == "close") entity->close();
    if (ending == "exit") std::exit(0);
    return 0;
}

int run(const quon::tavo::Uri& uri, const std::string& entity, const std::string& mode, const std::string& ending) {
    auto& factory = quon::tavo::KorrFactory::getInstance();
    quon::tavo::Tavo::Properties properties = {{"opc.ps.pollingPeriodMs", "50"}};
    if (mode == "poll") properties["opc.ps.usePollSubscriber"] = "1";
    if (entity == "subscriber") {
        auto subscriber = factory.getSubscriber<GpMeasurements>(uri, {}, properties);
        const bool read = readAWhile("sample", [&subscriber] {
            std::vector<std::shared_ptr<ps::DataEvent<GpMeasurements>>> events;
            subscriber->readDataEvents(ps::DataEventFilter<GpMeasurements>(), events, 100,
                                       std::chrono::milliseconds(20));
            std::size_t samples = 0;
            for (const auto& event : events) samples += event->hasValidData() ? 1 : 0;
            return samples;
        });
        return read ? end(subscriber, ending) : 1;
    }
    if (entity == "mrv") {
        auto subscriber = factory.getMrvSubscriber<GpMeasurements>(uri, {}, properties);
        const bool read = readAWhile(
            "value", [&subscriber] { return subscriber->readMostRecent(std::chrono::milliseconds(20)).size(); });
        return read ? end(subscriber, ending) : 1;
    }
    if (entity == "publisher") {
        auto publisher = factory.getPublisher<GpMeasurements>(uri, {}, properties);
        auto sample = publisher->createDataEntity();
        publisher->publish(*sample, std::chrono::seconds(5));
        return end(publisher, ending);
    }
    std::fprintf(stderr, "unknown entity %s\n", entity.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <uri> subscriber|mrv|publisher poll|monitor close|return|exit\n", argv[0]);
        return 2;
    }
    try {
        return run(quon::tavo::Uri(argv[1]), argv[2], argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
