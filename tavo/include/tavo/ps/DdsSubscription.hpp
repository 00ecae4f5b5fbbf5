#pragma once
// The registry of a DDS subscriber's subscriptions, its dispatch of arriving
// samples on the DDS library's listener thread, and the handles that end a
// registration.
//
// Locks. The synchronous registrations are guarded by syncMutex, which poll
// holds while it runs their callbacks; the asynchronous ones and the
// notifiers by asyncMutex, which the listener thread holds while it runs
// theirs. Registrations and closes also take registryMutex, briefly, so that
// the check that no two filters intersect sees all three maps at once.
// A callback may close any handle of its own subscriber, its own included:
// a handle of its own kind is then marked and erased when its dispatch ends.
// So is a handle closed under a write of the closing thread while a dispatch
// of its kind runs on another thread, whose callback may be waiting for that
// write.
// A callback that would register a subscription of its own kind, or poll
// from a synchronous callback, is refused with IllegalStateException instead
// of waiting for the lock its own thread holds.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fastdds/dds/core/LoanableSequence.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/Logging.hpp>
#include <tavo/TavoException.hpp>
#include <tavo/icd/dds/SampleDeleters.hpp>
#include <tavo/ps/DdsDataEvent.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/ps/internal/DdsReaderCore.hpp>
#include <tavo/util/ForkedChild.hpp>
#include <tavo/util/Interruption.hpp>
#include <tavo/util/ListenerThreads.hpp>
#include <tavo/util/Uuid.hpp>

namespace quon {
namespace tavo {
namespace ps {

template <typename T, typename ST>
class DdsSubscriber;

namespace dds {

// Gives a loan of `reader` back on every way out of a scope.
template <typename DataSeq>
class LoanReturn {
public:
    LoanReturn(eprosima::fastdds::dds::DataReader& reader, DataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos,
               const log4cplus::Logger& logger, const char* failure)
        : reader(reader), data(data), infos(infos), logger(logger), failure(failure) {}
    ~LoanReturn() {
        const auto code = reader.return_loan(data, infos);
        if (code != internal::ddsreader::ReturnCode::RETCODE_OK) {
            TAVO_LOG_ERROR(logger, "errMsg:" << failure << " code:" << code());
        }
    }
    LoanReturn(const LoanReturn&) = delete;
    LoanReturn& operator=(const LoanReturn&) = delete;

private:
    eprosima::fastdds::dds::DataReader& reader;
    DataSeq& data;
    eprosima::fastdds::dds::SampleInfoSeq& infos;
    const log4cplus::Logger& logger;
    const char* failure;
};

// A view that borrows a sample someone else owns, such as a loan.
template <typename T, typename ST>
std::shared_ptr<T> borrowedView(const typename ST::DdsType& sample) {
    using D = typename ST::DdsType;
    return std::make_shared<ST>(icd::dds::SamplePtr<D>(const_cast<D*>(&sample), &icd::dds::noOpDeleter<D>));
}

// The filter rule: instance (by key), instance state, instance events.
template <typename T, typename ST>
bool filterMatches(const DataEventFilter<T>& filter, const typename ST::DdsType& sample,
                   const eprosima::fastdds::dds::SampleInfo& info) {
    if (const std::shared_ptr<T> instance = filter.getInstance()) {
        if (!borrowedView<T, ST>(sample)->keyEquals(*instance)) return false;
    }
    return internal::ddsreader::stateMatches(filter.getInstanceState(), info) &&
           internal::ddsreader::eventMatches(filter.getInstanceEvents(), info);
}

}  // namespace dds

template <typename T, typename ST>
class SubscriptionManager : public std::enable_shared_from_this<SubscriptionManager<T, ST>> {
public:
    using DdsType = typename ST::DdsType;
    using DataSeq = eprosima::fastdds::dds::LoanableSequence<DdsType, std::true_type>;
    using Listener = typename Subscriber<T>::Listener;
    using Notifier = typename Subscriber<T>::Notifier;
    using SubscriberPtr = std::shared_ptr<DdsSubscriber<T, ST>>;

