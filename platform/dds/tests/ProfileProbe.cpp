// Makes the participants of two domains (the two given) through
// the plug-in, in the working directory given, and prints what the first was
// made with: its discovery writers' history memory policy (as a number) and
// its name; then each line the plug-in logged at WARN, as "WARN <text>", and
// "end". Fast DDS reads its default profiles once per process, so a test of
// them gives each case a process of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fastdds/dds/domain/DomainParticipant.hpp>

#include <kesh/testing/LogCapture.hpp>
#include <tavo/dds/DdsTavo.hpp>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    if (::chdir(argv[3]) != 0) return 3;
    const int domain = std::atoi(argv[1]);
    const int nextDomain = std::atoi(argv[2]);
    const auto uriOf = [](int id) { return quon::tavo::Uri("dds.ps://" + std::to_string(id) + "/profile"); };
    kesh::testing::LogCapture log("korr.tavo.dds.internal", log4cplus::WARN_LOG_LEVEL);
    const auto participant = quon::tavo::DdsTavo().getDomainParticipant(uriOf(domain), {});
    const auto next = quon::tavo::DdsTavo().getDomainParticipant(uriOf(nextDomain), {});
    const auto& qos = participant->get_qos();
    std::printf("%d %s\n", static_cast<int>(qos.wire_protocol().builtin.writerHistoryMemoryPolicy), qos.name().c_str());
    for (const auto& [level, text] : log.events()) {
        if (level == log4cplus::WARN_LOG_LEVEL) std::printf("WARN %s\n", text.c_str());
    }
    std::printf("end\n");
    return 0;
}
