#pragma once
// The DDS subscriber of one data type T with its DDS view ST, and the
// delegator that the subscriber entry points hand out.
//
// Lifetime. The subscriber lives in shared ownership: the delegator, every
// subscription handle and every loaned data entity hold shares, and so does
// each call in progress (a poll, a read, a dispatch on the listener thread),
// so that a callback dropping the last handle does not destroy the subscriber
// under the call running it. The DDS entities are held the same way: the
// reader's deleter holds the DDS subscriber, the topic share and the
// listener, and every operation that uses the reader holds a share of it.
// close() therefore ends the subscriber's own use at once, wakes the polls
// and reads that wait on the reader, waits for a dispatch running on another
// thread, and the reader is deleted by the last of its users. Fast DDS must
// not delete a reader from inside one of its callbacks: when the last share
// goes inside a listener call or a write of the releasing thread, the
// deletion waits until the outermost of them has returned
// (OutsideListeners).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/core/condition/GuardCondition.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/Uri.hpp>
#include <tavo/dds/DdsTavo.hpp>
#include <tavo/dds/QosProfiles.hpp>
#include <tavo/ps/DdsDataEvent.hpp>
#include <tavo/ps/DdsSubscription.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/DdsBasePubSub.hpp>
#include <tavo/ps/internal/DdsReaderCore.hpp>
#include <tavo/ps/internal/ForwardingSubscriber.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>
#include <tavo/util/Signals.hpp>

namespace quon {
namespace tavo {
namespace ps {

namespace dds {

// The reader QoS of a subscriber without QoS profiles: every sample is kept
// within fixed resource bounds; the deadline only when the QoS list asks for
// one.
inline eprosima::fastdds::dds::DataReaderQos builtInReaderQos(int deadlineMs) {
    eprosima::fastdds::dds::DataReaderQos qos;
    qos.history().kind = eprosima::fastdds::dds::KEEP_ALL_HISTORY_QOS;
    qos.history().depth = 1000;
    qos.resource_limits().max_samples = 40000;
    qos.resource_limits().max_instances = 100;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::DYNAMIC_REUSABLE_MEMORY_MODE;
    if (deadlineMs > 0) qos.deadline().period = internal::ddsbase::ddsDurationFromMillis(deadlineMs);
    return qos;
}

}  // namespace dds

template <typename T, typename ST>
class DdsSubscriber : public std::enable_shared_from_this<DdsSubscriber<T, ST>>,
                      public Subscriber<T>,
                      public internal::DdsBasePubSub<T, ST> {
    using Base = internal::DdsBasePubSub<T, ST>;
    using ReturnCode = internal::ddsreader::ReturnCode;

public:
    using DdsType = typename ST::DdsType;
    using FastDDSDataSeq = eprosima::fastdds::dds::LoanableSequence<DdsType, std::true_type>;
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;
    using Manager = SubscriptionManager<T, ST>;

    // Creates the topic, the DDS subscriber and the reader; init() attaches
    // the listener once the subscriber is shared.
    DdsSubscriber(const Uri& uri, const typename Base::QosList& qos, const Tavo::Properties& properties,
                  const typename Base::Participant& participant)
        : Base(uri, qos, properties, participant),
          logger(logging::getLogger("korr.tavo.dds.subscriber")),
          refused(this->uri, logger),
          readerListener(std::make_shared<internal::ddsreader::GatedReaderListener>()) {
        topic = this->createTopic({logger, std::string(internal::ddsreader::text::TOPIC_NOT_DELETED) + " Uri:" +
                                               this->uri.string()})
                    .first;
        createReader();
        subscriptionManager = std::make_shared<Manager>(this->participant, dataReader, *this, readerListener);
    }

    void init() {
        subscriptionManager->attach();
        this->state = Base::INITIALIZED;
        TAVO_LOG_TRACE(logger, "Subscriber for " << this->uri.string() << " created");
    }

    ~DdsSubscriber() override { close(); }

    std::shared_ptr<T> createDataEntity() override {
        this->checkState();
        return dds::createDataEntityInternal<T, ST>();
    }

    void close() override {
        if (this->state.exchange(Base::CLOSED) == Base::CLOSED) return;
        closeGuard.set_trigger_value(true);
        std::shared_ptr<Manager> manager;
        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
        std::shared_ptr<eprosima::fastdds::dds::Topic> topicShare;
        {
            std::lock_guard<std::mutex> lock(entityMutex);
            manager = std::move(subscriptionManager);
            reader = std::move(dataReader);
            topicShare = std::move(topic);
        }
        if (manager) manager->detach();
        struct Held {
            std::shared_ptr<Manager> manager;
            std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
            std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
        };
        internal::ddsreader::releaseOutsideListener(
            readerListener,
            std::make_shared<Held>(Held{std::move(manager), std::move(reader), std::move(topicShare)}));
    }

    std::vector<std::shared_ptr<T>> read(std::size_t maxCount) override {
        namespace fdds = eprosima::fastdds::dds;
        const auto reader = currentReader();
        std::vector<std::shared_ptr<T>> samples;
        const std::int32_t limit = internal::ddsreader::takeLimit(maxCount);
        // Fast DDS hands out at most max_samples_per_read per take.
        while (limit == fdds::LENGTH_UNLIMITED || samples.size() < static_cast<std::size_t>(limit)) {
            FastDDSDataSeq data;
            fdds::SampleInfoSeq infos;
            const std::int32_t left =
                limit == fdds::LENGTH_UNLIMITED ? limit : limit - static_cast<std::int32_t>(samples.size());
            const ReturnCode code =
                reader->take(data, infos, left, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == ReturnCode::RETCODE_NO_DATA) break;
            if (code != ReturnCode::RETCODE_OK) {
                internal::ddsreader::fail(
                    logger, internal::ddsreader::withUriAndCode("Reader take failed for dds subscriber.", this->uri, code));
            }
            dds::LoanReturn<FastDDSDataSeq> loan(*reader, data, infos, logger,
                                                 internal::ddsreader::text::LOAN_NOT_RETURNED);
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                if (delivers(data[i], infos[i])) samples.push_back(dds::createDataEntityFrom<T, ST>(data[i]));
            }
        }
        return samples;
    }

