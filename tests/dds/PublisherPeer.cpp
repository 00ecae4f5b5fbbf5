// Publishes keshif types from a process of its own, through the factory and
// the DDS publishers. Arguments: domain id, topic prefix, then type names.
// For the type at position n (from 1) it publishes the sample that
// fillSample gives with seed n, with the source time 1700000000 + n + 0.25 s,
// to <prefix><Type>/async, /notifier and /poll, again every 50 ms (the
// subscribers' readers are volatile: one that matched late gets the next
// sample, not the writer's history), until its standard input closes. It prints "publishing" once its
// publishers exist.
#include "KeshifDdsTypes.hpp"

#include <kesh/testing/PublisherPeer.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace view = generated::ddsimpl::keshif;
using quon::tavo::Uri;

namespace {

using Publish = std::function<void()>;

template <typename T, typename ST>
Publish publisherOf(quon::tavo::KorrFactory& factory, const std::string& topic, int seed) {
    std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(Uri(topic), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<T> value = publisher->createDataEntity();
    kesh::ddstest::fillSample(typename ST::DdsPubSubType().table(), dynamic_cast<ST&>(*value).getDdsSample(), 7, seed);
    return [publisher, value, seed] {
        publisher->publish(1700000000.0 + seed + 0.25, *value, std::chrono::milliseconds(0));
    };
}

using Maker = Publish (*)(quon::tavo::KorrFactory&, const std::string&, int);
#define KESH_MAKER(T) {#T, &publisherOf<keshif::T, view::T>}

const std::map<std::string, Maker> kMakers = {
    KESH_MAKER(ObpSv),         KESH_MAKER(GpSv),          KESH_MAKER(CwmSv),           KESH_MAKER(CplcSv),
    KESH_MAKER(CsSv),          KESH_MAKER(HmpsSv),        KESH_MAKER(PacSv),           KESH_MAKER(GpTargetTel),
    KESH_MAKER(GpTargetProbe), KESH_MAKER(GpTarget),      KESH_MAKER(GpForwardCommand), KESH_MAKER(GpXY),
    KESH_MAKER(GpNamedPos),    KESH_MAKER(GpRaw),         KESH_MAKER(HmpsYZ),          KESH_MAKER(GuideStarArgs),
    KESH_MAKER(TargetArgs),    KESH_MAKER(XY),            KESH_MAKER(GpHierarchyArgs), KESH_MAKER(RecordingAxesArgs),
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
        for (const char* way : {"/async", "/notifier", "/poll"}) {
            publishers.push_back(maker->second(factory, base + argv[i] + way, i - 2));
        }
    }
    kesh::testing::publishUntilInputCloses(publishers);
    return 0;
}
