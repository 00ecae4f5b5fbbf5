// Claims the DDS domains of offsets 0 and 1 as a test program does
// (testDomain), prints them on a line, and holds them until its input ends.
#include <iostream>
#include <string>

#include <kesh/testing/DdsDomain.hpp>

int main() {
    std::cout << kesh::testing::testDomain(0) << " " << kesh::testing::testDomain(1) << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
    }
    return 0;
}
