// A station's process: publishes types of both interfaces through the
// factory and the DDS publishers. Arguments: domain id, topic prefix, then
// type names of keshif or keshxolif. The type at position n (from 1) is
// published as its interface's publisher peer does with seed n, to
// <prefix><Type>, every 50 ms until standard input closes. It prints
// "publishing" once its publishers exist. The DDS properties come from
// KESH_DDS_PROPERTIES (see kesh/testing/DdsPropertiesFromEnvironment.hpp).
#include "KeshxolifPublishers.hpp"
#include "KeshifPublishers.hpp"

#include <kesh/testing/DdsPropertiesFromEnvironment.hpp>
#include <kesh/testing/PublisherPeer.hpp>

#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    kesh::testing::useDdsPropertiesFromEnvironment();
    const std::string base = std::string("dds.ps://") + argv[1] + "/" + argv[2];
    quon::tavo::KorrFactory& factory = quon::tavo::KorrFactory::getInstance();
    std::vector<std::function<void()>> publishers;
    for (int i = 3; i < argc; ++i) {
        const auto& keshif = kesh::ddstest::keshifPublishers();
        const auto& measurements = kesh::ddsxoltest::measurementPublishers();
        if (const auto maker = keshif.find(argv[i]); maker != keshif.end()) {
            publishers.push_back(maker->second(factory, base + argv[i], i - 2));
        } else if (const auto other = measurements.find(argv[i]); other != measurements.end()) {
            publishers.push_back(other->second(factory, base + argv[i], i - 2));
        } else {
            return 3;
        }
    }
    kesh::testing::publishUntilInputCloses(publishers);
    return 0;
}
