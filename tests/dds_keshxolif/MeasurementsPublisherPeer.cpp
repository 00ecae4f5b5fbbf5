// Publishes keshxolif measurements from a process of its own, through the
// factory and the DDS publishers. Arguments: domain id, topic prefix, then
// type names. For the type at position n (from 1) it publishes the sample
// that fillSample gives with seed n (strings of 40 characters), with the
// source time 1700000000 + n + 0.25 s, to <prefix><Type>, again every 50 ms
// (the subscribers' readers are volatile: one that matched late gets the
// next sample, not the writer's history), until its standard input closes. It prints "publishing" once its
// publishers exist.
#include "KeshxolifDdsTypes.hpp"

#include <kesh/testing/PublisherPeer.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace view = generated::ddsimpl::keshxolif;
using quon::tavo::Uri;

namespace {

using Publish = std::function<void()>;

template <typename T, typename ST>
Publish publisherOf(quon::tavo::KorrFactory& factory, const std::string& topic, const std::string& name, int seed) {
    std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(Uri(topic), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<T> value = publisher->createDataEntity();
    kesh::ddsxoltest::fillSample(kesh::ddsxoltest::facts(name), dynamic_cast<ST&>(*value).getDdsSample(), 40, seed);
    return [publisher, value, seed] {
        publisher->publish(1700000000.0 + seed + 0.25, *value, std::chrono::milliseconds(0));
    };
}

using Maker = Publish (*)(quon::tavo::KorrFactory&, const std::string&, const std::string&, int);
#define KESH_MAKER(T) {#T, &publisherOf<keshxolif::T, view::T>}

const std::map<std::string, Maker> kMakers = {
    KESH_MAKER(ObpMeasurements), KESH_MAKER(GpMeasurements), KESH_MAKER(CwmMeasurements),
    KESH_MAKER(CplcMeasurements), KESH_MAKER(CamMeasurements), KESH_MAKER(CsMeasurements),
    KESH_MAKER(HmpsMeasurements), KESH_MAKER(PacMeasurements),
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string base = std::string("dds.ps://") + argv[1] + "/" + argv[2];
    quon::tavo::KorrFactory factory;
    std::vector<Publish> publishers;
    for (int i = 3; i < argc; ++i) {
        const auto maker = kMakers.find(argv[i]);
        if (maker == kMakers.end()) return 3;
        publishers.push_back(maker->second(factory, base + argv[i], argv[i], i - 2));
    }
    kesh::testing::publishUntilInputCloses(publishers);
    return 0;
}
