#pragma once
// The failure vocabulary shared by every binding. Every class is a plain
// copyable value so that it can travel through futures unchanged.
#include <stdexcept>
#include <string>

#include <boost/throw_exception.hpp>

namespace quon {
namespace tavo {

class TavoException : public std::runtime_error {
public:
    explicit TavoException(const std::string& message) : std::runtime_error(message) {}
    explicit TavoException(const char* message) : std::runtime_error(message) {}
};

class TimeoutException : public TavoException {
public:
    explicit TimeoutException(const std::string& message) : TavoException(message) {}
};

class IllegalStateException : public TavoException {
public:
    explicit IllegalStateException(const std::string& message) : TavoException(message) {}
};

class HashMismatchException : public TavoException {
public:
    explicit HashMismatchException(const std::string& message) : TavoException(message) {}
};

class DataEntityNullException : public TavoException {
public:
    explicit DataEntityNullException(const std::string& message) : TavoException(message) {}
};

class UnhandledRemoteException : public TavoException {
public:
    explicit UnhandledRemoteException(const std::string& message) : TavoException(message) {}
};

// Raises a clonable copy of `e`, so that boost::current_exception() inside a
// future continuation captures the exact class and future::get() raises it
// again: callers catch the class that was thrown, not just std::exception.
template <typename E>
[[noreturn]] void throw_exception(const E& e) {
    boost::throw_exception(e, BOOST_CURRENT_LOCATION);
}

}  // namespace tavo
}  // namespace quon