    // Cleared by a close that leaves erasing the entry to the dispatch of its
    // kind (see eraseOrDefer), which may be walking the entries on another
    // thread meanwhile.
    struct ActiveFlag {
        std::atomic<bool> value{true};
        ActiveFlag() = default;
        ActiveFlag(const ActiveFlag& other) : value(other.value.load()) {}
        ActiveFlag& operator=(const ActiveFlag& other) {
            value = other.value.load();
            return *this;
        }
        ActiveFlag& operator=(bool active) {
            value = active;
            return *this;
        }
        operator bool() const { return value.load(); }
    };

    struct SubscriptionInfo {
        std::string id;
        DataEventFilter<T> filter;
        Listener callback;
        ActiveFlag active{};
    };

    struct NotifierSubscriptionInfo {
        std::string id;
        DataEventFilter<T> filter;
        Notifier notifier;
        ActiveFlag active{};
    };

    // The listener is attached by attach(), once the subscriber is shared.
    SubscriptionManager(const std::shared_ptr<eprosima::fastdds::dds::DomainParticipant>& participant,
                        const std::shared_ptr<eprosima::fastdds::dds::DataReader>& reader,
                        DdsSubscriber<T, ST>& subscriber,
                        std::shared_ptr<internal::ddsreader::GatedReaderListener> listener)
        : logger(logging::getLogger("korr.tavo.dds.subscriber")),
          participant(participant),
          subscriber(subscriber),
          reader(reader),
          readerListener(std::move(listener)) {}

    ~SubscriptionManager() { detach(); }

    SubscriptionManager(const SubscriptionManager&) = delete;
    SubscriptionManager& operator=(const SubscriptionManager&) = delete;

    void attach() {
        readerListener->setDispatch([this] { onDataAvailable(); });
        const auto code = reader->set_listener(readerListener.get());
        if (code != internal::ddsreader::ReturnCode::RETCODE_OK) {
            readerListener->gate().close();
            const std::string text =
                std::string(internal::ddsreader::text::LISTENER_NOT_ATTACHED) + " code:" + std::to_string(code());
            TAVO_LOG_ERROR(logger, text);
            throw std::runtime_error(text);
        }
        attached = true;
    }

    // Stops the listener: no dispatch starts afterwards. Waiting for one that
    // runs is the closer's part (releaseOutsideListener).
    void detach() {
        if (!attached) return;
        attached = false;
        const auto code = reader->set_listener(nullptr, eprosima::fastdds::dds::StatusMask::none());
        readerListener->gate().close();
        if (code != internal::ddsreader::ReturnCode::RETCODE_OK) {
            TAVO_LOG_ERROR(logger, "errMsg:" << internal::ddsreader::text::LISTENER_NOT_DETACHED
                                              << " code:" << code());
        }
    }

    std::unique_ptr<Subscription> subscribe(const DataEventFilter<T>& filter, Listener& callback,
                                            SubscriberPtr owner);
    std::unique_ptr<Subscription> subscribeAsync(const DataEventFilter<T>& filter, Listener& callback,
                                                 SubscriberPtr owner);
    std::unique_ptr<Subscription> subscribeAsyncWithNotifier(const DataEventFilter<T>& filter, Notifier& notifier,
                                                             SubscriberPtr owner);

    void closeSync(const std::string& id) { eraseOrDefer(syncMutex, syncSubscriptions, pendingSync, id); }
    void closeAsync(const std::string& id) { eraseOrDefer(asyncMutex, asyncSubscriptions, pendingAsync, id); }
    void closeNotifier(const std::string& id) {
        eraseOrDefer(asyncMutex, notifierSubscriptions, pendingNotifier, id);
    }

    // Whether this thread runs a synchronous callback of this manager.
    bool syncHeldByThisThread() const { return syncMutex.heldByThisThread(); }

