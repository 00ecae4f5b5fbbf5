#pragma once
// Python callables held by the middleware, and the entities that the end of
// a Python program closes.
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include <ravivozur/Ravivozur.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/util/Interruption.hpp>

namespace quon::tavo::bindings {

namespace py = pybind11;

// The entities alive in this module, so that the end of the program closes
// them as close() does (a DDS reader, for one, leaves files in /dev/shm
// otherwise). Writers are closed first: readers of this process that close
// first would keep their acknowledgements from them.
class LiveEntities {
public:
    static LiveEntities& instance() {
        static auto* entities = new LiveEntities();  // outlives static destruction
        return *entities;
    }

    enum class Kind { Writer, Other };

    template <class E>
    void add(const std::shared_ptr<E>& entity, Kind kind = Kind::Other) {
        std::weak_ptr<E> weak = entity;
        std::lock_guard<std::mutex> lock(mutex_);
        closers_.remove_if([](const Entry& entry) { return !entry.closer(false); });
        closers_.push_back({dynamic_cast<const void*>(entity.get()), kind, [weak](bool close) {
                                // Whether it lives is asked under the lock,
                                // without a share: one could be the entity's
                                // last, whose release would wait there (and
                                // run a Python program's signal handlers).
                                if (!close) return !weak.expired();
                                auto e = weak.lock();
                                if (e) {
                                    try {
                                        e->close();
                                    } catch (...) {
                                        // Closing at the end of the program: nobody is left to tell.
                                    }
                                }
                                return static_cast<bool>(e);
                            }});
    }

    // The program closed the entity itself: the end of the program leaves it
    // alone, since closing it again may report it as closed already.
    template <class E>
    void closed(const E* entity) {
        const void* whole = dynamic_cast<const void*>(entity);
        std::lock_guard<std::mutex> lock(mutex_);
        closers_.remove_if([whole](const Entry& entry) { return entry.entity == whole; });
    }

    // The end of the program (atProgramEnd): once the middleware's threads
    // have left Python for good, every live entity is closed, without the
    // interpreter lock since closing waits for the middleware's threads.
    void closeAll() {
        std::list<Entry> closers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closers.swap(closers_);
        }
        closers.sort([](const Entry& a, const Entry& b) { return a.kind < b.kind; });  // stable
        python::withoutGil([&closers] {
            for (auto& entry : closers) {
                entry.closer(true);
            }
            // The last owner of an entity that Python dropped meanwhile may
            // be this list: the entity goes here, without the lock.
            closers.clear();
        });
    }

private:
    struct Entry {
        const void* entity;  // the whole object, whichever base added or closed it
        Kind kind;
        std::function<bool(bool)> closer;
    };
    std::mutex mutex_;
    std::list<Entry> closers_;
};

// A Python callable shared by every copy of a middleware callback. Copies
// touch no reference count; the last copy drops the callable under the
// interpreter lock, or leaks it once the program is ending.
class PyCallable {
public:
    explicit PyCallable(py::object callable) : callable_(std::make_shared<python::ForeignRef>(std::move(callable))) {}

    // Calls with the interpreter lock taken on this thread; once the program
    // is ending, does nothing. A Python error becomes a std::runtime_error
    // (util::ListenerInterrupted for an interrupt on the main thread)
    // with pybind11's rendering of it, made while the lock is held, so that
    // the middleware can log and drop it on any thread; one that comes back
    // once the program is ending (a wait of the callback that the end cut
    // short, most often) is dropped: nobody is left to tell.
    template <class... Args>
    void operator()(Args&&... args) const {
        python::PythonCall call;
        if (!call) {
            return;
        }
        std::string failure;
        std::exception_ptr interrupt;
        try {
            python::callInside(callable_->get(), std::forward<Args>(args)...);
            return;
        } catch (py::error_already_set& e) {
            if (python::PythonGate::instance().closed()) return;
            failure = e.what();
            // On the main thread (a listener offered the events already
            // queued as it subscribes) Ctrl-C, or an exit, is the program's:
            // it leaves through the subscribing call.
            if (_PyOS_IsMainThread() != 0 && (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit))) {
                interrupt = std::current_exception();
            }
        } catch (...) {
            // Ended by CPython as it finalized, outside the call itself (see
            // python::callInside): the thread may not go back through the
            // stay nor the middleware's frames.
            python::detail::parkIfEndedOrRethrow();
        }
        if (interrupt) throw util::ListenerInterrupted(failure, interrupt);
        throw std::runtime_error(failure);
    }

private:
    std::shared_ptr<python::ForeignRef> callable_;
};

// What a callback receives as its event: the values of the dispatcher's
// event, owned, so that Python may keep it after the call.
template <class T>
class EventSnapshot : public ps::DataEvent<T> {
public:
    explicit EventSnapshot(const ps::DataEvent<T>& e)
        : valid_(e.hasValidData()),
          data_(e.getData()),
          state_(e.getInstanceState()),
          event_(e.getInstanceEvent()),
          timestamp_(e.getSourceTimestamp()) {}
    bool hasValidData() const override { return valid_; }
    const std::shared_ptr<T>& getData() const override { return data_; }
    ps::InstanceState getInstanceState() const override { return state_; }
    ps::InstanceEvent getInstanceEvent() const override { return event_; }
    double getSourceTimestamp() const override { return timestamp_; }

private:
    bool valid_;
    std::shared_ptr<T> data_;
    ps::InstanceState state_;
    ps::InstanceEvent event_;
    double timestamp_;
};

// The listener handed to the middleware. It hands Python the subscriber the
// program subscribed with (owned, and the registration keeps it alive anyway)
// and a snapshot of the event.
template <class T>
struct EventAdaptor {
    PyCallable callable;
    std::shared_ptr<ps::Subscriber<T>> subscriber;

    void operator()(ps::Subscriber<T>&, const ps::DataEvent<T>& event) const {
        std::shared_ptr<ps::DataEvent<T>> snapshot = std::make_shared<EventSnapshot<T>>(event);
        callable(subscriber, snapshot);
    }
};

template <class T>
struct NotifierAdaptor {
    PyCallable callable;
    std::shared_ptr<ps::Subscriber<T>> subscriber;

    void operator()(ps::Subscriber<T>&) const { callable(subscriber); }
};

}  // namespace quon::tavo::bindings
