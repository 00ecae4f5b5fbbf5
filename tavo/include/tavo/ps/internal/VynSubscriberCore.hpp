#pragma once
// What the two vyn subscribers (queued and most recent value) share, compiled
// once: the registration with the middleware, the events the poller thread
// delivers, the socket it hands over, and the unregistration on close and on
// destruction. The typed subscriber adds where a decoded sample goes and what
// closing its store means.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <tavo/util/LogThrottle.hpp>
#include <tavo/util/OwnedMutex.hpp>
#include <tavo/EventsHandler.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/internal/VynBasePubSub.hpp>
#include <tavo/ps/internal/VynSampleReader.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// Where the two subscribers differ besides their store.
struct VynSubscriberTexts {
    // The class name the log lines carry: "VynSubscriber", "VynMrvSubscriber".
    const char* kind;
    // Logged before unregistering; ends where the subscriber id follows.
    const char* unregistering;
    // Logged (WARN) when close() finds the subscriber closed; null: nothing.
    const char* alreadyClosed;
    // On destruction of an open subscriber: run close() without waiting for
    // the answer (queued), or only withdraw the registration (most recent
    // value, whose store needs no closing).
    bool closeOnDestruction;
    const VynSampleReaderTexts* reader;
};

extern const VynSubscriberTexts kQueuedSubscriberCoreTexts;
extern const VynSubscriberTexts kMrvSubscriberCoreTexts;

// Must be owned by a std::shared_ptr before init(): the middleware gets weak
// references to it only, so its owner decides how long it lives.
class VynSubscriberCore : public EventsHandler,
                          public std::enable_shared_from_this<VynSubscriberCore>,
                          protected VynBasePubSub,
                          protected VynSampleSink {
public:
    // Checks the URI and derives the topic frame; contacts nobody.
    // `library` names the types of the subscriber's interface (VynTypeHash),
    // its own among them, when a sample of another type is refused.
    VynSubscriberCore(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                      const std::shared_ptr<VynTavo>& vynTavo, std::int32_t typeHash, const VynTypeNames& library,
                      const VynSubscriberTexts& texts);
    ~VynSubscriberCore() override;

    VynSubscriberCore(const VynSubscriberCore&) = delete;
    VynSubscriberCore& operator=(const VynSubscriberCore&) = delete;

    // On the poller thread. REGISTERED and UNREGISTERED wake the thread that
    // waits for them in init() or close(); REGISTERED also makes the
    // subscriber INITIALIZED, so that it reads what comes before init()
    // returns. Each POLLER_READABLE reads at most one message without waiting
    // for it and answers false when there was none (or when the subscriber
    // does not read now), true otherwise; every other event is answered with
    // true.
    bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) override;

    // Registers and waits for the socket, which makes the subscriber
    // INITIALIZED; TavoException when it does not come within
    // registrationTimeoutMs.
    void init();

protected:
    // Unregisters, waits for UNREGISTERED (at most registrationTimeoutMs,
    // whatever the outcome; not at all while destructing), then closes the
    // store. Samples that arrive during the wait still reach the store.
    // Overlapping calls are taken one at a time, so the middleware hears of
    // it once. When a middleware call fails, the subscriber stays open.
    void closeEntity();

    // For the typed subscriber's destructor, while its store still exists.
    // Nothing leaves it.
    void closeOnDestruction() noexcept;

    // Closes the typed store; called by closeEntity once unregistered.
    virtual void closeStore() = 0;

    // Takes the typed store for the read of one message, until
    // releaseStoreAfterReading(); false, without it, while listener calls of
    // another thread hold it, which may wait for the poller: the message
    // then stays in the socket, and the poller comes back for it later
    // (VynTavo::deferReading).
    virtual bool holdStoreForReading() { return true; }
    virtual void releaseStoreAfterReading() {}

    // What a read of this subscriber may wait of `timeout`: nothing inside
    // a vyn listener (VynTavo::isListenerThread), since only the poller
    // brings what the read would wait for; the read takes what is there and
    // returns. A negative time-out stays, for the read to refuse.
    std::chrono::milliseconds readWait(const std::chrono::milliseconds& timeout) const;

    // The socket for a thread other than the poller's, which alone writes it.
    std::shared_ptr<zmq::socket_t> currentSocket();

    std::string topicIdFrame;
    const std::int32_t typeHash;
    // Written and read on the poller thread; other threads read it through
    // currentSocket().
    std::shared_ptr<zmq::socket_t> subscriptionSocket;
    log4cplus::Logger logger;
    // What a peer sending bad messages makes this subscriber log is bounded.
    util::LogThrottle complaints;
    std::atomic<bool> destructing;
    const bool disableTypeHashCheck;

private:
    // At most one message per call, on the poller thread, only while
    // INITIALIZED and the store can take it: otherwise it stays in the
    // socket. False when nothing was taken.
    bool readData(bool trace);
    std::string subscriberId() const;

    const VynSubscriberTexts& texts;
    const VynTypeNames& library;
    std::mutex socketMutex;
    // Held by a close across its wait for the poller.
    util::OwnedMutex closeMutex{"Subscriber being closed by this thread"};
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
