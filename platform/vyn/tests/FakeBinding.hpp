#pragma once
// What the entry points of the fake binding libtavo-vyn-vyntestif.so hand
// back: the arguments they were called with.
#include <memory>
#include <string>

#include <tavo/vyn/VynTavo.hpp>

namespace vyntest {

struct Captured {
    std::string role;
    quon::tavo::Uri uri;
    std::size_t qosCount = 0;
    quon::tavo::Properties properties;
    std::shared_ptr<quon::tavo::VynTavo> tavo;
};

}  // namespace vyntest
