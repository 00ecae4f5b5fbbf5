#pragma once
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <tavo/ps/queue/DataEventPredicate.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// An asynchronous listener: called with every matching event, which it
// consumes. Runs on the feeding thread, or on the registering thread for the
// events already queued, with the engine's queue lock held.
template <typename T, typename ST>
class DataEventPredicateAsyncSubscriptionListener : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionListener(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::Listener listener,
                                                Subscriber<T>& callbackSubscriber)
        : filter(filter), listener(std::move(listener)), callbackSubscriber(callbackSubscriber) {}

    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) {
            return NO_MATCH;
        }
        // The transport that feeds the engine must not be stopped by one
        // application's failing listener: report it and carry on.
        try {
            listener(callbackSubscriber, *event);
        } catch (const std::exception& e) {
            std::cerr << kListenerFailed << e.what() << std::endl;
            if (dynamic_cast<const util::ListenerInterrupted*>(&e) != nullptr &&
                std::this_thread::get_id() == subscribingThread) {
                throw;
            }
        } catch (...) {
            std::cerr << kListenerFailedUnknown;
        }
        return CONSUMED;
    }

private:
    const DataEventFilter<T> filter;
    const typename Subscriber<T>::Listener listener;
    Subscriber<T>& callbackSubscriber;
    // Where the events already queued are offered; the middleware's threads
    // feed the rest.
    const std::thread::id subscribingThread = std::this_thread::get_id();
};

// An asynchronous notifier: told that a matching event arrived, which stays
// queued for the reads.
template <typename T, typename ST>
class DataEventPredicateAsyncSubscriptionNotifier : public DataEventPredicate<T, ST> {
public:
    DataEventPredicateAsyncSubscriptionNotifier(const DataEventFilter<T>& filter,
                                                typename Subscriber<T>::Notifier notifier,
                                                Subscriber<T>& callbackSubscriber)
        : filter(filter), notifier(std::move(notifier)), callbackSubscriber(callbackSubscriber) {}

    // Only runtime errors are reported and passed over; anything else leaves
    // to whoever fed or registered, and the event is then not queued.
    MatchResult matchAndProcess(const std::shared_ptr<DataEvent<T>>& event) override {
        if (!this->matches(*event, filter)) {
            return NO_MATCH;
        }
        try {
            notifier(callbackSubscriber);
        } catch (const std::runtime_error& e) {
            std::cerr << kNotifierFailed << e.what() << "\n";
        }
        return MATCHED_KEEP;
    }

private:
    const DataEventFilter<T> filter;
    const typename Subscriber<T>::Notifier notifier;
    Subscriber<T>& callbackSubscriber;
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