    // Delivers one batch that poll took to the synchronous subscriptions,
    // subscription by subscription in id order. Returns the number of
    // samples in the batch, those whose payload could not be decoded left
    // out.
    // A listener that its caller interrupted (util::ListenerInterrupted)
    // ends the poll there: the caller gave up the call, and the rest of the
    // batch goes with it, as the events an interrupted read took do.
    std::size_t deliverSync(DataSeq& data, eprosima::fastdds::dds::SampleInfoSeq& infos) {
        std::lock_guard<internal::ddsreader::OwnedMutex> lock(syncMutex);
        const std::vector<Screened> screened = screen(data, infos);
        std::exception_ptr interrupted;
        for (auto& entry : syncSubscriptions) {
            for (eprosima::fastdds::dds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                if (!entry.second.active || interrupted) break;
                if (!accepts(entry.second.filter, screened[i], data[i], infos[i])) continue;
                invoke(entry.second, data[i], infos[i], &interrupted);
            }
        }
        erasePending(syncSubscriptions, pendingSync);
        if (interrupted) std::rethrow_exception(interrupted);
        return static_cast<std::size_t>(
            std::count_if(screened.begin(), screened.end(), [](Screened s) { return s != Screened::REFUSED; }));
    }

    static bool matchInstanceEvent(const DdsType& /*sample*/, const eprosima::fastdds::dds::SampleInfo& info,
                                   const DataEventFilter<T>& filter) {
        return internal::ddsreader::eventMatches(filter.getInstanceEvents(), info);
    }

private:
    // What becomes of a sample of a batch: refused by the type support (never
    // seen by anybody), held back from the subscriptions (no data, or too
    // old for the QoS), or offered to them.
    enum class Screened : std::uint8_t { REFUSED, HELD_BACK, OFFERED };

    // Once per sample of a batch, so that a refused one is counted once.
    std::vector<Screened> screen(const DataSeq& data, const eprosima::fastdds::dds::SampleInfoSeq& infos) {
        std::vector<Screened> screened;
        screened.reserve(static_cast<std::size_t>(data.length()));
        for (eprosima::fastdds::dds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
            if (subscriber.refused.passOver(data[i], infos[i])) {
                screened.push_back(Screened::REFUSED);
            } else if (!infos[i].valid_data || subscriber.isQosExceeded(infos[i])) {
                screened.push_back(Screened::HELD_BACK);
            } else {
                screened.push_back(Screened::OFFERED);
            }
        }
        return screened;
    }

    // The listener thread's work for one data-available notice.
    void onDataAvailable() {
        // Held to the end, so that a callback that drops the last handle of
        // the subscriber does not destroy it under this dispatch.
        const SubscriberPtr self = subscriber.weak_from_this().lock();
        if (!self) return;
        std::lock_guard<internal::ddsreader::OwnedMutex> lock(asyncMutex);
        if (!notifierSubscriptions.empty()) dispatchToNotifiers();
        if (!asyncSubscriptions.empty()) dispatchToListeners();
        erasePending(notifierSubscriptions, pendingNotifier);
        erasePending(asyncSubscriptions, pendingAsync);
    }

