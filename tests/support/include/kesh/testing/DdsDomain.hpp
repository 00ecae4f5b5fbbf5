#pragma once
// DDS domain ids for tests of the bindings.
#include <map>
#include <mutex>

#include <kesh/process/Domains.hpp>

namespace kesh::testing {

// A domain of this process's own, which no other process that claims its
// domains (the tests, C++ and Python, the demo) holds while this one lives;
// the offset parts the domains of one program: the same offset, the same
// domain.
inline int testDomain(int offset) {
    static std::mutex mutex;
    static std::map<int, int> domains;
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = domains.find(offset);
    if (found != domains.end()) return found->second;
    const int domain = kesh::process::freeDomain();
    domains[offset] = domain;
    return domain;
}

}  // namespace kesh::testing
