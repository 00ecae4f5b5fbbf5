#pragma once
// A vyn publisher bound to one instance value. It has no socket, registration
// or sequence of its own: its samples go out through its publisher, in that
// publisher's sequence; it adds a closed state, a lock and a factory of
// copies of the instance value.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/VynPublisher.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {

// Made by VynPublisherDelegator::createInstancePublisher. It holds a share of
// its publisher, which therefore outlives it; the owner must not destroy it
// while another thread is inside one of its operations.
template <typename T, typename ST>
class VynInstancePublisher : public InstancePublisher<T> {
public:
    explicit VynInstancePublisher(const std::shared_ptr<VynPublisher<T, ST>>& publisher)
        : publisher(publisher), logger(logging::getLogger("korr.tavo.vyn.publisher")), closed(false) {}

    // A copy of the instance value, the caller's alone.
    std::shared_ptr<T> createDataEntity() override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        return std::shared_ptr<T>(instance.clone());
    }

    // Unlisted before the share of the publisher goes, so the publisher's
    // close never reaches a destroyed instance publisher. A child forked
    // after it was made leaves the publisher to the parent.
    ~VynInstancePublisher() override {
        if (util::keepInForkedChild(process, publisher)) return;
        closed.store(true);
        publisher->unlistInstancePublisher(this);
    }

    std::shared_ptr<Tavo> getTavo() const override { return publisher->getTavo(); }

    void publish(const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(nullptr, data, timeout);
    }

    void publish(double sourceTimestamp, const T& data, const std::chrono::milliseconds& timeout) override {
        std::lock_guard<std::mutex> lock(mutex);
        checkState();
        publisher->internalPublish(&sourceTimestamp, data, timeout);
    }

    // Lock-free, since the publisher's close calls it while holding its own
    // locks; a publish already past its check still completes.
    void close() override { closed.store(true); }

    void checkState() const {
        if (closed.load()) {
            static const char* const text = "InstanceVynPublisher closed";
            std::string note;
            if (refusals.admit(note)) TAVO_LOG_ERROR(logger, text << note);
            throw IllegalStateException(text);
        }
    }

private:
    friend class VynPublisherDelegator<T, ST>;

    std::shared_ptr<VynPublisher<T, ST>> publisher;
    log4cplus::Logger logger;
    std::atomic<bool> closed;
    const util::OwningProcess process;
    // Bounds the lines of checkState()'s refusals.
    mutable util::LogThrottle refusals;
    // Serialises the publish operations and createDataEntity.
    std::mutex mutex;
    ST instance;
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
