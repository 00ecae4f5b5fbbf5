#pragma once
// Request/reply types that the interface modules share with ravivozur: the
// base of their client delegates and the holder through which a Python
// exception carries the native exception it stands for.
#include <functional>
#include <memory>

#include <ravivozur/Futures.hpp>
#include <tavo/Tavo.hpp>
#include <tavo/rr/RrEntity.hpp>

namespace quon::tavo::bindings {

// A native exception kept by a Python exception object.
class TavoPythonExceptionObject {
public:
    // Throws the exception this object carries.
    virtual void throwException() const = 0;
    virtual ~TavoPythonExceptionObject() = default;
};

// What `_cpp_exception_factory` of a Python exception class returns.
struct TavoPythonExceptionObjectPtr {
    TavoPythonExceptionObjectPtr() = default;
    explicit TavoPythonExceptionObjectPtr(std::unique_ptr<TavoPythonExceptionObject> object)
        : object(std::move(object)) {}
    TavoPythonExceptionObjectPtr(TavoPythonExceptionObjectPtr&&) = default;
    TavoPythonExceptionObjectPtr& operator=(TavoPythonExceptionObjectPtr&&) = default;
    TavoPythonExceptionObjectPtr(const TavoPythonExceptionObjectPtr&) = delete;
    TavoPythonExceptionObjectPtr& operator=(const TavoPythonExceptionObjectPtr&) = delete;

    std::unique_ptr<TavoPythonExceptionObject> object;
};

namespace rr {

// Base of the client delegates: what every request/reply client offers.
class ClientRrEntityBaseDelegate {
public:
    virtual void close() = 0;
    virtual FutureDelegate<void, void> asyncConnect() = 0;
    virtual tavo::rr::ListenerRegistration registerConnectionListener(const std::function<void(bool)>& listener) = 0;
    virtual std::shared_ptr<Tavo> getTavo() const = 0;
    virtual ~ClientRrEntityBaseDelegate() = default;
};

}  // namespace rr
}  // namespace quon::tavo::bindings
