#pragma once
// DDS domain ids for tests of the bindings.
#include <unistd.h>

namespace kesh::testing {

// A domain of this process's own, apart from the ones other test programs
// running at the same time pick, and from the participant tests' range; the
// offset parts the domains of one program.
inline int testDomain(int offset) { return static_cast<int>((getpid() * 7 + offset) % 200) + 20; }

}  // namespace kesh::testing