    std::shared_ptr<T> readInstance(const T& instance) override {
        namespace fdds = eprosima::fastdds::dds;
        const auto reader = currentReader();
        const fdds::InstanceHandle_t handle = lookupInstance(instance);
        if (handle == fdds::HANDLE_NIL) return nullptr;
        FastDDSDataSeq data;
        fdds::SampleInfoSeq infos;
        const ReturnCode code = reader->take_instance(data, infos, 1, handle, fdds::ANY_SAMPLE_STATE,
                                                      fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
        if (code == ReturnCode::RETCODE_NO_DATA) return nullptr;
        if (code != ReturnCode::RETCODE_OK) {
            internal::ddsreader::fail(logger, internal::ddsreader::withUriAndCode(
                                                  "Reader take failed for dds subscriber's readInstance.", this->uri, code));
        }
        dds::LoanReturn<FastDDSDataSeq> loan(*reader, data, infos, logger, internal::ddsreader::text::LOAN_NOT_RETURNED);
        for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
            if (delivers(data[i], infos[i])) return dds::createDataEntityFrom<T, ST>(data[i]);
        }
        return nullptr;
    }

    bool readInstance(const T& instance, T& out) override {
        this->checkState();
        const std::shared_ptr<T> sample = readInstance(instance);
        if (!sample) return false;
        out = *sample;
        return true;
    }

