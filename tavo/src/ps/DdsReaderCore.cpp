#include <tavo/ps/internal/DdsReaderCore.hpp>

#include <limits>
#include <stdexcept>

#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {
namespace ddsreader {

namespace fdds = eprosima::fastdds::dds;

void fail(const log4cplus::Logger& logger, const std::string& message) {
    TAVO_LOG_ERROR(logger, "errMsg:" << message);
    throw std::runtime_error(message);
}

std::string withUriAndCode(const char* message, const Uri& uri, const ReturnCode& code) {
    return std::string(message) + " Uri:" + uri.string() + " code:" + std::to_string(code());
}

std::int32_t takeLimit(std::size_t maxCount) {
    if (maxCount == 0) return fdds::LENGTH_UNLIMITED;
    return static_cast<std::int32_t>(std::min<std::size_t>(maxCount, std::numeric_limits<std::int32_t>::max()));
}

EventReadTexts eventReadTexts(std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) {
    if (eventCountLimit == 0) return {text::TIMEOUT_TAKE_FAILED, text::LOAN_NOT_RETURNED};
    if (timeout.count() == 0) return {text::COUNT_LIMIT_TAKE_FAILED, text::COUNTED_LOAN_NOT_RETURNED};
    return {text::COUNT_LIMIT_OR_TIMEOUT_TAKE_FAILED, text::COUNTED_LOAN_NOT_RETURNED};
}

RefusedSamples::RefusedSamples(const Uri& uri, const log4cplus::Logger& logger)
    : uri_(uri.string()), logger_(logger) {}

bool RefusedSamples::passOver(const ::quon::tavo::dds::types::DecodeMark& sample, const fdds::SampleInfo& info) {
    // A sample without data (a disposal) is not decoded: its mark is left
    // from an earlier use of its memory.
    if (!info.valid_data || !sample.decodeRefused()) return false;
    if (info.sample_state == fdds::NOT_READ_SAMPLE_STATE) {
        count_.fetch_add(1);
        std::string note;
        if (throttle_.admit(note)) {
            TAVO_LOG_ERROR(logger_, text::PAYLOAD_REFUSED << sample.decodeRefusal() << " Uri:" << uri_ << note);
        }
    }
    return true;
}

double sourceSeconds(const fdds::SampleInfo& info) {
    return static_cast<double>(info.source_timestamp.seconds()) +
           static_cast<double>(info.source_timestamp.nanosec()) / 1e9;
}

bool stateMatches(InstanceState filterState, const fdds::SampleInfo& info) {
    switch (filterState) {
        case ANY:
            return true;
        case ALIVE:
            return info.instance_state == fdds::ALIVE_INSTANCE_STATE;
        case NOT_ALIVE:
            return info.instance_state == fdds::NOT_ALIVE_DISPOSED_INSTANCE_STATE;
    }
    return false;
}

bool eventMatches(const std::set<InstanceEvent>& events, const fdds::SampleInfo& info) {
    if (events.empty()) return true;
    for (const InstanceEvent event : events) {
        if (event == CREATED && info.view_state == fdds::NEW_VIEW_STATE) return true;
        if (event == UPDATED && info.view_state == fdds::NOT_NEW_VIEW_STATE) return true;
    }
    return false;
}

InstanceEvent instanceEventOf(const fdds::SampleInfo& info) {
    if ((info.instance_state & fdds::NOT_ALIVE_INSTANCE_STATE) != 0) return REMOVED;
    if (info.view_state == fdds::NEW_VIEW_STATE) return CREATED;
    if (info.view_state == fdds::NOT_NEW_VIEW_STATE || info.view_state == fdds::ANY_VIEW_STATE) return UPDATED;
    throw TavoException(text::EVENT_NOT_DEDUCED);
}

void OwnedMutex::lock() {
    if (heldByThisThread()) throw IllegalStateException(text::REENTRANT_CALL);
    // Held by a callback for as long as it runs.
    util::lockWatched(mutex_);
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool OwnedMutex::try_lock() {
    if (heldByThisThread() || !mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
}

void OwnedMutex::unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
}

bool OwnedMutex::heldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

namespace {

// The gates whose calls this thread is inside, innermost first: a callback
// may publish to another subscriber's topic of the same process. A list
// through the calls' own frames, reached from a plain thread-local pointer:
// exit() destroys the calling thread's thread-local objects before the
// program's exit work, whose publishes may still call listeners here.
struct EnteredGate {
    const ListenerGate* gate;
    const EnteredGate* outer;
};

thread_local const EnteredGate* innermostGate = nullptr;

bool entered(const ListenerGate* gate) {
    for (const EnteredGate* at = innermostGate; at != nullptr; at = at->outer) {
        if (at->gate == gate) return true;
    }
    return false;
}

}  // namespace

void ListenerGate::enter(const std::function<void()>& dispatch) {
    if (entered(this)) return;
    // Ends after the count below: what the call let go is handed on once the
    // call no longer counts as running. Made before the program's end is
    // asked about, so that an end that begins meanwhile sees the call and
    // lets it finish before the libraries' static objects go; none starts
    // once it has begun.
    ps::dds::ListenerCallOnThisThread call;
    if (util::programEnding()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        ++running_;
    }
    const EnteredGate here{this, innermostGate};
    innermostGate = &here;
    struct Leave {
        ListenerGate& gate;
        const EnteredGate& here;
        ~Leave() {
            innermostGate = here.outer;
            std::lock_guard<std::mutex> lock(gate.mutex_);
            --gate.running_;
            gate.idle_.notify_all();
        }
    } leave{*this, here};
    dispatch();
}

void ListenerGate::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

void ListenerGate::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int own = entered(this) ? 1 : 0;
    util::waitWatched(lock, idle_, [this, own] { return running_ <= own; });
}

bool ListenerGate::waitIdleUnlessExiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int own = entered(this) ? 1 : 0;
    // The end of the process is marked without this gate's lock: looked at
    // every few milliseconds while a call runs. A check that only watches
    // the wait runs every slice, without the lock.
    const bool watched = util::onlyWatched();
    auto nextCheck = std::chrono::steady_clock::now() + util::INTERRUPTION_SLICE;
    while (running_ > own) {
        if (util::processExiting()) return false;
        idle_.wait_for(lock, std::chrono::milliseconds(10));
        if (watched && std::chrono::steady_clock::now() >= nextCheck) {
            lock.unlock();
            util::interruptionPoint();
            lock.lock();
            nextCheck = std::chrono::steady_clock::now() + util::INTERRUPTION_SLICE;
        }
    }
    return true;
}

