#pragma once
// What a vyn subscriber entry point hands out: the caller's single-owner
// handle on a VynSubscriber, which must live in shared ownership because it
// gives the middleware weak references to itself. The delegator holds the
// only lasting strong reference, so deleting it closes and destroys the
// subscriber; subscription handles keep only the queued engine alive.
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/VynSubscriber.hpp>
#include <tavo/ps/internal/ForwardingSubscriber.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class VynSubscriberDelegator : public internal::ForwardingSubscriber<T, VynSubscriber<T, ST>> {
    using Base = internal::ForwardingSubscriber<T, VynSubscriber<T, ST>>;
    using Handle = typename Base::Handle;

public:
    // The body of every subscriber entry point: a registered, open
    // subscriber, owned by the caller. S lets tests put a derived subscriber
    // behind the same path. When registration fails, the subscriber is
    // destroyed (which closes it) and the exception passes on.
    template <typename S = VynSubscriber<T, ST>>
    static Subscriber<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
        return Handle::template open<VynSubscriberDelegator, S>(uri, qos, properties, tavo).release();
    }

    explicit VynSubscriberDelegator(std::shared_ptr<VynSubscriber<T, ST>> subscriber) : Base(std::move(subscriber)) {}

    ~VynSubscriberDelegator() override = default;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
