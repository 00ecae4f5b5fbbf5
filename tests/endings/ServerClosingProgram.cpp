// A vyn server that goes while its handler runs: CplcCmds at the given URI,
// whose PowerOn says "handling", takes HANDLER_MS and answers "powered", and
// whose PowerOff (which its client calls right behind PowerOn) says "ran
// PowerOff".
//   <shape> <vyn.rr URI>
// Shapes: "return" (main()'s local, main() returns as the handler starts),
// "static" (a function-local static), "global" (a namespace-scope holder set
// in main()), "exit" (that holder, exit(0) as the handler starts), "close"
// (close() 200 ms into the handler; the program lives on for 2 s and says
// "closed in <ms> ms" first). Says "serving" once the service is registered.
#include <keshif/KeshifCmds.hpp>
#include <keshif/KeshifTraits.hpp>
#include <tavo/KorrFactory.hpp>
#include <tavo/rr/Server.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ProgramLines.hpp"

using kesh::endings::Clock;
using kesh::endings::say;
using kesh::endings::took;
using quon::tavo::TavoTypeTraits;

namespace {

constexpr std::chrono::milliseconds HANDLER_MS{800};

std::atomic<bool> handling{false};

class SlowPlc : public keshif::CplcCmds {
public:
    std::string PowerOn() override {
        say("handling");
        handling = true;
        std::this_thread::sleep_for(HANDLER_MS);
        return "powered";
    }
    std::string PowerOff() override {
        say("ran PowerOff");
        return "off";
    }
};

std::shared_ptr<quon::tavo::rr::Server> serve(const std::string& uri) {
    auto server = quon::tavo::KorrFactory::getInstance().getServer(quon::tavo::Uri(uri));
    server->registerService("CplcCmds", std::make_shared<SlowPlc>(), TavoTypeTraits<keshif::CplcCmds>::libraryName,
                            TavoTypeTraits<keshif::CplcCmds>::name);
    say("serving");
    return server;
}

void awaitHandler() {
    for (const auto end = Clock::now() + kesh::endings::LISTENER_BOUND; !handling && Clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (handling) return;
    say("no call came");
    std::_Exit(1);
}

std::shared_ptr<quon::tavo::rr::Server> holder;

std::shared_ptr<quon::tavo::rr::Server>& functionLocal(const std::string& uri) {
    static std::shared_ptr<quon::tavo::rr::Server> server = serve(uri);
    return server;
}

int run(const std::string& shape, const std::string& uri) {
    if (shape == "return") {
        auto server = serve(uri);
        awaitHandler();
        return 0;
    }
    if (shape == "static") {
        functionLocal(uri);
        awaitHandler();
        return 0;
    }
    if (shape == "global" || shape == "exit") {
        holder = serve(uri);
        awaitHandler();
        if (shape == "exit") std::exit(0);
        return 0;
    }
    if (shape == "close") {
        auto server = serve(uri);
        awaitHandler();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        server->close();
        say("closed" + took(start));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return 0;
    }
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s return|static|global|exit|close <vyn.rr URI>\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        say(std::string("failed: ") + e.what());
        return 1;
    }
}
