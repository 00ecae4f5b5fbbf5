#pragma once
#include <cstddef>
#include <memory>

#include <tavo/ps/queue/ObtainImpl.hpp>

namespace quon {
namespace tavo {
namespace ps {
namespace queue {
namespace detail {

// Hash of the engine's instance map. Keys carry no hashable form, so every
// key lands in one bucket and look-ups compare keys one by one; the key is
// still checked to be the binding's own.
template <typename T, typename ST>
struct STHash {
    std::size_t operator()(const std::unique_ptr<T>& key) const {
        obtainImpl<T, ST>(*key);
        return 0;
    }
};

// Two keys name the same instance when the looked-up one says so.
template <typename T, typename ST>
struct STEqual {
    bool operator()(const T& lookedUp, const T& stored) const {
        return obtainImpl<T, ST>(lookedUp).keyEquals(obtainImpl<T, ST>(stored));
    }
    bool operator()(const std::unique_ptr<T>& lookedUp, const std::unique_ptr<T>& stored) const {
        return (*this)(*lookedUp, *stored);
    }
};

}  // namespace detail
}  // namespace queue
}  // namespace ps
}  // namespace tavo
}  // namespace quon
