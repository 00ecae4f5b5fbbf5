#pragma once
// Publishers of every keshif type through the factory, for the peer
// processes: the sample that fillSample gives with a seed (strings of 7
// characters), published with the source time 1700000000 + seed + 0.25 s.
#include "KeshifDdsTypes.hpp"

#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kesh::ddstest {

using Publish = std::function<void()>;
using PublisherMaker = Publish (*)(quon::tavo::KorrFactory& factory, const std::string& uri, int seed);

template <typename T, typename ST>
Publish keshifPublisherOf(quon::tavo::KorrFactory& factory, const std::string& uri, int seed) {
    std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(quon::tavo::Uri(uri), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<T> value = publisher->createDataEntity();
    fillSample(typename ST::DdsPubSubType().table(), dynamic_cast<ST&>(*value).getDdsSample(), 7, seed);
    return [publisher, value, seed] {
        publisher->publish(1700000000.0 + seed + 0.25, *value, std::chrono::milliseconds(0));
    };
}

#define KESH_PUBLISHER(T) {#T, &keshifPublisherOf<keshif::T, generated::ddsimpl::keshif::T>},

// By type name.
inline const std::map<std::string, PublisherMaker>& keshifPublishers() {
    static const std::map<std::string, PublisherMaker> makers = {KESHIF_DDS_EACH_TYPE(KESH_PUBLISHER)};
    return makers;
}

#undef KESH_PUBLISHER

}  // namespace kesh::ddstest