    // Reads the samples no one has read yet (which marks them read) and tells
    // each notifier once whether one of them matches its filter. The samples
    // stay in the reader.
    void dispatchToNotifiers() {
        namespace fdds = eprosima::fastdds::dds;
        std::set<std::string> matched;
        for (;;) {
            DataSeq data;
            fdds::SampleInfoSeq infos;
            const auto code = reader->read(data, infos, fdds::LENGTH_UNLIMITED, fdds::NOT_READ_SAMPLE_STATE,
                                           fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == internal::ddsreader::ReturnCode::RETCODE_NO_DATA) break;
            if (code != internal::ddsreader::ReturnCode::RETCODE_OK) {
                TAVO_LOG_ERROR(logger, "errMsg:" << internal::ddsreader::text::NOTIFIER_READ_FAILED
                                                  << " code:" << code());
                break;
            }
            dds::LoanReturn<DataSeq> loan(*reader, data, infos, logger,
                                          internal::ddsreader::text::DISPATCH_LOAN_NOT_RETURNED);
            const std::vector<Screened> screened = screen(data, infos);
            for (const auto& entry : notifierSubscriptions) {
                if (matched.count(entry.first) != 0) continue;
                for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                    if (screened[i] == Screened::REFUSED) continue;
                    if (dds::filterMatches<T, ST>(entry.second.filter, data[i], infos[i])) {
                        matched.insert(entry.first);
                        break;
                    }
                }
            }
        }
        for (auto& entry : notifierSubscriptions) {
            if (!entry.second.active || matched.count(entry.first) == 0) continue;
            try {
                entry.second.notifier(subscriberRef());
            } catch (const std::exception& e) {
                TAVO_LOG_ERROR(logger, internal::ddsreader::text::NOTIFIER_FAILED << e.what());
            } catch (...) {
                TAVO_LOG_ERROR(logger,
                                internal::ddsreader::text::NOTIFIER_FAILED << internal::ddsreader::text::UNKNOWN_FAILURE);
            }
        }
    }

    // Takes every sample in the reader, read by a notifier or not, and hands
    // each to the matching asynchronous subscriptions, sample by sample.
    void dispatchToListeners() {
        namespace fdds = eprosima::fastdds::dds;
        for (;;) {
            DataSeq data;
            fdds::SampleInfoSeq infos;
            const auto code = reader->take(data, infos, fdds::LENGTH_UNLIMITED, fdds::ANY_SAMPLE_STATE,
                                           fdds::ANY_VIEW_STATE, fdds::ANY_INSTANCE_STATE);
            if (code == internal::ddsreader::ReturnCode::RETCODE_NO_DATA) return;
            if (code != internal::ddsreader::ReturnCode::RETCODE_OK) {
                TAVO_LOG_ERROR(logger, "errMsg:" << internal::ddsreader::text::LISTENER_TAKE_FAILED
                                                  << " code:" << code());
                return;
            }
            dds::LoanReturn<DataSeq> loan(*reader, data, infos, logger,
                                          internal::ddsreader::text::DISPATCH_LOAN_NOT_RETURNED);
            const std::vector<Screened> screened = screen(data, infos);
            for (fdds::LoanableCollection::size_type i = 0; i < data.length(); ++i) {
                // A callback closed the subscriber: deliver nothing more.
                if (subscriber.state.load() == DdsSubscriber<T, ST>::CLOSED) return;
                for (auto& entry : asyncSubscriptions) {
                    if (!entry.second.active || !accepts(entry.second.filter, screened[i], data[i], infos[i])) continue;
                    invoke(entry.second, data[i], infos[i]);
                }
            }
        }
    }

    // An offered sample that passes the filter rule.
    static bool accepts(const DataEventFilter<T>& filter, Screened screened, const DdsType& sample,
                        const eprosima::fastdds::dds::SampleInfo& info) {
        return screened == Screened::OFFERED && dds::filterMatches<T, ST>(filter, sample, info);
    }

    // The callback sees a view over the sample, valid while it runs.
    // With `interrupted`, the callback runs on the caller's thread (a poll),
    // whose interruption it keeps there.
    void invoke(const SubscriptionInfo& entry, const DdsType& sample, const eprosima::fastdds::dds::SampleInfo& info,
                std::exception_ptr* interrupted = nullptr) {
        try {
            const DdsDataEvent<T> event(internal::ddsreader::sourceSeconds(info), info.valid_data,
                                        dds::borrowedView<T, ST>(sample), entry.filter.getInstanceState(),
                                        internal::ddsreader::instanceEventOf(info));
            entry.callback(subscriberRef(), event);
        } catch (const std::exception& e) {
            TAVO_LOG_ERROR(logger, internal::ddsreader::text::LISTENER_FAILED << e.what());
            if (interrupted != nullptr && dynamic_cast<const util::ListenerInterrupted*>(&e) != nullptr) {
                *interrupted = std::current_exception();
            }
        } catch (...) {
            TAVO_LOG_ERROR(logger,
                            internal::ddsreader::text::LISTENER_FAILED << internal::ddsreader::text::UNKNOWN_FAILURE);
        }
    }

