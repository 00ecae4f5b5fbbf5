// A station program whose OPC UA servers stop answering. For each entity URI
// of keshxolif's GpMeasurements it is given (one per server) it opens a
// subscriber and a most-recent-value subscriber in monitor mode and a
// publisher, reads until both subscribers have had a value, prints "READY",
// and ends once a line comes on its input. Arguments: the ending, the
// keep-alive interval in milliseconds, then the URIs. The ending is "exit"
// (exit(0) with everything open), "return" (return from main, which destroys
// the entities one after another) or "close" (close() on every entity, then
// return).
//
// A check registered with the libraries' last exit work once its entities
// are made runs after the plug-ins' ends there: it prints the number of
// threads left beyond those the program had before its first entity (none
// may be). It prints nothing else unless something fails, then exits 1.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/Logging.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace ps = quon::tavo::ps;
using keshxolif::GpMeasurements;
using std::chrono::steady_clock;

namespace {

int threadsBefore = 0;

int threadCount() {
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

void checkThreads() {
    // A thread that has been joined may still be listed for a moment: the
    // join returns as the thread lets go of its stack, before the kernel has
    // taken it out of the process.
    int left = threadCount() - threadsBefore;
    for (int wait = 0; left > 0 && wait < 100; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        left = threadCount() - threadsBefore;
    }
    if (left > 0) std::fprintf(stderr, "%d threads left at exit\n", left);
}

struct Entities {
    std::unique_ptr<ps::Subscriber<GpMeasurements>> subscriber;
    std::unique_ptr<ps::MrvSubscriber<GpMeasurements>> mrv;
    std::unique_ptr<ps::Publisher<GpMeasurements>> publisher;
};

bool firstValues(Entities& entities, steady_clock::time_point until) {
    bool sample = false;
    bool value = false;
    while (!(sample && value) && steady_clock::now() < until) {
        std::vector<std::shared_ptr<ps::DataEvent<GpMeasurements>>> events;
        entities.subscriber->readDataEvents(ps::DataEventFilter<GpMeasurements>(), events, 100,
                                            std::chrono::milliseconds(20));
        for (const auto& event : events) sample = sample || event->hasValidData();
        value = value || !entities.mrv->readMostRecent(std::chrono::milliseconds(20)).empty();
    }
    return sample && value;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s exit|return|close <keep-alive ms> <uri>...\n", argv[0]);
        return 2;
    }
    const std::string ending = argv[1];
    // log4cplus and its threads first: they are not the plug-in's.
    quon::tavo::logging::getLogger("station");
    threadsBefore = threadCount();
    try {
        auto& factory = quon::tavo::KorrFactory::getInstance();
        const quon::tavo::Tavo::Properties properties = {{"opc.ps.pollingPeriodMs", "50"},
                                                         {"opc.ua.keepAliveIntervalMs", argv[2]}};
        std::vector<Entities> all;
        for (int i = 3; i < argc; ++i) {
            const quon::tavo::Uri uri(argv[i]);
            Entities entities{factory.getSubscriber<GpMeasurements>(uri, {}, properties),
                              factory.getMrvSubscriber<GpMeasurements>(uri, {}, properties),
                              factory.getPublisher<GpMeasurements>(uri, {}, properties)};
            entities.publisher->publish(*entities.publisher->createDataEntity(), std::chrono::seconds(5));
            if (!firstValues(entities, steady_clock::now() + std::chrono::seconds(10))) {
                std::fprintf(stderr, "no first value from %s\n", argv[i]);
                return 1;
            }
            all.push_back(std::move(entities));
        }
        quon::tavo::util::atLibrariesEnd(checkThreads);
        std::printf("READY\n");
        std::fflush(stdout);
        std::string line;
        std::getline(std::cin, line);
        if (ending == "exit") std::exit(0);
        if (ending == "close") {
            for (auto& entities : all) {
                entities.subscriber->close();
                entities.mrv->close();
                entities.publisher->close();
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
