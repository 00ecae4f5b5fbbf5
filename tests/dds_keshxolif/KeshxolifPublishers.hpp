#pragma once
// Publishers of every keshxolif measurement type through the factory, for the
// peer processes: the sample that fillSample gives with a seed (strings of 40
// characters), published with the source time 1700000000 + seed + 0.25 s.
#include "KeshxolifDdsTypes.hpp"

#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsTestTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kesh::ddsxoltest {

using Publish = std::function<void()>;
using PublisherMaker = Publish (*)(quon::tavo::KorrFactory& factory, const std::string& uri, int seed);

template <typename T, typename ST>
Publish measurementPublisherOf(quon::tavo::KorrFactory& factory, const std::string& uri, const std::string& name,
                               int seed) {
    std::shared_ptr<quon::tavo::ps::Publisher<T>> publisher =
        factory.getPublisher<T>(quon::tavo::Uri(uri), {}, {{"dds.wait_for_ack.timeout_ms", "0"}});
    std::shared_ptr<T> value = publisher->createDataEntity();
    fillSample(facts(name), dynamic_cast<ST&>(*value).getDdsSample(), 40, seed);
    return [publisher, value, seed] {
        publisher->publish(1700000000.0 + seed + 0.25, *value, std::chrono::milliseconds(0));
    };
}

#define KESH_PUBLISHER(T)                                                                              \
    {#T,                                                                                               \
     [](quon::tavo::KorrFactory& factory, const std::string& uri, int seed) {                          \
         return measurementPublisherOf<keshxolif::T, generated::ddsimpl::keshxolif::T>(factory, uri, #T, seed); \
     }},

// By type name.
inline const std::map<std::string, PublisherMaker>& measurementPublishers() {
    static const std::map<std::string, PublisherMaker> makers = {KESHXOLIF_DDS_EACH_TYPE(KESH_PUBLISHER)};
    return makers;
}

#undef KESH_PUBLISHER

}  // namespace kesh::ddsxoltest
