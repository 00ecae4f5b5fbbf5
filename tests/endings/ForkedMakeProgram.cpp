// A program that has used the libraries (a DDS publisher made and dropped, a
// vyn publisher kept open) and forks: the child tries to make an entity of
// every kind of every binding, each refused at once, and ends with status 5,
// by exit() or by returning from main.
//   <exit|return> <dds.ps URI> <vyn.ps URI> <opc.ps URI> <vyn.rr URI>
// The OPC UA URI is an entity of keshxolif's GpMeasurements on a running
// server; the vyn.rr URI a free authority. The child says, for each try,
// "made <what> in <ms> ms" or "refused <what> in <ms> ms: <why>"; the parent
// then says "child ended with status <n>" (or "child ended by signal <n>")
// once it has, and "parent made <what>" once it has made a DDS subscriber
// of its own afterwards.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <keshif/KeshifTypes.hpp>
#include <keshxolif/KeshxolifTraits.hpp>
#include <keshxolif/KeshxolifTypes.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/ps/Publisher.hpp>
#include <tavo/ps/Subscriber.hpp>
#include <tavo/rr/Server.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ProgramLines.hpp"

using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::timed;
using quon::tavo::Uri;

namespace {

constexpr int CHILD_STATUS = 5;
constexpr auto CHILD_ENDS = std::chrono::seconds(10);

quon::tavo::KorrFactory& factory() { return quon::tavo::KorrFactory::getInstance(); }

// Thrown in a child that is to return from main.
struct ChildReturns {};

void child(const std::vector<std::string>& args) {
    const Uri dds(args[1]);
    const Uri vyn(args[2]);
    const Uri opcua(args[3]);
    const Uri service(args[4]);
    timed("made", "DDS publisher", [&] { factory().getPublisher<keshif::XY>(dds); });
    timed("made", "DDS subscriber", [&] { factory().getSubscriber<keshif::XY>(dds); });
    timed("made", "DDS most-recent-value subscriber", [&] { factory().getMrvSubscriber<keshif::XY>(dds); });
    timed("made", "DDS data entity", [&] { factory().createDataEntity<keshif::XY>(dds); });
    timed("made", "vyn publisher", [&] { factory().getPublisher<keshif::XY>(Uri(args[2] + "-child")); });
    timed("made", "vyn subscriber", [&] { factory().getSubscriber<keshif::XY>(vyn); });
    timed("made", "vyn client", [&] { factory().getClient<keshif::GpCmdsSync>(Uri(args[4] + "/GpCmds")); });
    timed("made", "vyn server", [&] { factory().getServer(service); });
    timed("made", "OPC UA publisher", [&] { factory().getPublisher<keshxolif::GpMeasurements>(opcua); });
    timed("made", "OPC UA subscriber", [&] { factory().getSubscriber<keshxolif::GpMeasurements>(opcua); });
}

int run(const std::vector<std::string>& args) {
    factory().getPublisher<keshif::XY>(Uri(args[1]))->close();
    auto kept = factory().getPublisher<keshif::XY>(Uri(args[2]));
    const pid_t pid = ::fork();
    if (pid < 0) {
        say("fork failed");
        return 1;
    }
    if (pid == 0) {
        child(args);
        if (args[0] == "exit") std::exit(CHILD_STATUS);
        throw ChildReturns{};
    }
    int status = 0;
    pid_t ended = 0;
    for (const auto bound = Clock::now() + CHILD_ENDS; ended == 0 && Clock::now() < bound;) {
        ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (ended != pid) {
        say("the child did not end");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return 1;
    }
    say(WIFEXITED(status) ? "child ended with status " + std::to_string(WEXITSTATUS(status))
                          : "child ended by signal " + std::to_string(WTERMSIG(status)));
    timed("parent made", "DDS subscriber", [&] { factory().getSubscriber<keshif::XY>(Uri(args[1])); });
    kept->close();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 5 || (args[0] != "exit" && args[0] != "return")) {
        std::fprintf(stderr, "usage: %s exit|return <dds.ps URI> <vyn.ps URI> <opc.ps URI> <vyn.rr URI>\n", argv[0]);
        return 2;
    }
    try {
        return run(args);
    } catch (const ChildReturns&) {
        return CHILD_STATUS;
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