    Subscriber<T>& subscriberRef() { return static_cast<Subscriber<T>&>(subscriber); }

    // No two registered filters may intersect, whatever their kinds.
    void ensureUniqueFilter(const DataEventFilter<T>& filter) {
        const auto refuse = [this] {
            TAVO_LOG_ERROR(logger, internal::ddsreader::text::FILTER_INTERSECTS);
            throw std::runtime_error(internal::ddsreader::text::FILTER_INTERSECTS);
        };
        for (const auto& entry : asyncSubscriptions) {
            if (entry.second.active && filter.intersects(entry.second.filter)) refuse();
        }
        for (const auto& entry : notifierSubscriptions) {
            if (entry.second.active && filter.intersects(entry.second.filter)) refuse();
        }
        for (const auto& entry : syncSubscriptions) {
            if (entry.second.active && filter.intersects(entry.second.filter)) refuse();
        }
    }

    template <typename Handle, typename Map, typename Info>
    std::unique_ptr<Subscription> add(internal::ddsreader::OwnedMutex& kind, Map& map, Info info,
                                      SubscriberPtr owner) {
        std::lock_guard<internal::ddsreader::OwnedMutex> kindLock(kind);
        std::lock_guard<std::mutex> registry(registryMutex);
        ensureUniqueFilter(info.filter);
        const std::string id = util::newUUID();
        info.id = id;
        map.emplace(id, std::move(info));
        try {
            return std::unique_ptr<Subscription>(new Handle(id, std::move(owner)));
        } catch (...) {
            map.erase(id);
            throw;
        }
    }

    // Erases a closed registration's entry at once, waiting for a dispatch
    // of its kind that runs on another thread, except where it must not
    // wait: from inside a dispatch of its kind, which walks the entries, and
    // inside a listener call or a write of this thread (of any middleware),
    // since a callback of that dispatch may be waiting for this thread (it
    // publishes on the writer being written, closes an entity of this
    // listener's, or waits for a reply that vyn's poller reads). The
    // entry is then only marked, no callback of it starts again, and the
    // dispatch erases it as it ends; it is tried once more when the
    // outermost listener call or write has returned, should that dispatch
    // have ended meanwhile.
    template <typename Map>
    void eraseOrDefer(internal::ddsreader::OwnedMutex& kind, Map& map, std::vector<std::string>& pending,
                      const std::string& id) {
        const bool inside = kind.heldByThisThread();
        const bool listening = util::insideListenerThreadMark();
        std::unique_lock<internal::ddsreader::OwnedMutex> kindLock(kind, std::defer_lock);
        if (!inside) {
            if (listening) {
                kindLock.try_lock();
            } else {
                kindLock.lock();
            }
        }
        {
            std::lock_guard<std::mutex> registry(registryMutex);
            if (kindLock.owns_lock()) {
                map.erase(id);
                return;
            }
            const auto it = map.find(id);
            if (it == map.end()) return;
            it->second.active = false;
            pending.push_back(id);
        }
        if (inside) return;
        ps::dds::OutsideListeners::run([self = this->shared_from_this(), &kind, &map, &pending] {
            std::unique_lock<internal::ddsreader::OwnedMutex> later(kind, std::try_to_lock);
            if (later.owns_lock()) self->erasePending(map, pending);
        });
    }

    // Under the lock of the entries' kind.
    template <typename Map>
    void erasePending(Map& map, std::vector<std::string>& pending) {
        std::lock_guard<std::mutex> registry(registryMutex);
        for (const auto& id : pending) map.erase(id);
        pending.clear();
    }

