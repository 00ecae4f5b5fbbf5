#pragma once
// Python callables held by the middleware, and the state that keeps the
// middleware's threads out of an interpreter that is shutting down.
#include <atomic>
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

namespace quon::tavo::bindings {

namespace py = pybind11;

// Set once the program ends (atexit): from then on middleware threads no
// longer enter Python, neither to deliver nor to drop a reference.
inline std::atomic<bool>& interpreterClosing() {
    static std::atomic<bool> closing{false};
    return closing;
}

// Subscribers alive in this module, so that the end of the program can close
// them while the interpreter still runs their callbacks.
class LiveEntities {
public:
    static LiveEntities& instance() {
        static auto* entities = new LiveEntities();  // outlives static destruction
        return *entities;
    }

    template <class E>
    void add(const std::shared_ptr<E>& entity) {
        std::weak_ptr<E> weak = entity;
        std::lock_guard<std::mutex> lock(mutex_);
        closers_.remove_if([](const Entry& entry) { return !entry.closer(false); });
        closers_.push_back({entity.get(), [weak](bool close) {
                                auto e = weak.lock();
                                if (e && close) {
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
    // alone, since closing it again would report it as closed already.
    // `entity` is the pointer that was added.
    void closed(const void* entity) {
        std::lock_guard<std::mutex> lock(mutex_);
        closers_.remove_if([entity](const Entry& entry) { return entry.entity == entity; });
    }

    // Closes every live entity, without the interpreter lock: closing waits
    // for middleware threads that may be waiting for it.
    void closeAll() {
        interpreterClosing() = true;
        std::list<Entry> closers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closers.swap(closers_);
        }
        py::gil_scoped_release release;
        for (auto& entry : closers) {
            entry.closer(true);
        }
    }

private:
    struct Entry {
        const void* entity;
        std::function<bool(bool)> closer;
    };
    std::mutex mutex_;
    std::list<Entry> closers_;
};

// A Python callable shared by every copy of a middleware callback. Copies
// touch no reference count; the last copy drops the callable under the
// interpreter lock, or leaks it once the interpreter is going away.
class PyCallable {
public:
    explicit PyCallable(py::object callable) : box_(std::make_shared<Box>(std::move(callable))) {}

    // Calls with the interpreter lock taken on this thread. A Python error
    // becomes a std::runtime_error with pybind11's rendering of it, made
    // while the lock is held, so that the middleware can log and drop it on
    // any thread.
    template <class... Args>
    void operator()(Args&&... args) const {
        if (interpreterClosing() || !Py_IsInitialized()) {
            return;
        }
        py::gil_scoped_acquire gil;
        if (interpreterClosing()) {
            return;
        }
        std::string failure;
        try {
            box_->callable(std::forward<Args>(args)...);
            return;
        } catch (py::error_already_set& e) {
            failure = e.what();
        }
        throw std::runtime_error(failure);
    }

private:
    struct Box {
        explicit Box(py::object c) : callable(std::move(c)) {}
        ~Box() {
            if (interpreterClosing() || !Py_IsInitialized()) {
                callable.release();
                return;
            }
            py::gil_scoped_acquire gil;
            callable = py::object();
        }
        py::object callable;
    };
    std::shared_ptr<Box> box_;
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