bool ListenerGate::insideCall() const { return entered(this); }

GatedReaderListener::GatedReaderListener() : logger_(logging::getLogger("korr.tavo.dds.subscriber")) {}

void GatedReaderListener::setDispatch(std::function<void()> dispatch) { dispatch_ = std::move(dispatch); }

void GatedReaderListener::on_data_available(fdds::DataReader* /*reader*/) {
    if (!dispatch_) return;
    // Whatever escapes the dispatch would reach the DDS library's thread,
    // which ends the process.
    try {
        gate_.enter(dispatch_);
    } catch (const std::exception& e) {
        TAVO_LOG_ERROR(logger_, text::LISTENER_FAILED << e.what());
    } catch (...) {
        TAVO_LOG_ERROR(logger_, text::LISTENER_FAILED << text::UNKNOWN_FAILURE);
    }
}

void GatedReaderListener::on_requested_deadline_missed(fdds::DataReader* /*reader*/,
                                                       const eprosima::fastrtps::RequestedDeadlineMissedStatus&) {
    TAVO_LOG_WARN(logger_, text::DEADLINE_MISSED);
}

void GatedReaderListener::on_requested_incompatible_qos(fdds::DataReader* /*reader*/,
                                                        const fdds::RequestedIncompatibleQosStatus&) {
    TAVO_LOG_WARN(logger_, text::INCOMPATIBLE_QOS);
}

void releaseOutsideListener(const std::shared_ptr<GatedReaderListener>& listener, std::shared_ptr<void> held) {
    ps::dds::OutsideListeners::run([listener, held = std::move(held)]() mutable {
        // A call that the process exits inside never ends: what it let go
        // stays to the end of the process.
        if (!listener->gate().waitIdleUnlessExiting()) {
            util::leaveToProcessEnd([held = std::move(held)] {});
            return;
        }
        held.reset();
    });
}

namespace {

// The layer's writers name no partition unless a profile does, and no
// profile would name this one.
constexpr const char* NO_WRITERS_PARTITION = "tavo.reader-being-deleted";

}  // namespace