    // The loaned reads hand out the sample in the reader's own memory; the
    // entity keeps the loan, and a share of the reader to give it back to,
    // until it is closed.
    std::shared_ptr<LoanedDataEntity<T>> loanedRead() override {
        namespace fdds = eprosima::fastdds::dds;
        const auto reader = currentReader();
        return loanOne(
            reader,
            [&](DdsLoanedDataEntity& entity) {
                return reader->take(entity.dataSequence, entity.infoSequence, 1, fdds::ANY_SAMPLE_STATE,
                                    fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            },
            "Reader take failed for dds subscriber's loanedRead.");
    }

    std::shared_ptr<LoanedDataEntity<T>> loanedReadInstance(const T& instance) override {
        namespace fdds = eprosima::fastdds::dds;
        const auto reader = currentReader();
        const fdds::InstanceHandle_t handle = lookupInstance(instance);
        if (handle == fdds::HANDLE_NIL) return nullptr;
        return loanOne(
            reader,
            [&](DdsLoanedDataEntity& entity) {
                return reader->take_instance(entity.dataSequence, entity.infoSequence, 1, handle,
                                             fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            },
            "Reader take failed for dds subscriber's loanedReadInstance.");
    }

    // The instance handle of a key sample, computed locally by the type
    // support; no type of these interfaces has key members.
    eprosima::fastdds::dds::InstanceHandle_t lookupInstance(const T& instance) {
        const ST& impl = dds::obtainImpl<T, ST>(instance, logger);
        typename ST::DdsPubSubType support;
        eprosima::fastdds::dds::InstanceHandle_t handle;
        if (!support.getKey(const_cast<DdsType*>(impl.getDdsSample()), &handle, false)) {
            internal::ddsreader::fail(logger, "Lookup instance key failed code:0");
        }
        return handle;
    }

    // Collects the data events that pass the filter: what the reader holds
    // now (count and time-out 0), else until eventCountLimit events were
    // collected or the time-out ran out, whichever is set and comes first.
    // close() ends a wait; the events collected so far are returned. Inside
    // a DDS listener or write of this thread nothing waits, since the
    // samples that would end the wait arrive on the very thread that waits
    // (or on one that waits for it): what the reader holds is taken, up to
    // the count, and a count without a time-out, which would wait without
    // end, is refused.
    std::size_t readDataEvents(const DataEventFilter<T>& filter, std::vector<std::shared_ptr<DataEvent<T>>>& events,
                               std::size_t eventCountLimit, const std::chrono::milliseconds& timeout) override {
        namespace fdds = eprosima::fastdds::dds;
        this->checkState();
        if (timeout.count() < 0) {
            throw TavoException("Negative timeout given to readDataEvents. Uri:" + this->uri.string());
        }
        const auto self = this->weak_from_this().lock();
        const auto reader = currentReader();
        if (eventCountLimit == 0 && timeout.count() == 0) return readDataEventsCache(*reader, filter, events);
        if (dds::insideListenerOrWrite()) {
            if (timeout.count() == 0) dds::refuseInsideListener(dds::READ_WITHOUT_TIMEOUT, this->uri);
            return readDataEventsCache(*reader, filter, events, eventCountLimit);
        }

        const internal::ddsreader::EventReadTexts texts = internal::ddsreader::eventReadTexts(eventCountLimit, timeout);
        internal::ddsreader::ReaderWait wait(reader, closeGuard, this->uri, logger);
        const auto deadline = timeout.count() == 0 ? std::chrono::steady_clock::time_point::max()
                                                   : internal::ddsreader::deadlineAfter(timeout);
        std::size_t count = 0;
        while (eventCountLimit == 0 || count < eventCountLimit) {
            if (wait.wait(deadline) != internal::ddsreader::ReaderWait::Outcome::DATA) break;
            FastDDSDataSeq data;
            fdds::SampleInfoSeq infos;
            const std::int32_t limit = internal::ddsreader::takeLimit(eventCountLimit == 0 ? 0 : eventCountLimit - count);
            const ReturnCode code =
                reader->take(data, infos, limit, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == ReturnCode::RETCODE_NO_DATA) continue;
            if (code != ReturnCode::RETCODE_OK) {
                internal::ddsreader::fail(logger, internal::ddsreader::withUriAndCode(texts.takeFailed, this->uri, code));
            }
            dds::LoanReturn<FastDDSDataSeq> loan(*reader, data, infos, logger, texts.loanNotReturned);
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                if (collect(filter, data[i], infos[i], events)) ++count;
            }
        }
        return count;
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener callback) override {
        this->checkState();
        if (!callback) throw TavoException(queue::detail::kEmptySyncListener);
        return registerWith([&](Manager& m, std::shared_ptr<DdsSubscriber> self) {
            return m.subscribe(filter, callback, std::move(self));
        });
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener callback) override {
        this->checkState();
        if (!callback) throw TavoException(queue::detail::kEmptyAsyncListener);
        return registerWith([&](Manager& m, std::shared_ptr<DdsSubscriber> self) {
            return m.subscribeAsync(filter, callback, std::move(self));
        });
    }

    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Notifier notifier) override {
        this->checkState();
        if (!notifier) throw TavoException(queue::detail::kEmptyNotifier);
        return registerWith([&](Manager& m, std::shared_ptr<DdsSubscriber> self) {
            return m.subscribeAsyncWithNotifier(filter, notifier, std::move(self));
        });
    }

