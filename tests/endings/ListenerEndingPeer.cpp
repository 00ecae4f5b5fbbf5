// A program whose listener closes the publisher whose sample it receives, in
// the same process, or ends the program there. Arguments: the URI of the
// topic (dds.ps:// or vyn.ps://), then what the listener does: "close" (says
// "closed <milliseconds>" once close() has returned), "exit" (exit(0) with
// the publisher still open, as a static that exit() destroys) or
// "close-exit" (both). main() says "ended" once it has stopped publishing.
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace ps = quon::tavo::ps;
using keshif::XY;
using std::chrono::steady_clock;

namespace {

std::unique_ptr<ps::Publisher<XY>> publisher;
std::atomic<bool> reached{false};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const quon::tavo::Uri uri(argv[1]);
    const std::string action = argv[2];
    auto& factory = quon::tavo::KorrFactory::getInstance();
    auto subscriber = factory.getSubscriber<XY>(uri, {}, {});
    publisher = factory.getPublisher<XY>(uri, {}, {});
    auto subscription = subscriber->subscribeAsync(
        ps::DataEventFilter<XY>(), [&action](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {
            if (reached.exchange(true)) return;
            if (action != "exit") {
                const auto start = steady_clock::now();
                publisher->close();
                const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
                std::printf("closed %lld\n", static_cast<long long>(took.count()));
                std::fflush(stdout);
            }
            if (action != "close") std::exit(0);
        });
    auto value = publisher->createDataEntity();
    value->setX(1.0);
    value->setY(2.0);
    // The subscriber may take a while to meet the publisher: publish until
    // a sample has arrived.
    const auto end = steady_clock::now() + std::chrono::seconds(20);
    while (!reached && steady_clock::now() < end) {
        try {
            publisher->publish(*value, std::chrono::milliseconds(0));
        } catch (const std::exception&) {
            // Closed by the listener meanwhile.
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("ended\n");
    std::fflush(stdout);
    return reached ? 0 : 1;
}
