#pragma once
#include <cstdint>

namespace quon {
namespace tavo {
namespace ps {

// The 32-bit identity of data type T on the vyn wire: publishers put it in
// every sample header and subscribers refuse samples that carry another.
// Each interface's generated binding specialises it for its data types, with
// `static constexpr std::uint32_t value`; a type without one cannot be bound.
template <typename T>
struct VynTypeHash;

}  // namespace ps
}  // namespace tavo
}  // namespace quon
