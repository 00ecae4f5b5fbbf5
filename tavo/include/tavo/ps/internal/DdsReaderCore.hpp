#pragma once
// What the DDS subscribers share whatever their data type, compiled once in
// libtavo-dds-ps: the texts they print, the matching rules of filters
// against sample information, the lock that refuses its own holder, the
// gate between the DDS listener thread and the closing of a reader, and the
// bounded waits on a reader.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/core/condition/WaitSet.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/ReadCondition.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <log4cplus/logger.h>

#include <tavo/Uri.hpp>
#include <tavo/dds/types/DecodeMark.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/DdsListenerThreads.hpp>
#include <tavo/util/LogThrottle.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {
namespace ddsreader {

using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

// Texts of the subscribers, in one place because applications and tests
// match on them.
namespace text {
inline constexpr const char* FILTER_INTERSECTS = "Filter intersects with an already registered subscription";
inline constexpr const char* LISTENER_NOT_ATTACHED = "Failed to attach a listener to the DDS reader";
inline constexpr const char* LISTENER_NOT_DETACHED = "Failed to set listener to none";
inline constexpr const char* NO_READ_CONDITION = "Failed to create a read condition";
inline constexpr const char* ATTACH_FAILED = "Failed to attach a condition to a waitset.";
inline constexpr const char* WAIT_FAILED = "Wait set wait error.";
inline constexpr const char* DELETE_READ_CONDITION_FAILED = "Delete read condition failed";
inline constexpr const char* POLL_TAKE_FAILED = "Reader take failed in poll.";
inline constexpr const char* CACHE_TAKE_FAILED = "Reader take failed for dds subscriber's readDataEventsCache.";
inline constexpr const char* COUNT_LIMIT_TAKE_FAILED =
    "Reader take failed for dds subscriber's readDataEventsUntilEventCountLimit.";
inline constexpr const char* TIMEOUT_TAKE_FAILED = "Reader take failed in readDataEventsUntilTimeout.";
inline constexpr const char* COUNT_LIMIT_OR_TIMEOUT_TAKE_FAILED =
    "Reader take failed for dds subscriber's readDataEventsUntilEventCountLimitOrTimeout.";
inline constexpr const char* NEGATIVE_POLL_TIMEOUT = "Negative timeout given to poll.";
inline constexpr const char* LOAN_NOT_RETURNED = "Reader failed to return loaned data back to the middle-layer.";
inline constexpr const char* COUNTED_LOAN_NOT_RETURNED =
    "Reader failed to return loaned data back to the middle - layer.";
inline constexpr const char* NOTIFIER_READ_FAILED =
    "Subscription manager failed to read data when dispatching to notifiers";
inline constexpr const char* LISTENER_TAKE_FAILED =
    "Subscription manager failed to take data when dispatching to listeners";
inline constexpr const char* DISPATCH_LOAN_NOT_RETURNED =
    "Subscription manager listener failed to return loaned data back to the middle-layer";
inline constexpr const char* EVENT_NOT_DEDUCED = "Tavo InstanceEvent can not be deduced from sampleInfo";
inline constexpr const char* DEADLINE_MISSED = "on_requested_deadline_missed";
inline constexpr const char* INCOMPATIBLE_QOS = "Requested incompatible QoS ";
inline constexpr const char* SUBSCRIBER_NOT_CREATED = "Failed to create subscriber";
inline constexpr const char* SUBSCRIBER_NOT_CREATED_WITH_PROFILE = "Failed to create subscriber with profile:";
inline constexpr const char* READER_NOT_CREATED = "Failed to create reader";
inline constexpr const char* READER_NOT_CREATED_WITH_PROFILE = "Failed to create reader with profile:";
inline constexpr const char* TOPIC_NOT_DELETED = "Failed to delete topic for dds subscriber";
inline constexpr const char* SUBSCRIBER_NOT_DELETED = "Failed to delete a DDS subscriber for dds subscriber";
inline constexpr const char* READER_NOT_DELETED = "Failed to delete a DDS data reader for dds subscriber";
inline constexpr const char* PARTITION_NOT_LEFT =
    "Failed to move the DDS subscriber of a reader being deleted out of its writers' partitions";
inline constexpr const char* MRV_TOPIC_NOT_DELETED = "Failed to delete topic for Mrv dds subscriber.";
// A sample whose payload the type support refused, passed over by every read.
inline constexpr const char* PAYLOAD_REFUSED = "Dropping a sample whose payload cannot be decoded: ";
// A callback that throws is reported and passed over, so that one failing
// application callback costs neither the other subscriptions their samples
// nor the DDS library its listener thread.
inline constexpr const char* LISTENER_FAILED = "Exception occurred in listener: ";
inline constexpr const char* NOTIFIER_FAILED = "Exception occurred in notifier: ";
inline constexpr const char* UNKNOWN_FAILURE = "unknown exception";
// A callback that runs while its dispatch holds the registrations of its kind
// cannot wait for them again: such a call is refused instead of blocking its
// thread forever.
inline constexpr const char* REENTRANT_CALL =
    "Subscriber operation called from a callback of the same subscriber while it holds its subscriptions";
}  // namespace text

// "errMsg:" records and the std::runtime_error that follows them.
[[noreturn]] void fail(const log4cplus::Logger& logger, const std::string& message);
// "<message> Uri:<uri> code:<code>".
std::string withUriAndCode(const char* message, const Uri& uri, const ReturnCode& code);

// The most one take may return: maxCount, or no limit for 0; counts beyond
// the signed 32-bit range are the DDS maximum.
std::int32_t takeLimit(std::size_t maxCount);

// The texts of the data-event read that waits, chosen by its count limit
// and time-out (not both 0): each strategy words its take failure and its
// loan return its own way.
struct EventReadTexts {
    const char* takeFailed;
    const char* loanNotReturned;
};
EventReadTexts eventReadTexts(std::size_t eventCountLimit, const std::chrono::milliseconds& timeout);

double sourceSeconds(const eprosima::fastdds::dds::SampleInfo& info);

// Whether the sample's instance state passes the filter's: ANY all, ALIVE
// only alive instances, NOT_ALIVE only disposed ones.
bool stateMatches(InstanceState filterState, const eprosima::fastdds::dds::SampleInfo& info);

// An empty set passes; CREATED fits a new view, UPDATED one that is not new;
// REMOVED fits nothing.
bool eventMatches(const std::set<InstanceEvent>& events, const eprosima::fastdds::dds::SampleInfo& info);

// The instance event a received sample stands for: REMOVED for an instance
// that is no longer alive, else CREATED for a new view, else UPDATED.
// TavoException when the view state is none of them.
InstanceEvent instanceEventOf(const eprosima::fastdds::dds::SampleInfo& info);

// The samples of one reader whose payload the type support refused. Fast
// DDS 2.9 hands such a sample out as valid data (see DecodeMark), so every
// read asks here before it delivers one. A refused sample is counted and
// logged when a read first meets it, unread: samples read but kept (by a
// notifier or the most-recent-value read) are met again later. The log is
// bounded, as for other malformed input from outside.
class RefusedSamples {
public:
    RefusedSamples(const Uri& uri, const log4cplus::Logger& logger);

