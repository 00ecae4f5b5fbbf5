// Prints what the interface-definition libraries deliver: the registered names
// under which the middleware layer finds each type and command interface, and
// the definition document of keshif.
#include <cstring>
#include <iostream>

#include <keshif/KeshifTraits.hpp>
#include <keshxolif/KeshxolifTraits.hpp>

namespace {

template <typename T, bool B = true>
void row(const char* role) {
    std::cout << "  " << quon::tavo::TavoTypeTraits<T, B>::libraryName << "  " << role << "  "
              << quon::tavo::TavoTypeTraits<T, B>::name << '\n';
}

template <typename Cmds, typename Sync, typename Async, typename AsyncService>
void commands() {
    row<Cmds>("blocking service      ");
    row<Sync>("blocking client       ");
    row<Async>("future-returning client");
    row<AsyncService, false>("asynchronous service  ");
}

void usage() { std::cout << "usage: keshif-describe [--registry | --definition]\n"; }

}  // namespace

int main(int argc, char** argv) {
    const bool registry = argc < 2 || std::strcmp(argv[1], "--registry") == 0;
    const bool definition = argc < 2 || std::strcmp(argv[1], "--definition") == 0;
    if (!registry && !definition) {
        usage();
        return 2;
    }
    if (registry) {
        std::cout << "Command interfaces of keshif:\n";
        commands<keshif::ObpCmds, keshif::ObpCmdsSync, keshif::ObpCmdsAsync, keshif::AsyncObpCmds>();
        commands<keshif::GpCmds, keshif::GpCmdsSync, keshif::GpCmdsAsync, keshif::AsyncGpCmds>();
        commands<keshif::CplcCmds, keshif::CplcCmdsSync, keshif::CplcCmdsAsync, keshif::AsyncCplcCmds>();
        commands<keshif::RecCmds, keshif::RecCmdsSync, keshif::RecCmdsAsync, keshif::AsyncRecCmds>();
        commands<keshif::DcsCmds, keshif::DcsCmdsSync, keshif::DcsCmdsAsync, keshif::AsyncDcsCmds>();
        commands<keshif::CsCmds, keshif::CsCmdsSync, keshif::CsCmdsAsync, keshif::AsyncCsCmds>();
        commands<keshif::HmpsCmds, keshif::HmpsCmdsSync, keshif::HmpsCmdsAsync, keshif::AsyncHmpsCmds>();
        commands<keshif::PacCmds, keshif::PacCmdsSync, keshif::PacCmdsAsync, keshif::AsyncPacCmds>();
        std::cout << "State variables of keshif:\n";
        row<keshif::ObpSv>("topic");
        row<keshif::GpSv>("topic");
        row<keshif::CwmSv>("topic");
        row<keshif::CplcSv>("topic");
        row<keshif::CsSv>("topic");
        row<keshif::HmpsSv>("topic");
        row<keshif::PacSv>("topic");
        std::cout << "Measurements of keshxolif:\n";
        row<keshxolif::ObpMeasurements>("topic");
        row<keshxolif::GpMeasurements>("topic");
        row<keshxolif::CwmMeasurements>("topic");
        row<keshxolif::CplcMeasurements>("topic");
        row<keshxolif::CamMeasurements>("topic");
        row<keshxolif::CsMeasurements>("topic");
        row<keshxolif::HmpsMeasurements>("topic");
        row<keshxolif::PacMeasurements>("topic");
    }
    if (definition) {
        if (registry) std::cout << "\nDefinition document of keshif:\n";
        std::cout << keshif::GpCmds::serviceDescription();
    }
    return 0;
}
