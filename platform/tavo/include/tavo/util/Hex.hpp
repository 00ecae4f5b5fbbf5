#pragma once
#include <string>

namespace quon::tavo::util {

// Two lower-case hex digits per byte, e.g. for logging hashes and raw frames.
std::string hexStr(const std::string& bytes);

}  // namespace quon::tavo::util