    // Serves the synchronous subscriptions until the time-out: waits on the
    // reader, takes each batch (at most maxCount samples, 0 = no limit) and
    // delivers it. Returns the number of samples taken, those whose payload
    // could not be decoded left out. close() ends it. Inside a DDS listener
    // or write of this thread it serves what the reader holds and returns,
    // as readDataEvents does.
    std::size_t poll(std::size_t maxCount, const std::chrono::milliseconds& timeout) override {
        namespace fdds = eprosima::fastdds::dds;
        this->checkState();
        if (timeout.count() < 0) {
            throw TavoException(std::string(internal::ddsreader::text::NEGATIVE_POLL_TIMEOUT) + " Uri:" +
                                this->uri.string());
        }
        const auto self = this->weak_from_this().lock();
        std::shared_ptr<Manager> manager;
        const auto reader = currentReader(&manager);
        if (manager->syncHeldByThisThread()) throw IllegalStateException(internal::ddsreader::text::REENTRANT_CALL);
        const std::int32_t limit = internal::ddsreader::takeLimit(maxCount);
        std::size_t count = 0;
        // One batch: true when it took any.
        const auto serve = [&] {
            FastDDSDataSeq data;
            fdds::SampleInfoSeq infos;
            const ReturnCode code =
                reader->take(data, infos, limit, fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == ReturnCode::RETCODE_NO_DATA) return false;
            if (code != ReturnCode::RETCODE_OK) {
                internal::ddsreader::fail(logger, internal::ddsreader::withUriAndCode(
                                                      internal::ddsreader::text::POLL_TAKE_FAILED, this->uri, code));
            }
            dds::LoanReturn<FastDDSDataSeq> loan(*reader, data, infos, logger,
                                                 internal::ddsreader::text::LOAN_NOT_RETURNED);
            count += manager->deliverSync(data, infos);
            return true;
        };
        if (dds::insideListenerOrWrite()) {
            while (serve()) {
            }
            return count;
        }
        internal::ddsreader::ReaderWait wait(reader, closeGuard, this->uri, logger);
        const auto deadline = internal::ddsreader::deadlineAfter(timeout);
        while (wait.wait(deadline) == internal::ddsreader::ReaderWait::Outcome::DATA) serve();
        return count;
    }

    // Whether a taken sample reaches the application: data that the type
    // support decoded (a refused one is counted and logged here), young
    // enough for the Latency and Deadline QoS. Call it once per taken sample.
    bool delivers(const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info) {
        return info.valid_data && !refused.passOver(sample, info) && !this->isQosExceeded(info);
    }

