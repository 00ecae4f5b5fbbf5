#pragma once
#include <tavo/ThreadConfig.hpp>  // before any Boost.Thread header
#include <boost/thread/future.hpp>

namespace quon {
namespace tavo {

// Every asynchronous result of the request/reply API.
template <typename T>
using future = boost::future<T>;

// The value type of a future.
template <typename F>
struct FutureValue;
template <typename R>
struct FutureValue<boost::future<R>> {
    using type = R;
};

}  // namespace tavo
}  // namespace quon
