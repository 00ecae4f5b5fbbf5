// Makes the participant of a domain through the plug-in, in the working
// directory given, and prints what the participant was made with: its
// discovery writers' history memory policy (as a number) and its name. Fast
// DDS reads its default profiles once per process, so a test of them gives
// each case a process of its own.
#include <unistd.h>

#include <cstdio>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <tavo/dds/DdsTavo.hpp>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (::chdir(argv[2]) != 0) return 3;
    const quon::tavo::Uri uri(std::string("dds.ps://") + argv[1] + "/profile");
    const auto participant = quon::tavo::DdsTavo().getDomainParticipant(uri, {});
    const auto& qos = participant->get_qos();
    std::printf("%d %s\n", static_cast<int>(qos.wire_protocol().builtin.writerHistoryMemoryPolicy), qos.name().c_str());
    return 0;
}