    // Samples whose payload the type support refused: never delivered,
    // counted here.
    std::uint64_t refusedSamples() const { return refused.count(); }

    // The manager of an open subscriber, null once it is closed; for the
    // subscription handles.
    std::shared_ptr<Manager> currentManager() {
        std::lock_guard<std::mutex> lock(entityMutex);
        return subscriptionManager;
    }

    log4cplus::Logger logger;
    internal::ddsreader::RefusedSamples refused;
    std::shared_ptr<internal::ddsreader::GatedReaderListener> readerListener;
    std::shared_ptr<eprosima::fastdds::dds::Topic> topic;
    std::shared_ptr<eprosima::fastdds::dds::Subscriber> ddsSubscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> dataReader;
    std::shared_ptr<Manager> subscriptionManager;

protected:
    // The reader of an open subscriber, shared for the length of a call;
    // IllegalStateException once closed.
    std::shared_ptr<eprosima::fastdds::dds::DataReader> currentReader(std::shared_ptr<Manager>* manager = nullptr) {
        this->checkState();
        std::lock_guard<std::mutex> lock(entityMutex);
        if (!dataReader) {
            lockedCheckFailed();
        }
        if (manager != nullptr) *manager = subscriptionManager;
        return dataReader;
    }

    // Wakes the waits on the reader when the subscriber closes.
    eprosima::fastdds::dds::GuardCondition closeGuard;

private:
    class DdsLoanedDataEntity : public LoanedDataEntity<T> {
    public:
        DdsLoanedDataEntity(std::shared_ptr<DdsSubscriber> owner,
                            std::shared_ptr<eprosima::fastdds::dds::DataReader> reader)
            : subscriber(std::move(owner)), reader(std::move(reader)) {}

        ~DdsLoanedDataEntity() override {
            try {
                close();
            } catch (const std::exception&) {
                // Logged by returnLoan; a destructor raises nothing.
            }
        }

        T& getData() override { return *view; }

        // Only a loan that a take made is given back: Fast DDS refuses the
        // return of sequences that hold none.
        void close() override {
            if (closed) return;
            if (loaned) subscriber->returnLoan(*reader, dataSequence, infoSequence);
            closed = true;
        }

        std::shared_ptr<DdsSubscriber> subscriber;
        std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
        FastDDSDataSeq dataSequence;
        eprosima::fastdds::dds::SampleInfoSeq infoSequence;
        std::shared_ptr<T> view;
        bool loaned = false;
        bool closed = false;
    };

    // One take of at most one sample on loan, handed out in the entity when
    // it has valid data young enough for the QoS; null otherwise. A sample
    // whose payload could not be decoded is no sample at all: its loan goes
    // back and the next one is taken.
    template <typename Take>
    std::shared_ptr<LoanedDataEntity<T>> loanOne(const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                                                 Take take, const char* takeFailed) {
        for (;;) {
            auto entity = std::make_shared<DdsLoanedDataEntity>(this->shared_from_this(), reader);
            const ReturnCode code = take(*entity);
            if (code == ReturnCode::RETCODE_NO_DATA) return nullptr;
            if (code != ReturnCode::RETCODE_OK) {
                internal::ddsreader::fail(logger, internal::ddsreader::withUriAndCode(takeFailed, this->uri, code));
            }
            entity->loaned = true;
            bool refusedOnly = entity->dataSequence.length() > 0;
            for (eprosima::fastdds::dds::LoanableCollection::size_type i = 0; i < entity->dataSequence.length(); ++i) {
                const DdsType& sample = entity->dataSequence[i];
                const eprosima::fastdds::dds::SampleInfo& info = entity->infoSequence[i];
                if (refused.passOver(sample, info)) continue;
                refusedOnly = false;
                if (info.valid_data && !this->isQosExceeded(info)) {
                    entity->view = dds::borrowedView<T, ST>(sample);
                    return entity;
                }
            }
            if (!refusedOnly) return nullptr;
        }
    }

