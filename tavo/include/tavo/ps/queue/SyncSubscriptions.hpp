#pragma once
#include <map>
#include <string>
#include <tuple>

#include <tavo/ps/Subscriber.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// The engine's synchronous subscriptions, by registration id: (id, the
// subscription's own copy of its filter, its listener). Visited in key order.
template <typename T>
using SyncSubscriptionEntry = std::tuple<std::string, DataEventFilter<T>, typename Subscriber<T>::Listener>;
template <typename T>
using SyncSubscriptions = std::map<std::string, SyncSubscriptionEntry<T>>;

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
