// Ends the process while a participant is still held by a static object,
// which is destroyed after Fast DDS's own statics: the participant's
// deletion must still find the participant factory alive. With "let-go" the
// static lets go of it first, and it lingers as the process ends.
#include <cstdio>
#include <string>

#include <tavo/dds/DdsTavo.hpp>

namespace {
std::shared_ptr<eprosima::fastdds::dds::DomainParticipant> heldAtExit;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    auto tavo = std::make_shared<quon::tavo::DdsTavo>();
    heldAtExit = tavo->getDomainParticipant(quon::tavo::Uri(std::string("dds.ps://") + argv[1] + "/exit"), {});
    if (std::string(argv[2]) == "let-go") heldAtExit.reset();
    std::printf("holding\n");
    return 0;
}