    // Gives a loan back; a refusal is logged and thrown.
    void returnLoan(eprosima::fastdds::dds::DataReader& reader, FastDDSDataSeq& data,
                    eprosima::fastdds::dds::SampleInfoSeq& infos) {
        const ReturnCode code = reader.return_loan(data, infos);
        if (code != ReturnCode::RETCODE_OK) {
            internal::ddsreader::fail(
                logger, internal::ddsreader::withUriAndCode("Failed to return loan back to middle-layer.", this->uri, code));
        }
    }

    // Every sample in the reader (at most `eventCountLimit` events when it
    // is not 0), in takes of what Fast DDS hands out at once
    // (max_samples_per_read) until it has none left.
    std::size_t readDataEventsCache(eprosima::fastdds::dds::DataReader& reader, const DataEventFilter<T>& filter,
                                    std::vector<std::shared_ptr<DataEvent<T>>>& events,
                                    std::size_t eventCountLimit = 0) {
        namespace fdds = eprosima::fastdds::dds;
        std::size_t count = 0;
        while (eventCountLimit == 0 || count < eventCountLimit) {
            FastDDSDataSeq data;
            fdds::SampleInfoSeq infos;
            const ReturnCode code =
                reader.take(data, infos, internal::ddsreader::takeLimit(eventCountLimit == 0 ? 0 : eventCountLimit - count),
                            fdds::ANY_SAMPLE_STATE, fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == ReturnCode::RETCODE_NO_DATA) return count;
            if (code != ReturnCode::RETCODE_OK) {
                internal::ddsreader::fail(logger, internal::ddsreader::withUriAndCode(
                                                      internal::ddsreader::text::CACHE_TAKE_FAILED, this->uri, code));
            }
            dds::LoanReturn<FastDDSDataSeq> loan(reader, data, infos, logger, internal::ddsreader::text::LOAN_NOT_RETURNED);
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                if (collect(filter, data[i], infos[i], events)) ++count;
            }
        }
        return count;
    }

    // The sample-to-event conversion of the event reads: a copy of a valid,
    // young enough sample that passes the filter, with the event its sample
    // information stands for.
    bool collect(const DataEventFilter<T>& filter, const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info,
                 std::vector<std::shared_ptr<DataEvent<T>>>& events) {
        if (!delivers(sample, info) || !dds::filterMatches<T, ST>(filter, sample, info)) return false;
        events.push_back(std::make_shared<DdsDataEvent<T>>(internal::ddsreader::sourceSeconds(info), true,
                                                           dds::createDataEntityFrom<T, ST>(sample),
                                                           filter.getInstanceState(),
                                                           internal::ddsreader::instanceEventOf(info)));
        return true;
    }

    [[noreturn]] void lockedCheckFailed() const {
        this->checkState();
        throw IllegalStateException("Entity closed");
    }

    template <typename Register>
    std::unique_ptr<Subscription> registerWith(Register registration) {
        std::shared_ptr<DdsSubscriber> self = this->shared_from_this();
        const std::shared_ptr<Manager> manager = currentManager();
        if (!manager) lockedCheckFailed();
        return registration(*manager, std::move(self));
    }

