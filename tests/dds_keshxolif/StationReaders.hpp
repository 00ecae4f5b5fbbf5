#pragma once
// A control client's side of a station: a queued subscriber of every type of
// both interfaces, each told apart by the source time that the station's
// publisher peer gives the type at position n (from 1) of its arguments,
// 1700000000 + n + 0.25 s.
#include <keshif/KeshifTraits.hpp>
#include <keshif/ddsimpl/KeshifDdsImpl.hpp>
#include <keshif/ddsimpl/KeshifDdsTestTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsImpl.hpp>
#include <keshxolif/ddsimpl/KeshxolifDdsTestTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Subscriber.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kesh::station {

struct Arrival {
    std::atomic<bool> arrived{false};
    // A sample whose source time is not its type's: it came from another topic.
    std::atomic<bool> foreign{false};
};

struct Reader {
    std::shared_ptr<Arrival> arrival;
    std::shared_ptr<void> subscriber;
    // Declared last, so released before its subscriber.
    std::shared_ptr<void> subscription;
};

template <typename T>
Reader subscribe(quon::tavo::KorrFactory& factory, const std::string& uri, int seed) {
    namespace ps = quon::tavo::ps;
    auto arrival = std::make_shared<Arrival>();
    std::shared_ptr<ps::Subscriber<T>> subscriber = factory.getSubscriber<T>(quon::tavo::Uri(uri));
    std::shared_ptr<ps::Subscription> subscription(
        subscriber
            ->subscribeAsync(ps::DataEventFilter<T>(),
                             [arrival, seed](ps::Subscriber<T>&, const ps::DataEvent<T>& event) {
                                 if (event.getSourceTimestamp() != 1700000000.25 + seed) arrival->foreign = true;
                                 arrival->arrived = true;
                             })
            .release());
    return {arrival, subscriber, subscription};
}

using Subscribe = Reader (*)(quon::tavo::KorrFactory&, const std::string&, int);
#define KESH_STATION_READER(I, T) std::make_pair(std::string(#T), &subscribe<I::T>),
#define KESH_STATION_KESHIF_READER(T) KESH_STATION_READER(keshif, T)
#define KESH_STATION_KESHXOLIF_READER(T) KESH_STATION_READER(keshxolif, T)

// The data types of keshif and the measurement types of keshxolif.
inline const std::vector<std::pair<std::string, Subscribe>>& stationTypes() {
    static const std::vector<std::pair<std::string, Subscribe>> types = {
        KESHIF_DDS_EACH_TYPE(KESH_STATION_KESHIF_READER) KESHXOLIF_DDS_EACH_TYPE(KESH_STATION_KESHXOLIF_READER)};
    return types;
}

#undef KESH_STATION_KESHXOLIF_READER
#undef KESH_STATION_KESHIF_READER
#undef KESH_STATION_READER

// Readers of every station type under `base` (a URI up to the type name),
// seeded by position as the publisher peer is given them.
inline std::vector<Reader> subscribeStation(quon::tavo::KorrFactory& factory, const std::string& base) {
    std::vector<Reader> readers;
    int seed = 1;
    for (const auto& type : stationTypes()) readers.push_back(type.second(factory, base + type.first, seed++));
    return readers;
}

// The arguments that make the station's publisher peer publish every type
// under `prefix` in domain `domain`, in that order.
inline std::vector<std::string> stationPublisherArgs(const std::string& peer, int domain, const std::string& prefix) {
    std::vector<std::string> args = {peer, std::to_string(domain), prefix};
    for (const auto& type : stationTypes()) args.push_back(type.first);
    return args;
}

}  // namespace kesh::station
