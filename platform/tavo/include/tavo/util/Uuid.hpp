#pragma once
// Identities of entities: one generator, reached under both names callers use.
#include <string>

namespace quon::tavo::util {

// A random (version 4) UUID in its 36-character text form.
std::string newUUID();

}  // namespace quon::tavo::util

namespace quon::tavo::ps::detail {

// Identity of a publisher or subscriber instance.
using util::newUUID;

}  // namespace quon::tavo::ps::detail