    // The DDS subscriber and the reader, from the profiles when the
    // properties select them, else with the built-in QoS.
    void createReader() {
        namespace fdds = eprosima::fastdds::dds;
        const fdds::StatusMask mask(internal::ddsbase::STATUS_MASK);
        const bool profiles = internal::ddsbase::usesProfiles(this->properties);
        std::string profile;
        if (profiles) profile = getProfileNameByProfileType(SUBSCRIBER, this->properties);
        fdds::Subscriber* made = internal::ddsbase::makeSubscriber(*this->participant, profiles ? &profile : nullptr);
        if (made == nullptr) {
            const std::string text =
                profiles ? internal::ddsreader::text::SUBSCRIBER_NOT_CREATED_WITH_PROFILE + profile
                         : std::string(internal::ddsreader::text::SUBSCRIBER_NOT_CREATED);
            TAVO_LOG_ERROR(logger, text);
            throw std::runtime_error(text);
        }
        const auto participantShare = this->participant;
        const log4cplus::Logger log = logger;
        ddsSubscriber = dds::holdEntity(made, [participantShare, log](fdds::Subscriber* s) {
            const ReturnCode code =
                util::withAsynchronousSignalsBlocked([&] { return participantShare->delete_subscriber(s); });
            if (code != ReturnCode::RETCODE_OK) {
                TAVO_LOG_ERROR(log, internal::ddsreader::text::SUBSCRIBER_NOT_DELETED << " code:" << code());
            }
        });

        fdds::DataReader* reader = nullptr;
        std::string refusal;
        {
            std::lock_guard<std::mutex> lock(internal::ddsreader::readerLifecycleMutex());
            // Fast DDS's makes and deletions run with the signals blocked
            // (see DdsBaseCore.cpp).
            const util::AsynchronousSignalsBlocked blocked;
            if (profiles) {
                const std::string readerProfile = getProfileNameByProfileType(DATA_READER, this->properties);
                reader = ddsSubscriber->create_datareader_with_profile(topic.get(), readerProfile, nullptr, mask);
                refusal = internal::ddsreader::text::READER_NOT_CREATED_WITH_PROFILE + readerProfile;
            } else {
                reader = ddsSubscriber->create_datareader(topic.get(), dds::builtInReaderQos(this->deadlineMs),
                                                          nullptr, mask);
                refusal = internal::ddsreader::text::READER_NOT_CREATED;
            }
        }
        if (reader == nullptr) {
            TAVO_LOG_ERROR(logger, refusal);
            throw std::runtime_error(refusal);
        }
        // The reader goes first, then its DDS subscriber and the topic; the
        // listener lives until Fast DDS can no longer call it.
        dataReader = internal::ddsreader::holdReader(
            reader, ddsSubscriber, logger,
            [owner = ddsSubscriber, topicShare = topic, listener = readerListener, log](fdds::DataReader* r) {
                const ReturnCode code =
                    util::withAsynchronousSignalsBlocked([&] { return owner->delete_datareader(r); });
                if (code != ReturnCode::RETCODE_OK) {
                    TAVO_LOG_ERROR(log, internal::ddsreader::text::READER_NOT_DELETED << " code:" << code());
                }
            });
    }

    std::mutex entityMutex;
};

// The Subscriber<T> that the entry points hand out; the caller owns it.
// Deleting it drops its share of the subscriber and closes nothing while a
// subscription handle or a loan holds another.
template <typename T, typename ST>
class DdsSubscriberDelegator : public internal::ForwardingSubscriber<T, DdsSubscriber<T, ST>> {
    using Base = internal::ForwardingSubscriber<T, DdsSubscriber<T, ST>>;
    using Handle = typename Base::Handle;

public:
    // The body of every subscriber entry point.
    static Subscriber<T>* create(const std::shared_ptr<DdsTavo>& tavo, const Uri& uri,
                                 const std::vector<std::shared_ptr<qos::QoS>>& qos,
                                 const Tavo::Properties& properties) {
        dds::refuseInsideListener("subscriber", uri);
        const auto participant = tavo->getDomainParticipant(uri, properties);
        return Handle::template open<DdsSubscriberDelegator, DdsSubscriber<T, ST>>(uri, qos, properties, participant)
            .release();
    }

    explicit DdsSubscriberDelegator(std::shared_ptr<DdsSubscriber<T, ST>> subscriber) : Base(std::move(subscriber)) {}
    ~DdsSubscriberDelegator() override = default;

    // The subscriber behind the handle, for tests.
    DdsSubscriber<T, ST>& subscriber() const { return this->ref(); }
};

}  // namespace ps
}  // namespace tavo
}  // namespace quon
