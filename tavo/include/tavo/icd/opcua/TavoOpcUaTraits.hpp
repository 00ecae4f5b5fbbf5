#pragma once
// The OPC UA entity of a data type T for code outside its binding library:
// each binding specialises TavoOpcUaTraits<T> for its types and exports the
// two operations, which TavoOpcUaTraitsOf implements once.
#include <memory>

namespace quon {
namespace tavo {
namespace icd {
namespace opcua {

template <typename T>
struct TavoOpcUaTraits;

template <typename T, typename ST>
struct TavoOpcUaTraitsOf {
    // A new entity with every field at its default.
    static std::unique_ptr<T> makeImpl() { return std::make_unique<ST>(); }
    // True when `value` points at an OPC UA entity of T; never throws.
    static bool isImpl(const T* value) { return value != nullptr && dynamic_cast<const ST*>(value) != nullptr; }
};

}  // namespace opcua
}  // namespace icd
}  // namespace tavo
}  // namespace quon
