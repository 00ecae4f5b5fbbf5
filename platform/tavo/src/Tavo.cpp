#include <tavo/Tavo.hpp>

#include <tavo/TavoException.hpp>
#include <tavo/rr/Server.hpp>

namespace quon::tavo {

// Defined here so that the vtable and type information of Tavo live in
// libtavo alone, shared by every plug-in.
Tavo::~Tavo() = default;

Tavo::Tavo(Properties defaults) : defaults_(std::move(defaults)) {}

Tavo::Properties Tavo::getDefaultProperties() const { return defaults_; }

std::shared_ptr<rr::Server> Tavo::createServer(const Uri& uri) {
    throw TavoException("Middleware " + middleware() + " has no request/reply server for " + uri.string());
}

}  // namespace quon::tavo