    // True for a sample that must not reach the application.
    bool passOver(const ::quon::tavo::dds::types::DecodeMark& sample, const eprosima::fastdds::dds::SampleInfo& info);

    // Refused samples met so far.
    std::uint64_t count() const { return count_.load(); }

private:
    const std::string uri_;
    const log4cplus::Logger logger_;
    std::atomic<std::uint64_t> count_{0};
    util::LogThrottle throttle_;
};

// A mutex that knows which thread holds it. A thread that holds it already
// is refused with IllegalStateException, because it is running a callback
// under it and would wait for itself.
class OwnedMutex {
public:
    void lock();
    // False when another thread holds it (or this one).
    bool try_lock();
    void unlock();
    bool heldByThisThread() const;

private:
    std::timed_mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

// Between the DDS library's listener thread and whoever closes the reader.
// Fast DDS neither waits for a running callback when a listener is detached
// nor keeps a callback from calling into the listener again on the same
// thread (a callback that publishes on its own topic in the same process).
class ListenerGate {
public:
    // Runs `dispatch` unless the gate is closed or this thread is already
    // inside a call of this gate (the running call takes what arrived).
    void enter(const std::function<void()>& dispatch);
    // No call starts after this returns.
    void close();
    // Waits until no call runs on another thread.
    void waitIdle();
    // The same, unless the process is exiting first (see processExiting):
    // then false.
    bool waitIdleUnlessExiting();
    // Whether this thread is inside a call of this gate.
    bool insideCall() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool closed_ = false;
};

// The listener that the subscribers attach to their readers; it lives as long
// as the reader itself, so that Fast DDS never calls a freed listener.
class GatedReaderListener : public eprosima::fastdds::dds::DataReaderListener {
public:
    GatedReaderListener();

    void setDispatch(std::function<void()> dispatch);
    ListenerGate& gate() { return gate_; }