    log4cplus::Logger logger;
    std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> participant;
    DdsSubscriber<T, ST>& subscriber;
    std::shared_ptr<eprosima::fastdds::dds::DataReader> reader;
    std::shared_ptr<internal::ddsreader::GatedReaderListener> readerListener;
    bool attached = false;
    std::mutex registryMutex;
    internal::ddsreader::OwnedMutex asyncMutex;
    std::map<std::string, SubscriptionInfo> asyncSubscriptions;
    std::map<std::string, NotifierSubscriptionInfo> notifierSubscriptions;
    std::vector<std::string> pendingAsync;
    std::vector<std::string> pendingNotifier;
    mutable internal::ddsreader::OwnedMutex syncMutex;
    std::map<std::string, SubscriptionInfo> syncSubscriptions;
    std::vector<std::string> pendingSync;
};

// A registration's handle: closing or destroying it ends the registration;
// it shares the ownership of its subscriber.
template <typename T, typename ST>
class DdsSubscription : public Subscription {
public:
    DdsSubscription(std::string id, std::shared_ptr<DdsSubscriber<T, ST>> subscriber)
        : id(std::move(id)), subscriber(std::move(subscriber)) {}

    // Its share may be the subscriber's last: a child forked after the
    // subscription was made leaves the subscriber to the parent, and its
    // close there ends nothing of the parent's registration.
    ~DdsSubscription() override { util::keepInForkedChild(process, subscriber); }

protected:
    template <typename Erase>
    void closeWith(Erase erase) {
        if (closed || util::leftToParent(process)) return;
        if (const auto manager = subscriber->currentManager()) erase(*manager);
        closed = true;
    }

    const std::string id;
    const std::shared_ptr<DdsSubscriber<T, ST>> subscriber;
    bool closed = false;
    const util::OwningProcess process;
};

template <typename T, typename ST>
class SyncDdsSubscription : public DdsSubscription<T, ST> {
public:
    using DdsSubscription<T, ST>::DdsSubscription;
    ~SyncDdsSubscription() override { close(); }
    void close() override {
        this->closeWith([this](SubscriptionManager<T, ST>& m) { m.closeSync(this->id); });
    }
};

template <typename T, typename ST>
class AsyncDdsSubscription : public DdsSubscription<T, ST> {
public:
    using DdsSubscription<T, ST>::DdsSubscription;
    ~AsyncDdsSubscription() override { close(); }
    void close() override {
        this->closeWith([this](SubscriptionManager<T, ST>& m) { m.closeAsync(this->id); });
    }
};

template <typename T, typename ST>
class AsyncDdsSubscriptionNotifier : public DdsSubscription<T, ST> {
public:
    using DdsSubscription<T, ST>::DdsSubscription;
    ~AsyncDdsSubscriptionNotifier() override { close(); }
    void close() override {
        this->closeWith([this](SubscriptionManager<T, ST>& m) { m.closeNotifier(this->id); });
    }
};

template <typename T, typename ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribe(const DataEventFilter<T>& filter,
                                                                    Listener& callback, SubscriberPtr owner) {
    return add<SyncDdsSubscription<T, ST>>(syncMutex, syncSubscriptions, SubscriptionInfo{{}, filter, callback},
                                           std::move(owner));
}

template <typename T, typename ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribeAsync(const DataEventFilter<T>& filter,
                                                                         Listener& callback, SubscriberPtr owner) {
    return add<AsyncDdsSubscription<T, ST>>(asyncMutex, asyncSubscriptions, SubscriptionInfo{{}, filter, callback},
                                            std::move(owner));
}

template <typename T, typename ST>
std::unique_ptr<Subscription> SubscriptionManager<T, ST>::subscribeAsyncWithNotifier(
    const DataEventFilter<T>& filter, Notifier& notifier, SubscriberPtr owner) {
    return add<AsyncDdsSubscriptionNotifier<T, ST>>(asyncMutex, notifierSubscriptions,
                                                    NotifierSubscriptionInfo{{}, filter, notifier}, std::move(owner));
}

}  // namespace ps
}  // namespace tavo
}  // namespace quon
