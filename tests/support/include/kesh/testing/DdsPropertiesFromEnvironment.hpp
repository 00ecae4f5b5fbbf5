#pragma once
// Peer processes of the tests between hosts take their DDS properties (the
// network, above all) from the environment variable KESH_DDS_PROPERTIES,
// "key=value" entries separated by ';': the process's DDS middleware instance
// gets them as defaults, so every entity made through the factory has them.
#include <cstdlib>
#include <memory>
#include <string>

#include <tavo/KorrFactory.hpp>
#include <tavo/dds/DdsTavo.hpp>

namespace kesh::testing {

inline void useDdsPropertiesFromEnvironment() {
    const char* text = std::getenv("KESH_DDS_PROPERTIES");
    if (text == nullptr || *text == '\0') return;
    quon::tavo::Properties properties = quon::tavo::DdsTavo::defaultProperties();
    const std::string entries = text;
    std::size_t start = 0;
    while (start <= entries.size()) {
        const std::size_t end = std::min(entries.find(';', start), entries.size());
        const std::string entry = entries.substr(start, end - start);
        const std::size_t equals = entry.find('=');
        if (equals != std::string::npos) properties[entry.substr(0, equals)] = entry.substr(equals + 1);
        start = end + 1;
    }
    quon::tavo::KorrFactory::registerMiddleware(
        "dds", [properties] { return std::make_shared<quon::tavo::DdsTavo>(properties); });
}

}  // namespace kesh::testing
