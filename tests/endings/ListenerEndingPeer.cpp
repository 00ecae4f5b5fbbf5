// A program whose listener closes the publisher whose sample it receives, in
// the same process, or ends the program there. Arguments: the URI of the
// topic (dds.ps:// or vyn.ps://), then what the listener does: "close" (says
// "closed <milliseconds>" once close() has returned), "exit" (exit(0) with
// the publisher still open, as a static that exit() destroys) or
// "close-exit" (both). main() says "ended" once it has stopped publishing
// and the listener has said what it did, so that a reader of the program's
// first line reads the listener's; a listener that ends the program ends it
// meanwhile.
// With "unsubscribe" or "unsubscribe-exit" the samples come from another
// process, running this program with "publish", and the listener closes its
// own subscriber instead, on the middleware's own thread.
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
#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace ps = quon::tavo::ps;
using keshif::XY;
using std::chrono::steady_clock;

namespace {

std::unique_ptr<ps::Publisher<XY>> publisher;
std::unique_ptr<ps::Subscriber<XY>> subscriber;
std::atomic<bool> reached{false};
// The listener of samples from another process has closed its subscriber
// and returned.
std::atomic<bool> unsubscribed{false};
// The listener of this process's samples has closed the publisher, and said
// so.
std::atomic<bool> closed{false};

void sayClosed(steady_clock::time_point start) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start);
    std::printf("closed %lld\n", static_cast<long long>(took.count()));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const quon::tavo::Uri uri(argv[1]);
    const std::string action = argv[2];
    const bool remote = action.rfind("unsubscribe", 0) == 0;
    auto& factory = quon::tavo::KorrFactory::getInstance();
    if (action == "publish") {
        publisher = factory.getPublisher<XY>(uri, {}, {});
        const auto value = publisher->createDataEntity();
        value->setX(1.0);
        value->setY(2.0);
        // Until the test ends this program, however many programs it runs
        // beside it, or until the test itself has ended.
        const pid_t test = getppid();
        while (getppid() == test) {
            publisher->publish(*value, std::chrono::milliseconds(0));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 1;
    }
    subscriber = factory.getSubscriber<XY>(uri, {}, {});
    auto subscription = subscriber->subscribeAsync(
        ps::DataEventFilter<XY>(), [&action, remote](ps::Subscriber<XY>&, const ps::DataEvent<XY>&) {
            if (reached.exchange(true)) return;
            if (remote) {
                const auto start = steady_clock::now();
                subscriber->close();
                sayClosed(start);
                if (action == "unsubscribe-exit") std::exit(0);
                unsubscribed = true;
                return;
            }
            if (action != "exit") {
                const auto start = steady_clock::now();
                publisher->close();
                sayClosed(start);
            }
            if (action != "close") std::exit(0);
            closed = true;
        });
    if (remote) {
        // Not while the listener ends the program itself.
        const auto end = steady_clock::now() + std::chrono::seconds(20);
        while (!unsubscribed && steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::printf("ended\n");
        std::fflush(stdout);
        return unsubscribed ? 0 : 1;
    }
    publisher = factory.getPublisher<XY>(uri, {}, {});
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
    // A vyn listener runs on the middleware's thread.
    while (reached && !closed && steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::printf("ended\n");
    std::fflush(stdout);
    return reached && closed ? 0 : 1;
}
