#pragma once
// The vyn publishing side's two helpers over a data type T and its vyn
// implementation ST: the check that a caller's value is the binding's own
// implementation, and a new, empty entity of it.
#include <memory>
#include <string>

#include <log4cplus/logger.h>
#include <tavo/LogMacros.hpp>

#include <tavo/TavoException.hpp>

namespace quon {
namespace tavo {
namespace ps {
// Each binding has helpers of these names; a namespace per binding keeps a
// unit that sees two bindings unambiguous.
namespace vyn {

// The value itself as ST, or IllegalStateException when another binding or
// the caller implemented it. The refusal is logged on the caller's logger so
// that it appears under the caller's name.
template <typename T, typename ST>
const ST& obtainImpl(const T& value, const log4cplus::Logger& logger) {
    if (const ST* impl = dynamic_cast<const ST*>(&value)) return *impl;
    static const char* const text = "data type for instance or value is incorrect. Not a Vyn supported type";
    TAVO_LOG_ERROR(logger, text);
    throw IllegalStateException(text);
}

// Entity and reference count in one allocation; the caller is its only owner.
template <typename T, typename ST>
std::shared_ptr<T> createDataEntityInternal() {
    return std::make_shared<ST>();
}

}  // namespace vyn
}  // namespace ps
}  // namespace tavo
}  // namespace quon
