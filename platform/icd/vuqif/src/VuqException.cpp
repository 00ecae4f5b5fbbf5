#include <vuqif/VuqException.hpp>

namespace vuqif {

// Out of line so that the class's type information lives in this library once.
VuqException::~VuqException() = default;

}  // namespace vuqif