void leaveWritersPartitions(fdds::Subscriber& subscriber, const log4cplus::Logger& logger) {
    fdds::SubscriberQos qos = subscriber.get_qos();
    qos.partition().clear();
    qos.partition().push_back(NO_WRITERS_PARTITION);
    const ReturnCode code = subscriber.set_qos(qos);
    if (code != ReturnCode::RETCODE_OK) {
        TAVO_LOG_ERROR(logger, text::PARTITION_NOT_LEFT << " code:" << code());
    }
}

std::mutex& readerLifecycleMutex() {
    // Never destroyed: readers may be deleted while the process exits.
    static auto* const mutex = new std::mutex();
    return *mutex;
}

std::shared_ptr<fdds::ReadCondition> makeReadCondition(const std::shared_ptr<fdds::DataReader>& reader,
                                                       const log4cplus::Logger& logger) {
    fdds::ReadCondition* condition =
        reader->create_readcondition(fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
    if (condition == nullptr) {
        TAVO_LOG_ERROR(logger, text::NO_READ_CONDITION);
        throw std::runtime_error(text::NO_READ_CONDITION);
    }
    return std::shared_ptr<fdds::ReadCondition>(condition, [reader, logger](fdds::ReadCondition* c) {
        const ReturnCode code = reader->delete_readcondition(c);
        if (code != ReturnCode::RETCODE_OK) {
            TAVO_LOG_ERROR(logger, text::DELETE_READ_CONDITION_FAILED << " code:" << code());
        }
    });
}

ReaderWait::ReaderWait(const std::shared_ptr<fdds::DataReader>& reader, fdds::GuardCondition& closeGuard,
                       const Uri& uri, const log4cplus::Logger& logger)
    : condition_(makeReadCondition(reader, logger)), closeGuard_(closeGuard), uri_(uri), logger_(logger) {
    ReturnCode code = waitSet_.attach_condition(*condition_);
    if (code == ReturnCode::RETCODE_OK) code = waitSet_.attach_condition(closeGuard_);
    if (code != ReturnCode::RETCODE_OK) fail(logger_, withUriAndCode(text::ATTACH_FAILED, uri_, code));
}

ReaderWait::~ReaderWait() {
    // The guard outlives this wait set; it must not keep pointing at it.
    waitSet_.detach_condition(closeGuard_);
    waitSet_.detach_condition(*condition_);
}

ReaderWait::Outcome ReaderWait::wait(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    for (;;) {
        if (closeGuard_.get_trigger_value()) return Outcome::CLOSED;
        // Whatever ended the last wait: the samples of a busy topic end each
        // one, and another reader (a listener) may take them first, so that
        // the caller waits again at once.
        util::interruptionPointIfDue();
        const auto now = steady_clock::now();
        if (now >= deadline) return Outcome::TIMEOUT;
        const bool interruptible = util::interruptible();
        eprosima::fastrtps::Duration_t slice = eprosima::fastrtps::c_TimeInfinite;
        if (deadline != steady_clock::time_point::max() || interruptible) {
            const auto left = deadline == steady_clock::time_point::max()
                                  ? std::numeric_limits<long long>::max()
                                  : static_cast<long long>(duration_cast<nanoseconds>(deadline - now).count());
            // Long waits in slices of at most a day keep within the 32-bit
            // seconds of a DDS duration; a caller that may be interrupted
            // gets its turn once its slice has passed.
            const long long longest = interruptible ? duration_cast<nanoseconds>(util::untilInterruptionDue()).count()
                                                    : 86400LL * 1000000000LL;
            const auto bounded = std::min<long long>(left, longest);
            slice = eprosima::fastrtps::Duration_t(static_cast<std::int32_t>(bounded / 1000000000),
                                                   static_cast<std::uint32_t>(bounded % 1000000000));
        }
        fdds::ConditionSeq active;
        const ReturnCode code = waitSet_.wait(active, slice);
        if (code == ReturnCode::RETCODE_TIMEOUT) continue;
        if (code != ReturnCode::RETCODE_OK) fail(logger_, withUriAndCode(text::WAIT_FAILED, uri_, code));
        if (closeGuard_.get_trigger_value()) return Outcome::CLOSED;
        for (fdds::Condition* c : active) {
            if (c == condition_.get()) return Outcome::DATA;
        }
    }
}

std::chrono::steady_clock::time_point deadlineAfter(const std::chrono::milliseconds& timeout) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (timeout >= duration_cast<milliseconds>(steady_clock::time_point::max() - now)) {
        return steady_clock::time_point::max();
    }
    return now + timeout;
}

}  // namespace ddsreader
}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
