#pragma once
// The typed vyn publisher of one topic. Each sample leaves its DEALER as one
// three-frame message: the topic frame, a VynHeader (topic hash, type hash,
// sequence number, source time) and the Protocol Buffers form of the sample.
// Callers never hold it directly: they get a VynPublisherDelegator, and the
// instance publishers made from it share it.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/VynObtainImpl.hpp>
#include <tavo/ps/VynTypeHash.hpp>
#include <tavo/ps/internal/VynPublisherCore.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class VynInstancePublisher;
template <typename T, typename ST>
class VynPublisherDelegator;

// Everything but the value's encoding and the instance publishers lives in
// internal::VynPublisherCore, lock order included.
template <typename T, typename ST>
class VynPublisher : public internal::VynPublisherCore, public Publisher<T> {
public:
    VynPublisher(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                 const std::shared_ptr<VynTavo>& vynTavo)
        : VynPublisherCore(uri, qos, properties, vynTavo, static_cast<std::int32_t>(VynTypeHash<T>::value)) {}

    ~VynPublisher() override {
        closeOnDestruction();
        instancePublishers.clear();
    }

    std::shared_ptr<Tavo> getTavo() const override { return this->vynTavo; }

    // Instance publishers come from the delegator, which owns a share of
    // this publisher to give them.
    std::unique_ptr<InstancePublisher<T>> createInstancePublisher(const T&) override {
        throw IllegalStateException("Not implemented");
    }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(nullptr, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        internalPublish(&sourceTimestamp, data, timeout);
    }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return vyn::createDataEntityInternal<T, ST>();
    }

    void close() override { closeEntity(); }

    // The publish operations of the publisher and of its instance publishers.
    void internalPublish(const double* sourceTime, const T& data, const std::chrono::milliseconds& timeout) {
        Encoder encoder(data, publisherLogger);
        publishSample(sourceTime, encoder, timeout);
    }

protected:
    // Not owned: each instance publisher unlists itself when destroyed.
    std::list<InstancePublisher<T>*> instancePublishers;

private:
    friend class VynInstancePublisher<T, ST>;
    friend class VynPublisherDelegator<T, ST>;

    // The caller's value, which must be the binding's own implementation.
    class Encoder final : public SampleEncoder {
    public:
        Encoder(const T& data, const log4cplus::Logger& logger) : data(data), logger(logger) {}
        void resolve() override { sample = &vyn::obtainImpl<T, ST>(data, logger); }
        bool encode(zmq::message_t& frame) const override { return sample->toByteArray(frame); }

    private:
        const T& data;
        const log4cplus::Logger& logger;
        const ST* sample = nullptr;
    };

    void closeInstancePublishers() override {
        for (InstancePublisher<T>* instancePublisher : instancePublishers) instancePublisher->close();
    }

    void listInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(instancePublishersMutex);
        instancePublishers.push_back(instancePublisher);
    }

    void unlistInstancePublisher(InstancePublisher<T>* instancePublisher) {
        std::lock_guard<std::mutex> lock(instancePublishersMutex);
        instancePublishers.remove(instancePublisher);
    }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
