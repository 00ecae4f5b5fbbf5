#pragma once
#include <tavo/TavoException.hpp>
#include <tavo/ps/queue/QueueTexts.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// The binding's own implementation of a value handed in as its abstract type.
// Values of any other implementation (another binding's, an application's own
// class) cannot be compared by key or copied, so they are refused.
template <typename T, typename ST>
const ST& obtainImpl(const T& value) {
    const ST* impl = dynamic_cast<const ST*>(&value);
    if (impl == nullptr) {
        throw IllegalStateException(kNotTavoType);
    }
    return *impl;
}

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