    void on_data_available(eprosima::fastdds::dds::DataReader* reader) override;
    void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                                 const eprosima::fastdds::dds::SubscriptionMatchedStatus&) override {}
    void on_requested_deadline_missed(eprosima::fastdds::dds::DataReader* reader,
                                      const eprosima::fastrtps::RequestedDeadlineMissedStatus& status) override;
    void on_liveliness_changed(eprosima::fastdds::dds::DataReader*,
                               const eprosima::fastrtps::LivelinessChangedStatus&) override {}
    void on_sample_rejected(eprosima::fastdds::dds::DataReader*,
                            const eprosima::fastrtps::SampleRejectedStatus&) override {}
    void on_requested_incompatible_qos(eprosima::fastdds::dds::DataReader* reader,
                                       const eprosima::fastdds::dds::RequestedIncompatibleQosStatus& status) override;
    void on_sample_lost(eprosima::fastdds::dds::DataReader*, const eprosima::fastdds::dds::SampleLostStatus&) override {}

private:
    log4cplus::Logger logger_;
    ListenerGate gate_;
    std::function<void()> dispatch_;
};

// Drops `held` once no call of `listener`'s gate runs on another thread,
// and as OutsideListeners allows.
void releaseOutsideListener(const std::shared_ptr<GatedReaderListener>& listener, std::shared_ptr<void> held);

// Fast DDS 2.9 takes a deleted reader out of its participant's liveliness
// protocol without the lock under which it adds readers there and walks
// them: two readers of a process deleted at once, or one deleted while
// another is made, corrupt that list. This layer makes and deletes every
// reader under this lock.
std::mutex& readerLifecycleMutex();

// Fast DDS 2.9 deletes a reader by clearing its listener first and taking it
// out of its participant afterwards, while discovery may be pairing a writer
// with it: a pairing reads the listener twice, without a lock between, and
// follows the second read, cleared meanwhile. Moving the reader's own DDS
// subscriber to a partition no writer uses unmatches its writers under the
// participant's discovery lock, and discovery pairs no writer with it from
// then on. Failures are logged; the deletion goes on.
void leaveWritersPartitions(eprosima::fastdds::dds::Subscriber& subscriber, const log4cplus::Logger& logger);

// A holder of a reader, the only one of its DDS subscriber `subscriber`,
// whose last share deletes it, as OutsideListeners allows and under the
// readers' lock, once discovery no longer pairs writers with it. `deletion`
// deletes the reader and holds what must outlive it, which it lets go once
// the lock is free.
template <class Deletion>
std::shared_ptr<eprosima::fastdds::dds::DataReader> holdReader(
    eprosima::fastdds::dds::DataReader* reader, std::shared_ptr<eprosima::fastdds::dds::Subscriber> subscriber,
    const log4cplus::Logger& logger, Deletion deletion) {
    return ps::dds::holdEntity(reader, [subscriber = std::move(subscriber), logger,
                                        deletion = std::move(deletion)](eprosima::fastdds::dds::DataReader* r) mutable {
        std::lock_guard<std::mutex> lock(readerLifecycleMutex());
        leaveWritersPartitions(*subscriber, logger);
        deletion(r);
    });
}

// A read condition on a reader that deletes itself on that reader.
std::shared_ptr<eprosima::fastdds::dds::ReadCondition> makeReadCondition(
    const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader, const log4cplus::Logger& logger);

// A wait on a reader's samples, bounded by a steady-clock deadline and ended
// by the subscriber's close guard. Wakes whenever the reader holds any
// sample, the ones a notifier has read included, since the takes that follow
// take them all.
class ReaderWait {
public:
    ReaderWait(const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
               eprosima::fastdds::dds::GuardCondition& closeGuard, const Uri& uri, const log4cplus::Logger& logger);
    ~ReaderWait();

    ReaderWait(const ReaderWait&) = delete;
    ReaderWait& operator=(const ReaderWait&) = delete;

    enum class Outcome { DATA, TIMEOUT, CLOSED };
    // Waits until `deadline` (steady clock) at the longest; a deadline of
    // time_point::max() waits without end.
    Outcome wait(std::chrono::steady_clock::time_point deadline);

private:
    std::shared_ptr<eprosima::fastdds::dds::ReadCondition> condition_;
    eprosima::fastdds::dds::GuardCondition& closeGuard_;
    eprosima::fastdds::dds::WaitSet waitSet_;
    const Uri& uri_;
    const log4cplus::Logger& logger_;
};

// now + timeout on the steady clock, saturated at time_point::max().
std::chrono::steady_clock::time_point deadlineAfter(const std::chrono::milliseconds& timeout);

}  // namespace ddsreader
}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
