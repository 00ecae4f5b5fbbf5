// Publishes keshif types from a process of its own, through the factory and
// the DDS publishers. Arguments: domain id, topic prefix, then type names.
// For the type at position n (from 1) it publishes the sample that
// fillSample gives with seed n, with the source time 1700000000 + n + 0.25 s,
// to <prefix><Type>/async, /notifier and /poll, again every 50 ms (the
// subscribers' readers are volatile: one that matched late gets the next
// sample, not the writer's history), until its standard input closes. It prints "publishing" once its
// publishers exist.
#include "KeshifPublishers.hpp"

#include <kesh/testing/PublisherPeer.hpp>

#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string base = std::string("dds.ps://") + argv[1] + "/" + argv[2];
    quon::tavo::KorrFactory factory;
    std::vector<kesh::ddstest::Publish> publishers;
    for (int i = 3; i < argc; ++i) {
        const auto maker = kesh::ddstest::keshifPublishers().find(argv[i]);
        if (maker == kesh::ddstest::keshifPublishers().end()) return 3;
        for (const char* way : {"/async", "/notifier", "/poll"}) {
            publishers.push_back(maker->second(factory, base + argv[i] + way, i - 2));
        }
    }
    kesh::testing::publishUntilInputCloses(publishers);
    return 0;
}
