#pragma once
// The numbers by which a thorough run lengthens a test, from the
// environment.
#include <cstdlib>

namespace kesh::testing {

// The value of the environment variable `name`, or `otherwise` when it is
// unset or empty.
inline int settingFromEnvironment(const char* name, int otherwise) {
    const char* given = std::getenv(name);
    return given != nullptr && *given != '\0' ? std::atoi(given) : otherwise;
}

}  // namespace kesh::testing
