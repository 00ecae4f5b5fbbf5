// The publishing side of the subscriber tests, in a process of its own:
//   kesh_subscriber_peer <port> <topic> <Type> <count>
// publishes keshif::<Type> on vyn.ps://127.0.0.1:<port><topic> through the
// middleware layer's factory. It says "ready", publishes probes until the
// test writes a line, then publishes <count> samples as fast as it can, says
// "sent" and stays until its input closes, so that nothing is still queued
// when its publisher goes. Its send queue holds a whole run: the tests check
// what the pipeline delivers, also when their reader is slower than this
// publisher (as under the sanitizers), not the queue's limit.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <iostream>
#include <string>

#include <tavo/KorrFactory.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/vyn/VynTavo.hpp>

#include "SubscriberTestSupport.hpp"

namespace {

using namespace std::chrono_literals;

bool inputReady(int timeoutMs) {
    pollfd item{STDIN_FILENO, POLLIN, 0};
    return ::poll(&item, 1, timeoutMs) > 0;
}

std::string readLine() {
    std::string line;
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

template <class R>
void run(const quon::tavo::Uri& uri, std::size_t count) {
    using T = typename R::Type;
    using ST = typename R::Impl;
    auto publisher = quon::tavo::KorrFactory::getInstance().getPublisher<T>(uri);
    const auto probe = subtest::sample<ST>(0);
    std::cout << "ready" << std::endl;
    do {
        publisher->publish(subtest::PROBE_TIME, *probe, 1000ms);
    } while (!inputReady(10));
    readLine();
    for (std::size_t n = 0; n < count; ++n) {
        publisher->publish(subtest::runTime(n), *subtest::sample<ST>(static_cast<int>(n + 1)), 5000ms);
    }
    std::cout << "sent" << std::endl;
    while (inputReady(-1) && !readLine().empty()) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <topic> <Type> <count>\n", argv[0]);
        return 2;
    }
    const quon::tavo::Uri uri(std::string("vyn.ps://127.0.0.1:") + argv[1] + argv[2]);
    const std::size_t count = std::stoul(argv[4]);
    try {
        quon::tavo::KorrFactory::registerMiddleware("vyn", [count] {
            auto properties = quon::tavo::VynTavo::defaultProperties();
            properties["vyn.ps.sendHighWaterMark"] = std::to_string(std::max<std::size_t>(100000, 4 * count));
            return std::make_shared<quon::tavo::VynTavo>(properties);
        });
        if (!datatypes::withRow(datatypes::AllRows{}, argv[3], [&](auto row) { run<decltype(row)>(uri, count); })) {
            std::fprintf(stderr, "unknown type %s\n", argv[3]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
