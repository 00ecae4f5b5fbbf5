#pragma once
// What a vyn most-recent-value subscriber entry point hands out: the caller's
// single-owner handle on a VynMrvSubscriber, which must live in shared
// ownership because it gives the middleware weak references to itself.
// Deleting the delegator destroys the subscriber, which then withdraws its
// registration.
#include <chrono>
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/VynMrvSubscriber.hpp>
#include <tavo/ps/internal/SharedEntityHandle.hpp>
#include <tavo/ps/qos/QoS.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Forwarded calls take no reference of their own (no callback runs inside
// them), so the caller keeps the delegator until its calls have returned.
template <typename T, typename ST>
class VynMrvSubscriberDelegator : public MrvSubscriber<T>,
                                  public internal::SharedEntityHandle<VynMrvSubscriber<T, ST>> {
    using Handle = internal::SharedEntityHandle<VynMrvSubscriber<T, ST>>;

public:
    // The body of every most-recent-value entry point: a registered, open
    // subscriber, owned by the caller. S lets tests put a derived subscriber
    // behind the same path. When registration fails, the subscriber is
    // destroyed and the exception passes on.
    template <typename S = VynMrvSubscriber<T, ST>>
    static MrvSubscriber<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                    const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
        return Handle::template open<VynMrvSubscriberDelegator, S>(uri, qos, properties, tavo).release();
    }

    explicit VynMrvSubscriberDelegator(std::shared_ptr<VynMrvSubscriber<T, ST>> subscriber)
        : Handle(std::move(subscriber)) {}

    ~VynMrvSubscriberDelegator() override = default;

    void close() override {
        if (!this->leftToParent()) this->ref().close();
    }

    std::vector<std::shared_ptr<T>> readMostRecent(const std::chrono::milliseconds& timeout) override {
        return this->ref().readMostRecent(timeout);
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
