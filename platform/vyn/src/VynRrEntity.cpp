#include <tavo/vyn/VynRrEntity.hpp>

#include <tavo/Logging.hpp>

namespace quon::tavo::rr {

// Out of line, so that the vtable and type information live in libtavo-vyn
// alone and dynamic casts agree across the binding libraries.
VynRrEntity::VynRrEntity() : logger(logging::getLogger("korr.tavo.vyn.server")) {}

VynRrEntity::~VynRrEntity() = default;

std::string VynRrEntity::serviceName() const { return {}; }

std::string VynRrEntity::serviceDescription() const { return {}; }

}  // namespace quon::tavo::rr
