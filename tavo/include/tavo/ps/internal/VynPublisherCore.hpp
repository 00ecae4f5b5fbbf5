#pragma once
// What every typed vyn publisher shares, compiled once: its DEALER, the
// registration with the middleware, the header of each sample and the send
// loop with its back-off and deadline. Once registered, its samples go
// straight onto the PUB socket of its endpoint, through the link the
// middleware hands out for the registration; the DEALER names it. The typed publisher adds how its
// value becomes the payload frame and its list of instance publishers.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <log4cplus/logger.h>
#include <zmq.hpp>

#include <tavo/EventsHandler.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/Uri.hpp>
#include <tavo/ps/internal/VynBasePubSub.hpp>
#include <tavo/util/OwnedMutex.hpp>
#include <tavo/vyn/VynTavo.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// Lock order: an instance publisher's own mutex, then publishMutex, then
// either instancePublishersMutex or the base's eventMutex, never both.
// events() takes eventMutex alone; instance publishers are listed and
// unlisted under instancePublishersMutex alone.
class VynPublisherCore : public VynBasePubSub,
                         public EventsHandler,
                         public std::enable_shared_from_this<VynPublisherCore> {
public:
    // Takes its DEALER but does not register: init() does, once a shared
    // pointer owns the publisher.
    VynPublisherCore(const Uri& uri, const QoSList& qos, const Tavo::Properties& properties,
                     const std::shared_ptr<VynTavo>& vynTavo, std::int32_t typeHash);
    ~VynPublisherCore() override;

    VynPublisherCore(const VynPublisherCore&) = delete;
    VynPublisherCore& operator=(const VynPublisherCore&) = delete;

    bool events(std::shared_ptr<zmq::socket_t>& socket, VynTavoEvent event) override;

    // Registers under the DEALER's identity, waits for REGISTERED, pauses for
    // late subscribers, and opens the publisher. Needs a shared owner.
    void init();

    // "vyn.ps.slowJoinerDelayMs": how long a new publisher waits before its
    // first sample, so that subscribers connecting at the same time get it.
    static void slowJoinerDelay(const Tavo::Properties& properties);

protected:
    // The typed side of one publish: resolve() checks the caller's value
    // (throwing when the binding cannot send it), encode() writes the payload
    // frame and may be called again for a retry.
    class SampleEncoder {
    public:
        virtual void resolve() = 0;
        virtual bool encode(zmq::message_t& frame) const = 0;

    protected:
        ~SampleEncoder() = default;
    };

    // The one way onto the wire. sourceTime: seconds since the Unix epoch,
    // or null for the time of the call. A send that fails is retried with
    // growing pauses until `timeout` has passed; then TimeoutException.
    void publishSample(const double* sourceTime, SampleEncoder& sample, const std::chrono::milliseconds& timeout);

    // Unregisters, waits for UNREGISTERED (at most registrationTimeoutMs;
    // not while destructing) and closes the instance publishers. The socket
    // stays open until the destructor. A failure of the middleware calls
    // leaves the publisher open.
    void closeEntity();

    // For the typed publisher's destructor, while its instance list exists.
    void closeOnDestruction() noexcept;

    // Called by closeEntity under instancePublishersMutex.
    virtual void closeInstancePublishers() = 0;

    // Where each frame meets the socket (the link once registered, which
    // takes every frame): false when ZeroMQ would block, zmq::error_t on any
    // other failure. Virtual only so that tests can make a send fail in ways
    // a live socket cannot be made to.
    virtual bool sendFrame(zmq::message_t& frame, zmq::send_flags flags);

    const std::int32_t topicIdHash;
    const std::int32_t typeHash;
    const std::string topicIdFrame;
    const std::string endpoint;
    log4cplus::Logger publisherLogger;
    std::atomic<bool> destructing;
    std::unique_ptr<zmq::socket_t> socket;
    // The DEALER's routing id, under which the publisher registers.
    std::string identity;
    // Set on REGISTERED, before init() returns; used under publishMutex.
    std::shared_ptr<::quon::tavo::vyn::PublisherLink> link;
    // Unsigned so that it wraps without undefined behaviour; guarded by
    // publishMutex.
    std::uint32_t sampleSeq;
    // Held by a close across its waits for the poller: a publish that the
    // closing thread makes meanwhile (a Python program's signal handler,
    // inside the close's wait) is refused.
    util::OwnedMutex publishMutex{"Publisher being closed by this thread: nothing more is published on it"};
    std::mutex instancePublishersMutex;

private:
    static constexpr std::size_t FRAME_COUNT = 3;

    void send(const std::string& headerBytes, const SampleEncoder& sample, std::int64_t lastNs,
              std::int64_t deadlineNs);
    bool sendFrames(zmq::message_t (&frames)[FRAME_COUNT], std::size_t& sent);
};

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
