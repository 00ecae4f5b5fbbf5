#pragma once
// Kept apart from Tavo.hpp so that the helpers in Util.hpp can speak about
// properties without pulling in the middleware base class.
#include <map>
#include <string>

namespace quon::tavo {

// Middleware settings: instance defaults merged with the caller's entries.
using Properties = std::map<std::string, std::string>;

}  // namespace quon::tavo
