#pragma once
// What a vyn publisher entry point hands out: the caller's single-owner
// handle on one share of a VynPublisher. The publisher needs shared ownership
// (it forms the weak events handler it gives the middleware from itself, and
// its instance publishers hold shares), while the caller gets a plain pointer
// that it deletes.
#include <chrono>
#include <memory>
#include <vector>

#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/VynInstancePublisher.hpp>
#include <tavo/ps/VynObtainImpl.hpp>
#include <tavo/ps/VynPublisher.hpp>
#include <tavo/ps/internal/SharedEntityHandle.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Deleting it only drops its share: the publisher closes (and unregisters)
// when the last share goes, which is later when instance publishers made from
// it are still alive. close() closes the publisher and all of them at once.
// Forwarded calls take no share of their own, so the delegator must outlive
// every call in progress on it.
template <typename T, typename ST>
class VynPublisherDelegator : public Publisher<T>, public internal::SharedEntityHandle<VynPublisher<T, ST>> {
    using Handle = internal::SharedEntityHandle<VynPublisher<T, ST>>;

public:
    // The body of every publisher entry point: a registered, open publisher,
    // owned by the caller. P lets tests put a derived publisher behind the
    // same path. When registration fails, the publisher is destroyed (and so
    // unregistered) and the exception passes on.
    template <typename P = VynPublisher<T, ST>>
    static Publisher<T>* create(const Uri& uri, const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                const Tavo::Properties& properties, const std::shared_ptr<VynTavo>& tavo) {
        return Handle::template open<VynPublisherDelegator, P>(uri, qos, properties, tavo).release();
    }

    explicit VynPublisherDelegator(std::shared_ptr<VynPublisher<T, ST>> publisher) : Handle(std::move(publisher)) {}

    std::shared_ptr<T> createDataEntity() override { return this->ref().createDataEntity(); }

    ~VynPublisherDelegator() override = default;

    std::shared_ptr<Tavo> getTavo() const override { return this->ref().getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override { this->ref().publish(data, timeout); }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        this->ref().publish(sourceTimestamp, data, timeout);
    }

    void close() override {
        if (!this->leftToParent()) this->ref().close();
    }

    // The instance value must be the binding's own implementation; it is
    // copied, and only the instance publisher's createDataEntity reads it.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T& instance) override {
        VynPublisher<T, ST>& publisher = this->ref();
        publisher.checkState();
        std::unique_ptr<VynInstancePublisher<T, ST>> created(new VynInstancePublisher<T, ST>(this->shared()));
        created->instance.copy(vyn::obtainImpl<T, ST>(instance, created->logger));
        // Listed only once complete, so a failure above leaves the list as it was.
        publisher.listInstancePublisher(created.get());
        return created;
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
