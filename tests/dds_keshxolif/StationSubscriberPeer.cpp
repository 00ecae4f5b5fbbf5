// A control client's process: queued subscribers of every type of both
// interfaces, through the factory. Arguments: domain id, topic prefix. The
// DDS properties come from KESH_DDS_PROPERTIES (see
// kesh/testing/DdsPropertiesFromEnvironment.hpp). It prints "subscribed"
// once its subscribers exist, then "arrived <n>" whenever the number of
// types whose first sample (with the type's source time) has arrived grows
// to n, and "foreign <Type>" for a sample of another topic, until its
// standard input closes.
#include "StationReaders.hpp"

#include <kesh/testing/DdsPropertiesFromEnvironment.hpp>

#include <poll.h>
#include <unistd.h>

#include <iostream>
#include <set>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    kesh::testing::useDdsPropertiesFromEnvironment();
    const std::vector<kesh::station::Reader> readers = kesh::station::subscribeStation(
        quon::tavo::KorrFactory::getInstance(), std::string("dds.ps://") + argv[1] + "/" + argv[2]);
    std::cout << "subscribed" << std::endl;
    std::size_t reported = 0;
    std::set<std::size_t> foreign;
    for (;;) {
        pollfd item{STDIN_FILENO, POLLIN, 0};
        if (::poll(&item, 1, 20) > 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return 0;
        }
        std::size_t arrived = 0;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (readers[i].arrival->arrived) ++arrived;
            if (readers[i].arrival->foreign && foreign.insert(i).second) {
                std::cout << "foreign " << kesh::station::stationTypes()[i].first << std::endl;
            }
        }
        if (arrived != reported) {
            reported = arrived;
            std::cout << "arrived " << arrived << std::endl;
        }
    }
}
