#pragma once
#include <cstdint>

namespace quon {
namespace tavo {
namespace ps {

// A data type's name beside its identity on the vyn wire.
struct VynTypeName {
    std::uint32_t hash;
    const char* name;  // as C++ spells it: "keshif::GpSv"
};

// The data types of one interface library, so that a subscriber can name the
// type of a sample that carries another hash than its own.
struct VynTypeNames {
    const char* library;  // "keshif"
    const VynTypeName* begin;
    const VynTypeName* end;

    // The name of the type of `hash`; null when the library has none.
    constexpr const char* find(std::uint32_t hash) const {
        for (const VynTypeName* type = begin; type != end; ++type) {
            if (type->hash == hash) return type->name;
        }
        return nullptr;
    }
};

// The 32-bit identity of data type T on the vyn wire: publishers put it in
// every sample header and subscribers refuse samples that carry another.
// Each interface's generated binding specialises it for its data types, with
// `static constexpr std::uint32_t value` and the `VynTypeNames library` of
// its interface, which names it; a type without one cannot be bound.
template <typename T>
struct VynTypeHash;

}  // namespace ps
}  // namespace tavo
}  // namespace quon
