#pragma once
#include <cstddef>
#include <string>

namespace quon::tavo::util {

// Two lower-case hex digits per byte, e.g. for logging hashes and raw frames.
std::string hexStr(const std::string& bytes);

}  // namespace quon::tavo::util

namespace quon::tavo::util {

// hexStr of at most the first `maxBytes` bytes, followed by "...(<n> bytes)"
// when there are more: for frames that come from outside, whose size the
// peer chooses.
std::string hexPrefix(const std::string& bytes, std::size_t maxBytes = 32);

}  // namespace quon::tavo::util
