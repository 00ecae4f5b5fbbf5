// One process of a crowd on one DDS domain, as a station's processes are:
// one publisher and one queued subscriber of one topic, default settings.
//
//   dds_crowd_peer <domain> <topic> <index>
//
// It publishes GpXY with x = <index> every 100 ms and prints "heard <n>"
// whenever the number of other indexes its subscriber has received grows to
// n, until its standard input closes.
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <string>

namespace ps = quon::tavo::ps;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const quon::tavo::Uri uri(std::string("dds.ps://") + argv[1] + "/" + argv[2]);
    const int index = std::stoi(argv[3]);
    quon::tavo::KorrFactory& factory = quon::tavo::KorrFactory::getInstance();

    std::mutex mutex;
    std::set<int> heard;
    std::shared_ptr<ps::Subscriber<keshif::GpXY>> subscriber = factory.getSubscriber<keshif::GpXY>(uri);
    std::unique_ptr<ps::Subscription> subscription = subscriber->subscribeAsync(
        ps::DataEventFilter<keshif::GpXY>(), [&](ps::Subscriber<keshif::GpXY>&, const ps::DataEvent<keshif::GpXY>& e) {
            const int from = static_cast<int>(e.getData()->getX());
            std::lock_guard<std::mutex> lock(mutex);
            if (from != index) heard.insert(from);
        });
    std::shared_ptr<ps::Publisher<keshif::GpXY>> publisher =
        factory.getPublisher<keshif::GpXY>(uri, {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<keshif::GpXY> value = publisher->createDataEntity();
    value->setX(index);

    std::size_t reported = 0;
    for (;;) {
        pollfd item{STDIN_FILENO, POLLIN, 0};
        if (::poll(&item, 1, 100) > 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        publisher->publish(*value, std::chrono::milliseconds(0));
        std::size_t count = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            count = heard.size();
        }
        if (count != reported) {
            reported = count;
            std::cout << "heard " << count << std::endl;
        }
    }
    subscription.reset();
    return 0;
}
