#pragma once
#include <cstdint>

namespace quon {
namespace tavo {
namespace ps {
namespace internal {

// The life-cycle state of a publish/subscribe entity, whatever its
// middleware: INITIALIZING while it is built, INITIALIZED once its entry
// point has handed it out, CLOSED for good after close().
enum EntityState : std::int32_t { INITIALIZING = 0, INITIALIZED = 1, CLOSED = 2 };

}  // namespace internal
}  // namespace ps
}  // namespace tavo
}  // namespace quon
