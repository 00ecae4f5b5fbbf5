#pragma once
// The OPC UA binding's helpers over a data type T and its OPC UA entity ST:
// the check that a caller's value is the binding's own entity, and new, empty
// entities for the publishers (shared) and for those who fill them from
// what the server sends (owned).
#include <memory>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/TavoException.hpp>

namespace quon {
namespace tavo {
namespace ps {

// The value itself as ST, or IllegalStateException when another binding or
// the caller implemented it. The refusal is logged on the caller's logger so
// that it appears under the caller's name.
template <typename T, typename ST>
const ST& obtainImpl(const T& value, const log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value)) return *impl;
    static const char* const text = "data type for instance or value is incorrect. Not a OpcUa supported type";
    TAVO_LOG_ERROR(logger, text);
    throw IllegalStateException(text);
}

// Entity and reference counts in one allocation; the caller is its only owner.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal(const log4cplus::Logger& /*logger*/) {
    return std::make_shared<ST>();
}

template <typename ST>
std::unique_ptr<ST> createDataEntityImpl(const log4cplus::Logger& /*logger*/) {
    return std::make_unique<ST>();
}

}  // namespace ps
}  // namespace tavo
}  // namespace quon
