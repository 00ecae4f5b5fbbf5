#pragma once
#include <boost/thread/future.hpp>

namespace quon {
namespace tavo {

// Every asynchronous result of the request/reply API.
template <typename T>
using future = boost::future<T>;

}  // namespace tavo
}  // namespace quon
