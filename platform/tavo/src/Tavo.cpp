#include <tavo/Tavo.hpp>

namespace quon::tavo {

// Defined here so that the vtable and type information of Tavo live in
// libtavo alone, shared by every plug-in.
Tavo::~Tavo() = default;

Tavo::Tavo(Properties defaults) : defaults_(std::move(defaults)) {}

Tavo::Properties Tavo::getDefaultProperties() const { return defaults_; }

}  // namespace quon::tavo
