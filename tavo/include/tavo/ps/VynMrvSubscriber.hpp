#pragma once
// The most-recent-value vyn subscriber of one topic: registered like the
// queued subscriber, it keeps each accepted sample in the store of its base
// MapMrvSubscriber, where the newest value replaces the one before, and
// readMostRecent serves them. Callers never hold it directly: they get a
// VynMrvSubscriberDelegator.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/ps/internal/VynSubscriberCore.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/ps/queue/MapMrvSubscriber.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Must be owned by a std::shared_ptr before init(). The QoS list is kept but
// not applied: the latest value is served whatever its age.
template <typename T, typename ST>
class VynMrvSubscriber : public queue::MapMrvSubscriber<T, ST>, public internal::VynSubscriberCore {
    using Store = queue::MapMrvSubscriber<T, ST>;

public:
    // Checks the URI and derives the topic frame; contacts nobody.
    VynMrvSubscriber(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                     const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& vynTavo)
        : VynSubscriberCore(uri, qos, properties, vynTavo, static_cast<std::int32_t>(VynTypeHash<T>::value),
                            VynTypeHash<T>::library,
                            internal::kMrvSubscriberCoreTexts) {}

    // A subscriber deleted without close() withdraws its registration, so
    // that the middleware does not keep its socket subscribed until it finds
    // the handler expired.
    ~VynMrvSubscriber() override { closeOnDestruction(); }

    // Unregisters, waits for UNREGISTERED and closes the store. Once closed,
    // a further call does nothing; when a middleware call fails, the
    // subscriber stays open and the next close() tries again.
    void close() override { closeEntity(); }

    // Inside a vyn listener, on the poller thread, the stored values at once
    // (see readWait).
    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return Store::readMostRecent(readWait(timeout));
    }

private:
    void closeStore() override { Store::close(); }

    bool acceptSample(const void* payload, std::size_t size, double) override {
        std::unique_ptr<ST> entity(new ST());
        if (!entity->fromByteArray(payload, size)) return false;
        Store::newData(std::move(entity));
        return true;
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
