// A program that sends a burst to a reliable reader of another process and
// closes the burst's publisher in a DDS listener of another process's
// samples. Arguments: the DDS domain, the topic the listener hears (a peer
// publishes it), "return" or "exit", and the burst's length. It publishes XY
// with x 0 on dds.ps://<domain>/kesh/burst/XY until it reads "go" on its
// input, then x from 1 to the length at once. The next listener call closes
// the publisher and, with "exit", calls exit(0) there; with "return" it
// returns and main() calls exit(0) as soon as it has. Before either it says
// "closed in <ms> ms".
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "ProgramLines.hpp"

namespace ps = quon::tavo::ps;
using keshif::XY;
using quon::tavo::Uri;
using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::took;
using std::chrono::milliseconds;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <domain> <heard URI> return|exit <length>\n", argv[0]);
        return 2;
    }
    const std::string domain = argv[1];
    const bool exitThere = std::string(argv[3]) == "exit";
    const int length = std::atoi(argv[4]);
    auto& factory = quon::tavo::KorrFactory::getInstance();
    // What the reader's transport drops of a burst is asked for again at
    // Fast DDS's heartbeats, 3 s apart, at most 256 samples each time: the
    // default 5 s wait for acknowledgements covers one such round, and a
    // burst that loses more needs several.
    std::unique_ptr<ps::Publisher<XY>> burst = factory.getPublisher<XY>(
        Uri("dds.ps://" + domain + "/kesh/burst/XY"), {}, {{"dds.wait_for_ack.timeout_ms", "30000"}});
    auto value = burst->createDataEntity();
    value->setY(0.0);

    std::atomic<bool> sent{false};
    std::atomic<bool> closed{false};
    auto listening = factory.getSubscriber<XY>(Uri(argv[2]), {}, {});
    auto subscription = listening->subscribeAsync(ps::DataEventFilter<XY>(), [&](ps::Subscriber<XY>&,
                                                                                const ps::DataEvent<XY>&) {
        if (!sent || closed) return;
        const auto start = Clock::now();
        burst->close();
        say("closed" + took(start));
        if (exitThere) std::exit(0);
        closed = true;
    });

    std::atomic<bool> go{false};
    std::thread input([&go] {
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "go") go = true;
        }
    });
    input.detach();
    value->setX(0.0);
    for (const auto end = Clock::now() + std::chrono::seconds(30); !go && Clock::now() < end;) {
        burst->publish(*value, milliseconds(0));
        std::this_thread::sleep_for(milliseconds(50));
    }
    if (!go) return 1;
    for (int i = 1; i <= length; ++i) {
        value->setX(static_cast<double>(i));
        burst->publish(*value, milliseconds(0));
    }
    sent = true;
    for (const auto end = Clock::now() + std::chrono::seconds(30); !closed && Clock::now() < end;) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    std::exit(closed ? 0 : 1);
}
